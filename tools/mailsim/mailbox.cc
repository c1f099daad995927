// Mailbox loading: the JSON form and a small MIME reader for .eml files.
#include "tools/mailsim/mailbox.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"

namespace tarvo::mailsim {
namespace {

// The root counts as depth 0, so depths 0 to 8 are read and 9 is an error. A multipart child and
// the content of a forwarded message each add one.
constexpr int kMaxMimeDepth = 8;

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// "file" wins when both sources are given. The part number stays empty here because it depends on
// the position in the message; BuildParts fills it in.
Result<MailPart> attachmentFromJson(const Json& a, const std::string& dir) {
  MailPart p;
  p.fileName = text(a, "fileName");
  p.contentType = text(a, "contentType");
  if (p.contentType.empty()) {
    p.contentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  }
  p.disposition = a.contains("disposition") ? text(a, "disposition") : "attachment";
  if (std::string file = text(a, "file"); !file.empty()) {
    auto bytes = platform::ReadFileBytes(JoinPath(dir, file));
    if (!bytes.ok()) return bytes.status().Wrap("attachment " + p.fileName);
    p.data = std::move(*bytes);
  } else if (auto b = Base64Decode(text(a, "base64"))) {
    p.data = std::move(*b);
  } else {
    return Errorf("attachment %q: needs \"file\" or \"base64\"", p.fileName);
  }
  return p;
}

// Header lines of one entity, unfolded, with lower-cased names.
struct Headers {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string get(std::string_view name) const {
    for (const auto& [n, v] : lines) {
      if (n == name) return v;
    }
    return "";
  }
};

// The body is a view into entity, so the buffer behind entity must outlive it; header lines are
// copied into h. Without a blank line everything is read as headers and the body is empty.
void splitEntity(std::string_view entity, Headers* h, std::string_view* body) {
  size_t pos = 0;
  std::string current;
  // A header is stored only when the next one starts or the block ends, since continuation lines
  // may still extend it. Lines without a colon are dropped.
  auto flush = [&] {
    size_t colon = current.find(':');
    if (colon != std::string::npos) {
      h->lines.emplace_back(AsciiLower(TrimSpace(std::string_view(current).substr(0, colon))),
                            std::string(TrimSpace(std::string_view(current).substr(colon + 1))));
    }
    current.clear();
  };
  while (pos < entity.size()) {
    size_t eol = entity.find('\n', pos);
    std::string_view line = entity.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    size_t next = eol == std::string_view::npos ? entity.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      flush();
      *body = entity.substr(next);
      return;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // The fold becomes one space, even where it was a tab: param accepts a space or ";" before a
      // parameter name, but not a tab.
      current += " ";
      current += TrimSpace(line);
    } else {
      flush();
      current = std::string(line);
    }
    pos = next;
  }
  flush();
  *body = {};
}

// A parameter of a structured header: name="value" or name=value.
std::string param(const std::string& header, std::string_view name) {
  // Names are matched on the lower-cased copy, while the value is cut from the original at the
  // same offset, because boundaries and file names must keep their case.
  std::string lower = AsciiLower(header);
  size_t at = 0;
  while ((at = lower.find(name, at)) != std::string::npos) {
    size_t eq = at + name.size();
    // Keeps "name" from matching inside "filename", where the character before it is "e". A hit
    // also needs "=" right after it; otherwise the search goes on behind it.
    bool boundary = at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ';
    if (boundary && eq < lower.size() && lower[eq] == '=') {
      std::string_view rest = std::string_view(header).substr(eq + 1);
      if (!rest.empty() && rest[0] == '"') {
        size_t close = rest.find('"', 1);
        // The opening quote is at 0, so the length is close - 1: for "outer" in quotes close is 6
        // and five characters are taken. Without an end quote the rest of the header is the value.
        return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
      }
      size_t semi = rest.find(';');
      return std::string(TrimSpace(rest.substr(0, semi)));
    }
    at = eq;
  }
  return "";
}

std::string decodeQuotedPrintable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
      // A soft line break vanishes along with its "=": for "=\r\n" i moves by 2 and the loop adds
      // 1, which lands behind the LF.
      i += (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') ? 2 : 1;
      continue;
    }
    if (i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += '=';
    }
  }
  return out;
}

Result<std::string> decodeBody(std::string_view body, const std::string& encoding) {
  std::string enc = AsciiLower(TrimSpace(encoding));
  if (enc == "base64") {
    std::string compact;
    for (char c : body) {
      if (!isspace(static_cast<unsigned char>(c))) compact += c;
    }
    auto d = Base64Decode(compact);
    if (!d) return Error("bad base64 body");
    return *d;
  }
  if (enc == "quoted-printable") return decodeQuotedPrintable(body);
  return std::string(body);
}

