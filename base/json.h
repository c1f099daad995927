// JSON values keep their members in insertion order, as the records declare
// them; Dump never throws on invalid UTF-8 (it substitutes U+FFFD).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvo {

using Json = nlohmann::ordered_json;

inline std::string DumpJson(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses text; nullopt when it is not valid JSON.
inline std::optional<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Parses text; a failure carries the parser's message.
inline Result<Json> DecodeJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace tarvo
