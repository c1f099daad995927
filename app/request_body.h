// Reading JSON request bodies: an object body and its typed members.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "base/format.h"
#include "base/json.h"

namespace tarvo {

// Largest JSON request body taken, and the deepest nesting decoded.
inline constexpr size_t kMaxJsonBody = 1 << 20;
inline constexpr int kMaxJsonDepth = 32;

// One JSON value, or the decoder's message.
inline Result<Json> decodeBody(const std::string& body) {
  return DecodeJsonBounded(body, kMaxJsonDepth);
}

// A JSON object body, or the decoder's message.
inline Result<Json> decodeObjectBody(const std::string& body) {
  auto j = decodeBody(body);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return Error("json: request body must be an object");
  return j;
}

// Reads one member of type T (bool, int or std::string): nullopt when absent
// or null, and also when of another type (an int out of range included), in
// which case *bad is set.
template <typename T>
std::optional<T> typedMember(const Json& j, const char* key, Status* bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  bool fits;
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_same_v<T, int>) {
    fits = it->is_number_unsigned()
               ? it->template get<uint64_t>() <= uint64_t{std::numeric_limits<int>::max()}
               : it->is_number_integer() &&
                     it->template get<int64_t>() >= std::numeric_limits<int>::min() &&
                     it->template get<int64_t>() <= std::numeric_limits<int>::max();
  } else {
    fits = it->is_string();
  }
  if (!fits) {
    if (bad->ok()) {
      *bad = std::is_same_v<T, int> && it->is_number_integer()
                 ? Errorf("json: cannot unmarshal number %s into field %s", DumpJson(*it), key)
                 : Errorf("json: cannot unmarshal %s into field %s", it->type_name(), key);
    }
    return std::nullopt;
  }
  return it->get<T>();
}

// A text member checked before use: "FIELD: ..." when it holds a control
// character or is longer than maxLen bytes.
inline Status checkText(const char* field, std::string_view v, size_t maxLen) {
  if (v.size() > maxLen) return Errorf("%s: longer than %d characters", field, maxLen);
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return Errorf("%s: control characters are not allowed", field);
  }
  return Status::OK();
}

}  // namespace tarvo
