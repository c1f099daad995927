// The stand-in mail server's mailbox: accounts and messages with their MIME
// part trees, loaded from a JSON file or from a folder of .eml files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace tarvo::mailsim {

struct MailPart {
  std::string part;  // the server's part number: "TEXT", "1", "2.1", "3.TEXT"
  std::string contentType;
  std::string fileName;
  std::string disposition;  // "attachment", "inline" or empty
  std::string data;         // decoded bytes of a leaf part
  std::vector<MailPart> children;
};

struct MailMessage {
  std::string id;
  std::string subject;
  std::string fromName;
  std::string fromAddress;
  int64_t dateMs = 0;
  std::string flags;  // "u" unread, "a" has attachments
  std::string text;   // plain text, searched by queries
  MailPart root;
};

struct Account {
  std::string name;
  std::string password;
};

struct Mailbox {
  std::vector<Account> accounts;
  std::vector<MailMessage> messages;
};

// {"accounts": [{"name", "password"}],
//  "messages": [{"id", "subject", "fromName", "fromAddress", "dateMs", "unread", "text",
//                "attachments": [{"fileName", "file" (relative to the JSON's folder) or
//                                 "base64", "contentType", "disposition"}],
//                "forwarded": [{"fileName", ...}]  (inside an attached message)}]}
Result<Mailbox> LoadMailboxJson(const std::string& path);
// Every *.eml file of the folder, in name order, as one message each (ids
// from 301 up). Accounts are not part of a folder.
Result<std::vector<MailMessage>> LoadEmlFolder(const std::string& dir);
// One RFC 5322 message with MIME parts (base64, quoted-printable, 7/8bit).
Result<MailMessage> ParseEml(std::string_view bytes, const std::string& id);

MailPart NewPart(std::string number, std::string contentType, std::string fileName = "",
                 std::string disposition = "", std::string data = "");
MailMessage NewMessage(std::string id, std::string subject, std::string fromName,
                       std::string fromAddress, int64_t dateMs, std::string flags,
                       std::string text);

// Builds a message's part tree the way the server numbers it from a text
// body and attachments; forwarded ones sit in an attached message.
MailPart BuildParts(const std::string& text, std::vector<MailPart> attachments,
                    std::vector<MailPart> forwarded);
// Finds a part by number; nullptr when there is none.
const MailPart* FindPart(const MailPart& root, const std::string& number);

}  // namespace tarvo::mailsim
