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
// everything else as it stands; text that is not valid UTF-8 goes through
// DumpJson for its replacement characters.
inline void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
  auto valid = [](std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t n;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return false;
      }
      if (i + n >= t.size()) return false;
      for (size_t k = 1; k <= n; ++k) {
        unsigned char d = static_cast<unsigned char>(t[i + k]);
        if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return false;
      }
      i += n + 1;
    }
    return true;
  };
  // Most texts need no escape at all: one scan, one copy.
  bool plain = true;
  bool ascii = true;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') plain = false;
    if (c >= 0x80) ascii = false;
  }
  if (plain && ascii) {
    out->reserve(out->size() + s.size() + 2);
    out->push_back('"');
    out->append(s);
    out->push_back('"');
    return;
  }
  if (!ascii && !valid(s)) {
    *out += nlohmann::json(std::string(s))
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        *out += "\\u00";
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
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

// Decodes text from outside the program: one value and nothing after it,
// arrays and objects nested at most maxDepth levels, in time linear in the
// text (a repeated object key keeps its last value). A failure carries the
// parser's message, or "json: nested deeper than N levels".
Result<Json> DecodeJsonBounded(std::string_view text, int maxDepth);

}  // namespace tarvo
