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

// Appends s as a JSON string exactly as DumpJson writes it: quotes,
// backslash escapes for the quote, the backslash and control characters,
// everything else as it stands; text that is not valid UTF-8 gets DumpJson's
// replacement characters. (JsonText writes large texts the same way.)
void AppendJsonString(std::string* out, std::string_view s);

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

// Decodes text from outside the program: one value and nothing after it,
// arrays and objects nested at most maxDepth levels, in time linear in the
// text (a repeated object key keeps its last value). A failure carries the
// parser's message, or "json: nested deeper than N levels".
Result<Json> DecodeJsonBounded(std::string_view text, int maxDepth);

}  // namespace tarvo
