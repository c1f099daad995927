// printf-style formatting of operator and error messages:
//   %s text, %d integer, %f/%g floats, %q quoted text with backslash escapes,
//   %v a value's default text (a Status prints its message), %w a wrapped
//   Status's message, %% a percent sign. Flags '-', '0', width and precision
//   apply as in printf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/status.h"

namespace tarvo {

using FormatArg = std::variant<int64_t, uint64_t, double, bool, std::string_view>;

namespace format_internal {
template <typename T>
FormatArg ToArg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return FormatArg(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return FormatArg(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return FormatArg(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatArg(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Status>) {
    return FormatArg(std::string_view(v.message()));
  } else {
    return FormatArg(std::string_view(v));
  }
}
std::string FormatImpl(std::string_view fmt, const std::vector<FormatArg>& args);

// The kind of the first failed Status among args; kOther when there is none.
inline ErrorKind CauseKind() { return ErrorKind::kOther; }
template <typename T, typename... Rest>
ErrorKind CauseKind(const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<T, Status>) {
    if (!first.ok()) return first.kind();
  }
  return CauseKind(rest...);
}
}  // namespace format_internal

// Quotes text the way %q does: double quotes, backslash escapes for quotes,
// backslashes, control characters and invalid UTF-8.
std::string Quote(std::string_view s);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  return format_internal::FormatImpl(fmt, {format_internal::ToArg(args)...});
}

// A failure with a formatted message. One that names a failed Status (with %w
// or %v) as its cause keeps that Status's kind.
template <typename... Args>
Status Errorf(std::string_view fmt, const Args&... args) {
  return Status::Error(format_internal::CauseKind(args...), Format(fmt, args...));
}

template <typename... Args>
Status Errorf(ErrorKind kind, std::string_view fmt, const Args&... args) {
  return Status::Error(kind, Format(fmt, args...));
}

}  // namespace tarvo