// Returns views into body, so they live only as long as its buffer. Text before the first
// delimiter is skipped, and a part counts only when a later delimiter line ends it.
std::vector<std::string_view> splitMultipart(std::string_view body, const std::string& boundary) {
  std::vector<std::string_view> parts;
  std::string delim = "--" + boundary;
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    size_t start = body.find('\n', at);
    if (start == std::string_view::npos) break;
    if (body.substr(at + delim.size(), 2) == "--") break;
    ++start;
    // The line break before a delimiter belongs to the delimiter. The LF is therefore part of the
    // search and a CR left on the chunk is cut off; otherwise unencoded attachments would gain
    // bytes.
    size_t next = body.find("\n" + delim, start);
    if (next == std::string_view::npos) break;
    std::string_view chunk = body.substr(start, next - start);
    if (!chunk.empty() && chunk.back() == '\r') chunk.remove_suffix(1);
    parts.push_back(chunk);
    at = next + 1;
  }
  return parts;
}

Status parseEntity(std::string_view entity, const std::string& number, int depth, MailPart* out,
                   std::string* plainText);

// Numbers the children from 1 under prefix: an empty one gives "1" and "2", while "2" gives "2.1"
// and "2.2". The first child that fails ends the whole parse.
Status parseChildren(std::string_view body, const Headers& h, const std::string& prefix, int depth,
                     MailPart* out, std::string* plainText) {
  std::string boundary = param(h.get("content-type"), "boundary");
  if (boundary.empty()) return Error("multipart without a boundary");
  int n = 0;
  for (std::string_view chunk : splitMultipart(body, boundary)) {
    MailPart child;
    std::string num = prefix.empty() ? std::to_string(++n) : prefix + "." + std::to_string(++n);
    TARVO_RETURN_IF_ERROR(parseEntity(chunk, num, depth + 1, &child, plainText));
    out->children.push_back(std::move(child));
  }
  return Status::OK();
}

// Recurses by type: a multipart goes to parseChildren, message/rfc822 gets one child for the inner
// message, and the rest are leaves with decoded data. plainText is appended to, not reset, so it
// gathers text from the whole tree.
Status parseEntity(std::string_view entity, const std::string& number, int depth, MailPart* out,
                   std::string* plainText) {
  if (depth > kMaxMimeDepth) return Error("MIME parts nested too deep");
  Headers h;
  std::string_view body;
  splitEntity(entity, &h, &body);
  std::string ct = h.get("content-type");
  std::string type = AsciiLower(TrimSpace(ct.substr(0, ct.find(';'))));
  if (type.empty()) type = "text/plain";
  out->part = number;
  out->contentType = type;
  std::string cd = h.get("content-disposition");
  out->disposition = AsciiLower(TrimSpace(cd.substr(0, cd.find(';'))));
  out->fileName = param(cd, "filename");
  if (out->fileName.empty()) out->fileName = param(ct, "name");
  if (type.rfind("multipart/", 0) == 0) {
    // Children of a multipart root are 1, 2, ...; of a nested one 2.1, 2.2, ...
    std::string prefix = number == "TEXT" ? "" : number;
    // ".TEXT" names the inner multipart itself and does not show in its children's numbers:
    // "3.TEXT" gives the prefix "3" and the children "3.1" and "3.2".
    if (number.size() > 5 && number.compare(number.size() - 5, 5, ".TEXT") == 0) {
      prefix = number.substr(0, number.size() - 5);
    }
    return parseChildren(body, h, prefix, depth, out, plainText);
  }
  if (type == "message/rfc822") {
    Headers inner;
    std::string_view innerBody;
    // The inner headers are read here only to choose the number; parseEntity splits the same body
    // again. Under "3" a multipart message becomes "3.TEXT" and a single-part one "3.1".
    splitEntity(body, &inner, &innerBody);
    std::string innerType = AsciiLower(inner.get("content-type"));
    MailPart root;
    bool multi = innerType.rfind("multipart/", 0) == 0;
    TARVO_RETURN_IF_ERROR(
        parseEntity(body, multi ? number + ".TEXT" : number + ".1", depth + 1, &root, plainText));
    out->children.push_back(std::move(root));
    return Status::OK();
  }
  auto data = decodeBody(body, h.get("content-transfer-encoding"));
  if (!data.ok()) return data.status().Wrap("part " + number);
  out->data = std::move(*data);
  // A named text file is an attachment and stays out of the searchable text. Text inside forwarded
  // messages is included, since they share plainText.
  if (type == "text/plain" && out->fileName.empty()) *plainText += out->data;
  return Status::OK();
}

