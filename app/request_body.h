// Reading JSON request bodies: an object body and its typed members.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "base/format.h"
#include "base/json.h"

namespace tarvo {

// A JSON object body, or the decoder's message.
inline Result<Json> decodeObjectBody(const std::string& body) {
  auto j = DecodeJson(body);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return Error("json: request body must be an object");
  return j;
}

// Reads one member of type T (bool, int or std::string): nullopt when absent
// or null, and also when of another type, in which case *bad is set.
template <typename T>
std::optional<T> typedMember(const Json& j, const char* key, Status* bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  bool fits;
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_same_v<T, int>) {
    fits = it->is_number_integer();
  } else {
    fits = it->is_string();
  }
  if (!fits) {
    if (bad->ok()) *bad = Errorf("json: cannot unmarshal %s into field %s", it->type_name(), key);
    return std::nullopt;
  }
  return it->get<T>();
}

}  // namespace tarvo
