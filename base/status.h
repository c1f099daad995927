// Error values: a Status carries "context: cause" messages and a kind, a
// Result<T> a value or a Status. Nothing here throws across module boundaries.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvo {

// What a caller may need to tell apart about a failure, so that no caller
// reads the message to decide; the message is for people.
enum class ErrorKind : uint8_t {
  kOther,      // any failure no caller treats on its own; also what success reports
  kCancelled,  // the work stopped because its owner asked it to
  kTooLarge,   // an answer or a request went past its size limit
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Error(ErrorKind::kOther, std::move(message)); }
  static Status Error(ErrorKind kind, std::string message) {
    return Status(kind, std::move(message));
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // True for a failure of the given kind.
  bool Is(ErrorKind kind) const { return failed_ && kind_ == kind; }

  // Returns "context: message" of the same kind for a failure, success
  // unchanged.
  Status Wrap(std::string_view context) const {
    if (ok()) return *this;
    return Error(kind_, std::string(context) + ": " + message_);
  }

 private:
  Status(ErrorKind kind, std::string message)
      : message_(std::move(message)), kind_(kind), failed_(true) {}
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  bool failed_ = false;
};

inline Status Error(std::string message) { return Status::Error(std::move(message)); }
inline Status Error(ErrorKind kind, std::string message) {
  return Status::Error(kind, std::move(message));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  Result(Status status) : v_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    assert(!std::get<Status>(v_).ok());
  }

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  Status status() const { return ok() ? Status::OK() : std::get<1>(v_); }
  const std::string& message() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<1>(v_).message();
  }
  ErrorKind kind() const { return ok() ? ErrorKind::kOther : std::get<1>(v_).kind(); }
  bool Is(ErrorKind kind) const { return !ok() && std::get<1>(v_).Is(kind); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace tarvo

// Propagation idiom: return the failure of an expression that yields a Status.
#define TARVO_RETURN_IF_ERROR(expr) \
  do {                              \
    ::tarvo::Status _st = (expr);   \
    if (!_st.ok()) return _st;      \
  } while (0)