int monthIndex(std::string_view m) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lower = AsciiLower(m);
  for (int i = 0; i < 12; ++i) {
    if (lower == kMonths[i]) return i;
  }
  return -1;
}

// "Tue, 15 Nov 2022 16:22:41 +0000" in milliseconds; 0 when unreadable.
int64_t parseDate(const std::string& s) {
  std::string_view v = s;
  if (size_t comma = v.find(','); comma != std::string_view::npos) v = v.substr(comma + 1);
  char mon[4] = {0};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  char zone[8] = {0};
  std::string buf(TrimSpace(v));
  // The widths 3 and 7 leave room for the terminators of mon and zone. The zone comes seventh and
  // may be missing, so six fields are enough; a time without seconds yields five and is
  // unreadable.
  if (std::sscanf(buf.c_str(), "%d %3s %d %d:%d:%d %7s", &day, mon, &year, &hh, &mm, &ss, zone) <
      6) {
    return 0;
  }
  int month = monthIndex(mon);
  if (month < 0) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  int64_t secs = timegm(&tm);
  // "+0200" gives off 200, thus 7200 seconds, subtracted because that zone is ahead of UTC:
  // 16:22:41 becomes 14:22:41. A missing zone or one in letters, such as "GMT", counts as UTC.
  if ((zone[0] == '+' || zone[0] == '-') && std::strlen(zone) == 5) {
    int off = std::atoi(zone + 1);
    int offSecs = (off / 100) * 3600 + (off % 100) * 60;
    secs += zone[0] == '+' ? -offSecs : offSecs;
  }
  return secs * 1000;
}

void splitFrom(const std::string& from, std::string* name, std::string* address) {
  size_t lt = from.find('<');
  size_t gt = from.find('>', lt == std::string::npos ? 0 : lt);
  if (lt == std::string::npos || gt == std::string::npos) {
    *address = TrimSpaceCopy(from);
    return;
  }
  *address = from.substr(lt + 1, gt - lt - 1);
  std::string n = TrimSpaceCopy(std::string_view(from).substr(0, lt));
  if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
  *name = n;
}

// Only leaves count by their own name. A forwarded message counts through its children, so it
// needs a named file inside.
bool hasAttachment(const MailPart& p) {
  if (!p.fileName.empty() && p.children.empty()) return true;
  return std::any_of(p.children.begin(), p.children.end(), hasAttachment);
}

}  // namespace

MailPart NewPart(std::string number, std::string contentType, std::string fileName,
                 std::string disposition, std::string data) {
  MailPart p;
  p.part = std::move(number);
  p.contentType = std::move(contentType);
  p.fileName = std::move(fileName);
  p.disposition = std::move(disposition);
  p.data = std::move(data);
  return p;
}

MailMessage NewMessage(std::string id, std::string subject, std::string fromName,
                       std::string fromAddress, int64_t dateMs, std::string flags,
                       std::string text) {
  MailMessage m;
  m.id = std::move(id);
  m.subject = std::move(subject);
  m.fromName = std::move(fromName);
  m.fromAddress = std::move(fromAddress);
  m.dateMs = dateMs;
  m.flags = std::move(flags);
  m.text = std::move(text);
  return m;
}

// Follows the numbering of parseEntity. With two attachments and one forwarded file the body is
// "1", the attachments "2" and "3", the attached message "4", its multipart "4.TEXT", its text
// "4.1" and the file "4.2". Numbers already set in the given parts are overwritten.
MailPart BuildParts(const std::string& body, std::vector<MailPart> attachments,
                    std::vector<MailPart> forwarded) {
  MailPart root = NewPart("TEXT", "multipart/mixed");
  root.children.push_back(NewPart("1", "text/plain", "", "", body));
  int n = 1;
  for (MailPart& a : attachments) {
    a.part = std::to_string(++n);
    root.children.push_back(std::move(a));
  }
  if (!forwarded.empty()) {
    std::string num = std::to_string(++n);
    MailPart msg = NewPart(num, "message/rfc822", "fwd", "attachment");
    MailPart inner = NewPart(num + ".TEXT", "multipart/mixed");
    inner.children.push_back(NewPart(num + ".1", "text/plain", "", "", "forwarded"));
    int k = 1;
    for (MailPart& a : forwarded) {
      a.part = num + "." + std::to_string(++k);
      inner.children.push_back(std::move(a));
    }
    msg.children.push_back(std::move(inner));
    root.children.push_back(std::move(msg));
  }
  return root;
}

