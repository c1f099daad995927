// A push parser over expat: bytes in, element and text events out, names
// reduced to their local part whatever the prefix. Entities are never
// expanded in content and nothing outside the given bytes is ever opened.
#pragma once

#include <expat.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvo {

class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  // attrs: name, value pairs ending in nullptr, names with their prefix.
  virtual void OnStart(std::string_view local, const char** attrs) = 0;
  virtual void OnEnd(std::string_view local) = 0;
  virtual void OnText(std::string_view text) = 0;
};

// The part of a name after its prefix ("x:row" gives "row").
inline std::string_view LocalName(const char* name) {
  const char* start = name;
  const char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == ':') start = p + 1;
  }
  return std::string_view(start, static_cast<size_t>(p - start));
}

// The value of the last attribute with this local name, or nullptr.
const char* FindAttr(const char** attrs, std::string_view local);

// No single item of markup (a comment, a tag with its attributes) may be
// longer than this: the parser holds such an item whole until it ends.
inline constexpr size_t kMaxXmlItemBytes = 32u << 20;

class XmlStream {
 public:
  explicit XmlStream(XmlEvents* events);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Feeds the next bytes; false once the document has failed.
  bool Feed(const char* data, size_t len);
  // Ends the input. Input with no element at all ends cleanly.
  bool Finish();
  // Stops parsing from inside an event with this message as the error.
  void Fail(std::string message);
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  static void onStart(void* self, const XML_Char* name, const XML_Char** attrs);
  static void onEnd(void* self, const XML_Char* name);
  static void onText(void* self, const XML_Char* s, int len);
  static void onDefault(void* self, const XML_Char* data, int len);
  void setError();

  XML_Parser parser_;
  XmlEvents* events_;
  bool sawEvent_ = false;  // some event since the last check in Feed
  size_t quiet_ = 0;       // bytes fed since the last event
  bool sawElement_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace tarvo
