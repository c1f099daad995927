/*
 * Runs the .eml reader on messages held in strings, so no files are needed. One test parses a
 * nested message once and then looks parts up by number, which checks numbering, decoding and file
 * names together. The other compares the exact error texts of two broken messages. The tests share
 * no state.
 */
#include "tools/mailsim/mailbox.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace tarvo::mailsim {
namespace {

TEST(MailboxTest, EmlPartsNumberedLikeTheServer) {
  std::string xlsx = "PK\x03\x04 readings";
  std::string eml =
      "From: \"Clerk One\" <one@city.example>\r\n"
      "Subject: test readings\r\n"
      "Date: Tue, 15 Nov 2022 16:22:41 +0200\r\n"
      "X-Unread: yes\r\n"
      "Content-Type: multipart/mixed;\r\n boundary=\"outer\"\r\n"
      "\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=alt\r\n\r\n"
      "--alt\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "please =\r\nsee\r\n"
      "--alt\r\nContent-Type: text/html\r\n\r\n<p>see</p>\r\n--alt--\r\n"
      "--outer\r\n"
      "Content-Type: application/octet-stream; name=\"march.xlsx\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment\r\n\r\n" +
      Base64Encode(xlsx) +
      "\r\n"
      "--outer\r\n"
      "Content-Type: message/rfc822\r\n\r\n"
      "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
      "--in\r\nContent-Type: text/plain\r\n\r\nold\r\n"
      "--in\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=APRIL.XLSX\r\n\r\nPKdata\r\n--in--\r\n"
      "--outer--\r\n";
  auto m = ParseEml(eml, "301");
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->subject, "test readings");
  EXPECT_EQ(m->fromName, "Clerk One");
  EXPECT_EQ(m->fromAddress, "one@city.example");
  // This is 14:22:41 UTC, since "+0200" in the header puts the local 16:22:41 two hours ahead.
  EXPECT_EQ(m->dateMs, 1668522161000);
  EXPECT_EQ(m->flags, "ua");
  // A substring is enough here, because the forwarded message's text "old" is appended to the same
  // string.
  EXPECT_NE(m->text.find("please see"), std::string::npos);
  struct Want {
    std::string number, type, file, data;
  } wants[] = {
      {"TEXT", "multipart/mixed", "", ""},
      {"1.1", "text/plain", "", "please see"},
      {"2", "application/octet-stream", "march.xlsx", xlsx},
      {"3", "message/rfc822", "", ""},
      {"3.TEXT", "multipart/mixed", "", ""},
      {"3.2", "application/octet-stream", "APRIL.XLSX", "PKdata"},
  };
  for (const auto& w : wants) {
    const MailPart* p = FindPart(m->root, w.number);
    ASSERT_NE(p, nullptr) << w.number;
    EXPECT_EQ(p->contentType, w.type) << w.number;
    EXPECT_EQ(p->fileName, w.file) << w.number;
    // Containers hold no data of their own, so an empty string in the table means that data is not
    // compared.
    if (!w.data.empty()) {
      EXPECT_EQ(p->data, w.data) << w.number;
    }
  }
}

TEST(MailboxTest, BadEml) {
  EXPECT_EQ(ParseEml("Content-Type: multipart/mixed\r\n\r\nx", "1").message(),
            "multipart without a boundary");
  // The "1" in the error is the root's part number, given because this message is not multipart;
  // it is not the id passed in.
  EXPECT_EQ(ParseEml("Content-Transfer-Encoding: base64\r\n\r\n***", "1").message(),
            "part 1: bad base64 body");
}

}  // namespace
}  // namespace tarvo::mailsim
