// A push parser over expat: bytes in, element and text events out, names
// reduced to their local part whatever the prefix.
// The amplification limits are declared only with DTD support, which the
// library is built with.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include "ingest/xml_stream.h"

#include <algorithm>
#include <climits>

#include "base/format.h"

namespace tarvo {

const char* FindAttr(const char** attrs, std::string_view local) {
  const char* found = nullptr;
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (LocalName(attrs[i]) == local) found = attrs[i + 1];
  }
  return found;
}

XmlStream::XmlStream(XmlEvents* events) : parser_(XML_ParserCreate(nullptr)), events_(events) {
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XmlStream::onStart, &XmlStream::onEnd);
  XML_SetCharacterDataHandler(parser_, &XmlStream::onText);
  // A default handler turns off the expansion of entities in content: a
  // reference reaches onDefault and fails the document. Declarations that
  // are never used do no harm. Attribute values still expand; the
  // amplification limit keeps that to a few times the input.
  XML_SetDefaultHandler(parser_, &XmlStream::onDefault);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, 2.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, 64 * 1024);
}

XmlStream::~XmlStream() { XML_ParserFree(parser_); }

void XmlStream::onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<XmlStream*>(self);
  s->sawElement_ = true;
  s->sawEvent_ = true;
  s->events_->OnStart(LocalName(name), attrs);
}

void XmlStream::onEnd(void* self, const XML_Char* name) {
  auto* s = static_cast<XmlStream*>(self);
  s->sawEvent_ = true;
  s->events_->OnEnd(LocalName(name));
}

void XmlStream::onText(void* self, const XML_Char* text, int len) {
  auto* s = static_cast<XmlStream*>(self);
  s->sawEvent_ = true;
  s->events_->OnText(std::string_view(text, static_cast<size_t>(len)));
}

void XmlStream::onDefault(void* self, const XML_Char* data, int len) {
  auto* s = static_cast<XmlStream*>(self);
  s->sawEvent_ = true;
  if (len < 1 || data[0] != '&') return;
  s->Fail(Format("XML syntax error on line %d: entity references are not allowed",
                 static_cast<int64_t>(XML_GetCurrentLineNumber(s->parser_))));
}

void XmlStream::Fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
  XML_StopParser(parser_, XML_FALSE);
}

void XmlStream::setError() {
  if (failed_) return;
  failed_ = true;
  error_ = Format("XML syntax error on line %d: %s",
                  static_cast<int64_t>(XML_GetCurrentLineNumber(parser_)),
                  XML_ErrorString(XML_GetErrorCode(parser_)));
}

bool XmlStream::Feed(const char* data, size_t len) {
  // Pieces small enough that an item too long is caught soon after it
  // passes the limit.
  constexpr size_t kPiece = 1 << 20;
  while (!failed_ && len > 0) {
    size_t n = std::min(len, kPiece);
    sawEvent_ = false;
    if (XML_Parse(parser_, data, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) setError();
    quiet_ = sawEvent_ ? 0 : quiet_ + n;
    if (!failed_ && quiet_ > kMaxXmlItemBytes) {
      Fail(Format("XML syntax error on line %d: an item of markup is longer than %d bytes",
                  static_cast<int64_t>(XML_GetCurrentLineNumber(parser_)),
                  static_cast<int64_t>(kMaxXmlItemBytes)));
    }
    data += n;
    len -= n;
  }
  return !failed_;
}

bool XmlStream::Finish() {
  if (failed_) return false;
  if (XML_Parse(parser_, "", 0, XML_TRUE) != XML_STATUS_OK) {
    if (!sawElement_ && XML_GetErrorCode(parser_) == XML_ERROR_NO_ELEMENTS) return true;
    setError();
  }
  return !failed_;
}

}  // namespace tarvo