// Searches depth first and returns the first match. The pointer leads into root, so it holds only
// while that tree is neither changed nor destroyed.
const MailPart* FindPart(const MailPart& root, const std::string& number) {
  if (root.part == number) return &root;
  for (const MailPart& c : root.children) {
    if (const MailPart* p = FindPart(c, number)) return p;
  }
  return nullptr;
}

Result<Mailbox> LoadMailboxJson(const std::string& path) {
  auto bytes = platform::ReadFileBytes(path);
  if (!bytes.ok()) return bytes.status();
  auto j = ParseJson(*bytes);
  if (!j || !j->is_object()) return Errorf("mailbox %s: not a JSON object", path);
  std::string dir = std::filesystem::path(path).parent_path().string();
  Mailbox box;
  for (const Json& a : j->value("accounts", Json::array())) {
    box.accounts.push_back(Account{text(a, "name"), text(a, "password")});
  }
  int nextID = 301;
  for (const Json& m : j->value("messages", Json::array())) {
    MailMessage msg;
    msg.id = text(m, "id");
    if (msg.id.empty()) msg.id = std::to_string(nextID);
    // The counter also moves for messages that bring their own id, so a default id follows the
    // position: a third message without one gets "303".
    ++nextID;
    msg.subject = text(m, "subject");
    msg.fromName = text(m, "fromName");
    msg.fromAddress = text(m, "fromAddress");
    msg.dateMs = m.value("dateMs", int64_t{0});
    msg.text = text(m, "text");
    std::vector<MailPart> atts, fwd;
    for (const Json& a : m.value("attachments", Json::array())) {
      auto p = attachmentFromJson(a, dir);
      if (!p.ok()) return p.status().Wrap("mailbox " + path);
      atts.push_back(std::move(*p));
    }
    for (const Json& a : m.value("forwarded", Json::array())) {
      auto p = attachmentFromJson(a, dir);
      if (!p.ok()) return p.status().Wrap("mailbox " + path);
      fwd.push_back(std::move(*p));
    }
    // Has to come before BuildParts, as both vectors are moved from there and no longer tell
    // whether there were attachments.
    bool any = !atts.empty() || !fwd.empty();
    msg.root = BuildParts(msg.text, std::move(atts), std::move(fwd));
    msg.flags = std::string(m.value("unread", false) ? "u" : "") + (any ? "a" : "");
    box.messages.push_back(std::move(msg));
  }
  return box;
}

// Takes the message fields from the top headers, then hands the same bytes to parseEntity for the
// tree and the text. An unreadable date gives 0 and no error, while a missing boundary, too deep
// nesting or bad base64 fails the message.
Result<MailMessage> ParseEml(std::string_view bytes, const std::string& id) {
  Headers h;
  std::string_view body;
  splitEntity(bytes, &h, &body);
  MailMessage m;
  m.id = id;
  m.subject = h.get("subject");
  splitFrom(h.get("from"), &m.fromName, &m.fromAddress);
  m.dateMs = parseDate(h.get("date"));
  // A multipart root is "TEXT", which leaves "1", "2" and so on to its children; a single-part
  // message is itself part "1".
  bool multi = AsciiLower(h.get("content-type")).rfind("multipart/", 0) == 0;
  TARVO_RETURN_IF_ERROR(parseEntity(bytes, multi ? "TEXT" : "1", 0, &m.root, &m.text));
  m.flags = std::string(AsciiLower(h.get("x-unread")) == "yes" ? "u" : "") +
            (hasAttachment(m.root) ? "a" : "");
  return m;
}

Result<std::vector<MailMessage>> LoadEmlFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".eml") names.push_back(e.path().string());
  }
  if (ec) return Errorf("mailbox folder %s: %s", dir, ec.message());
  // Directory order is unspecified and ids follow the position, so sorting makes them repeatable.
  // Names compare as text: "10.eml" comes before "2.eml".
  std::sort(names.begin(), names.end());
  std::vector<MailMessage> out;
  int id = 301;
  for (const std::string& n : names) {
    auto bytes = platform::ReadFileBytes(n);
    if (!bytes.ok()) return bytes.status();
    auto m = ParseEml(*bytes, std::to_string(id++));
    if (!m.ok()) return m.status().Wrap(n);
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace tarvo::mailsim
