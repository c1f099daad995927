/*
 * Checks the Zimbra client against a simulated mail server that runs inside the test process, so
 * sign-in, search and download travel over real connections. Some tests call the pure helpers
 * (account names, sender text, part walking) without a server. The others start a server with a
 * made-up mailbox, build a client from its base URL, sign in and then compare results, exact error
 * texts and the server's request counts. Faults are set when the server starts or swapped while it
 * runs, so one signed-in client can meet several kinds of failure. The order is server first, then
 * client, then Login, because search and download need its token.
 */
#include "mail/zimbra_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/format.h"
#include "platform/files.h"
#include "tools/mailsim/mail_server.h"

namespace tarvo {
namespace {

using mailsim::MailFaults;
using mailsim::MailPart;
using mailsim::MailServer;
using mailsim::MailServerOptions;

// Begins with the ZIP signature bytes that an .xlsx file starts with, so the client's check of
// downloaded content accepts it. The tag makes each attachment's bytes different, which lets a
// test prove that it got the right part.
std::string workbookBytes(const std::string& tag) { return "PK\x03\x04" + tag + "-workbook"; }

// The content type always claims a workbook, whatever the data holds. Tests can therefore vary the
// name and the bytes separately.
MailPart attachment(const std::string& name, const std::string& data) {
  return mailsim::NewPart("", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                          name, "attachment", data);
}

// Three messages with rising ids and dates. 301 holds one workbook directly and one inside a
// nested message, 302 mixes a workbook with two names that must not match, and 303 has no
// attachment. Several tests rely on these ids and part numbers, so a change here shifts their
// expectations.
mailsim::Mailbox testMailbox() {
  mailsim::Mailbox box;
  box.accounts.push_back({"clerk@city.example", "s3cret"});
  mailsim::MailMessage older =
      mailsim::NewMessage("301", "test readings March", "Clerk One", "one@city.example",
                          1700000000000, "a", "see attached");
  // The second list lands in a nested message: march.xlsx becomes part 2, after the text, and
  // APRIL.XLSX becomes part 3.2. The upper-case name also exercises matching without regard to
  // case.
  older.root = mailsim::BuildParts("see attached", {attachment("march.xlsx", workbookBytes("m"))},
                                   {attachment("APRIL.XLSX", workbookBytes("a"))});
  // The empty sender name makes the client show the bare address, and the "u" in the flags "ua" is
  // what the search later reports as unread.
  mailsim::MailMessage newer = mailsim::NewMessage(
      "302", "test readings May", "", "two@city.example", 1710000000000, "ua", "two files");
  newer.root =
      mailsim::BuildParts("two files",
                          {attachment("may.xlsx", workbookBytes("may")),
                           attachment("notes.xlsm", "PKxx"), attachment("report.xlsx.pdf", "%PDF")},
                          {});
  mailsim::MailMessage plain =
      mailsim::NewMessage("303", "test no workbook", "Clerk", "three@city.example", 1720000000000,
                          "", "nothing attached");
  plain.root = mailsim::BuildParts("nothing attached", {}, {});
  box.messages = {older, newer, plain};
  return box;
}

// Owns one running server and hands out clients for it. Declare the Stand before its clients, so
// that they are destroyed first and the server outlives them.
struct Stand {
  std::unique_ptr<MailServer> server;
  explicit Stand(bool tls = false, MailFaults f = {}) {
    MailServerOptions o;
    o.tls = tls;
    o.mailbox = testMailbox();
    o.faults = f;
    auto s = MailServer::Start(std::move(o));
    // Uses EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. After a failed start the server pointer stays null.
    EXPECT_TRUE(s.ok()) << s.message();
    if (s.ok()) server = std::move(*s);
  }
  // Each call gives a new client that is not signed in and has no cookies of its own. It trusts
  // the server's own certificate, so the same helper works with TLS on or off.
  std::unique_ptr<ZimbraClient> client() {
    auto c = NewZimbraClient(server->baseURL(), false, "");
    c->ExtraCAPem = server->certificatePem();
    c->TimeoutMs = 3000;
    return c;
  }
};

// The base URL keeps scheme, host and port: a missing scheme becomes https, letters are
// lower-cased, and path, query and fragment are dropped. The default address is used when the text
// is empty and is cleaned the same way.
TEST(ZimbraClientTest, BaseURL) {
  struct Case {
    std::string in, def, want;
  } cases[] = {
      {"mail.city.example/zimbra/#1", "", "https://mail.city.example"},
      {"  HTTPS://Mail.City.Example:8443/x?y=1 ", "", "https://mail.city.example:8443"},
      {"", "https://mail.default.example/", "https://mail.default.example"},
      {"http://127.0.0.1:7070/", "", "http://127.0.0.1:7070"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewZimbraClient(c.in, false, c.def)->BaseURL, c.want) << c.in;
  }
  // A blank address with no default still gives a client. The error appears at Login, before any
  // request is counted.
  auto none = NewZimbraClient(" ", false, "");
  EXPECT_EQ(none->Login("clerk", "pw").message(), "no mail server URL is set");
  EXPECT_EQ(none->RequestCount(), 0);
}

// A plain name is tried as typed, then with the domain left after removing a leading "mail.",
// "webmail." or "zimbra." label. "mail.example" would leave the single label "example" and "mail2"
// is not such a label, so both give one candidate. A name that already has an "@" is used alone.
TEST(ZimbraClientTest, LoginCandidates) {
  struct Case {
    std::string user, base;
    std::vector<std::string> want;
  } cases[] = {
      {"clerk", "https://mail.city.example", {"clerk", "clerk@city.example"}},
      {"clerk", "https://webmail.a.b.example:8443", {"clerk", "clerk@a.b.example"}},
      {"clerk", "https://zimbra.city.example", {"clerk", "clerk@city.example"}},
      {"clerk", "https://mail.example", {"clerk"}},
      {"clerk", "https://mail2.city.example", {"clerk"}},
      {"clerk@other.example", "https://mail.city.example", {"clerk@other.example"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zimbraLoginCandidates(c.user, c.base), c.want) << c.user << " " << c.base;
  }
}

// The same value can arrive as a string, as an object with "_content", or as an array of either,
// where the first element counts. Other shapes give an empty string instead of an error.
TEST(ZimbraClientTest, AnswerFields) {
  EXPECT_EQ(extractZimbraString(Json("x")), "x");
  EXPECT_EQ(extractZimbraString(Json{{"_content", "tok"}}), "tok");
  EXPECT_EQ(extractZimbraString(Json::array({Json{{"_content", "first"}}, "second"})), "first");
  EXPECT_EQ(extractZimbraString(Json(5)), "");
  EXPECT_EQ(extractZimbraString(Json::array()), "");

  // The sender is the entry whose "t" is "f", even when a recipient comes first. With name and
  // address the result is "Ann <a@x>", with one of them it is that one, and otherwise it is empty.
  struct Case {
    Json e;
    std::string want;
  } senders[] = {
      {Json::parse(R"([{"t":"t","a":"to@x"},{"t":"f","a":"a@x","d":"Ann"}])"), "Ann <a@x>"},
      {Json::parse(R"([{"t":"f","a":"a@x"}])"), "a@x"},
      {Json::parse(R"([{"t":"f","d":"Ann"}])"), "Ann"},
      {Json::parse(R"([{"t":"f"}])"), ""},
      {Json::parse(R"([{"t":"t","a":"to@x"}])"), ""},
  };
  for (const auto& c : senders) EXPECT_EQ(extractFromAddress(c.e), c.want) << c.e.dump();
}

TEST(ZimbraClientTest, XlsxPartsDepthFirst) {
  // Each entry tests one rule: spaces around a name are trimmed, "name" serves when "filename" is
  // absent, and .xlsx must be the ending, in any case. A part without a number is skipped, as it
  // could not be downloaded. The forwarded message is not a workbook itself, yet its children are
  // searched.
  Json mp = Json::parse(R"([{"part":"TEXT","ct":"multipart/mixed","mp":[
      {"part":"1","ct":"text/plain"},
      {"part":"2","ct":"application/octet-stream","filename":" outer.xlsx ","s":10},
      {"part":"3","ct":"message/rfc822","filename":"fwd","mp":[
        {"part":"3.TEXT","ct":"multipart/mixed","mp":[
          {"part":"3.2","ct":"text/plain","name":"REPORT.XLSX"}]}]},
      {"part":"4","filename":"data.xlsm"},
      {"part":"5","filename":"report.xlsx.pdf"},
      {"part":"","filename":"nopart.xlsx"}]}])");
  std::vector<ZimbraAttachment> got;
  collectXlsxParts(mp, "27", &got);
  // Stops here on a wrong count, since the lines below index the vector. Part 2 comes before 3.2
  // because parts are gathered in document order.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FileName, "outer.xlsx");
  EXPECT_EQ(got[0].Part, "2");
  EXPECT_EQ(got[0].Size, 10);
  EXPECT_EQ(got[1].FileName, "REPORT.XLSX");
  EXPECT_EQ(got[1].Part, "3.2");
  EXPECT_EQ(got[1].MsgID, "27");
}

TEST(ZimbraClientTest, SignInSearchDownload) {
  Stand stand;
  auto c = stand.client();
  // These refusals come before the successful sign-in, on the same client, so they also show that
  // failed attempts do not spoil a later Login.
  EXPECT_EQ(c->SearchWorkbooks("", 35).message(), "not signed in to Zimbra");
  EXPECT_EQ(c->Login("  ", "x").message(), "username and password are required");
  EXPECT_EQ(c->Login("clerk@city.example", "").message(), "username and password are required");
  EXPECT_EQ(c->Login("clerk@city.example", "wrong").message(),
            "Zimbra error: authentication failed for [clerk@city.example]");
  // The spaces around the name are trimmed before it is sent, and Username keeps the trimmed form
  // that the server accepted.
  ASSERT_TRUE(c->Login(" clerk@city.example ", "s3cret").ok());
  EXPECT_EQ(c->Username, "clerk@city.example");
  EXPECT_FALSE(c->AuthToken.empty());
  EXPECT_FALSE(c->CSRFToken.empty());

  // An empty query stands for the default query, and a limit of 0 falls outside 1 to 80, so pages
  // of 35 are read.
  auto msgs = c->SearchWorkbooks("", 0);
  ASSERT_TRUE(msgs.ok()) << msgs.message();
  ASSERT_EQ(msgs->size(), 2u);  // the message without a workbook is left out
  const ZimbraMessage& may = (*msgs)[0];
  EXPECT_EQ(may.ID, "302");
  EXPECT_EQ(may.From, "two@city.example");
  EXPECT_TRUE(may.Unread);
  EXPECT_EQ(may.TimestampMs, 1710000000000);
  // The date is in local time, so its text depends on the machine's time zone. Only the length is
  // checked: "YYYY-MM-DD HH:MM" has 16 characters.
  EXPECT_EQ(may.Date.size(), 16u);
  ASSERT_EQ(may.Attachments.size(), 1u);
  EXPECT_EQ(may.Attachments[0].FileName, "may.xlsx");
  const ZimbraMessage& march = (*msgs)[1];
  EXPECT_EQ(march.From, "Clerk One <one@city.example>");
  EXPECT_FALSE(march.Unread);
  ASSERT_EQ(march.Attachments.size(), 2u);
  EXPECT_EQ(march.Attachments[0].Part, "2");
  EXPECT_EQ(march.Attachments[1].FileName, "APRIL.XLSX");
  EXPECT_EQ(march.Attachments[1].Part, "3.2");

  auto none = c->SearchWorkbooks("nothing-matches-this", 35);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->empty());

  // Fetches the workbook inside the nested message, so a dotted part number must reach the server
  // unchanged.
  auto bytes = c->DownloadAttachment("301", "3.2");
  ASSERT_TRUE(bytes.ok()) << bytes.message();
  EXPECT_EQ(*bytes, workbookBytes("a"));
  EXPECT_EQ(c->DownloadAttachment("301", "9").message(),
            "failed downloading attachment msg=301 part=9: HTTP 400 (size=14)");
}

TEST(ZimbraClientTest, SecondCandidateName) {
  Stand stand(true);
  auto c = NewZimbraClient(Format("https://mail.city.example:%d", stand.server->port()), true, "");
  // Pins the made-up host name to the loopback address, so no name lookup is needed. Certificate
  // checks are off in this client because the server's certificate is issued for localhost, not
  // for this name.
  c->Resolve = {Format("mail.city.example:%d:127.0.0.1", stand.server->port())};
  c->TimeoutMs = 3000;
  ASSERT_TRUE(c->Login("clerk", "s3cret").ok());
  EXPECT_EQ(c->Username, "clerk@city.example");
  EXPECT_EQ(stand.server->Count("AuthRequest"), 2);
}

// Every kind of bad answer must become its own sign-in error. The name used has an "@", so there
// is one candidate and the message comes from that single attempt.
TEST(ZimbraClientTest, Failures) {
  struct Case {
    std::string name;
    MailFaults faults;
    std::string want;  // the sign-in error
  } cases[] = {
      {"non-json", MailFaults{.nonJSON = true},
       "Zimbra HTTP 502 (non-JSON response): <html><body>Bad Gateway</body></html>"},
      {"no body", MailFaults{.noBody = true}, "Zimbra HTTP 200: missing SOAP Body"},
      {"status", MailFaults{.httpStatus = 503}, "Zimbra HTTP 503"},
      {"empty token", MailFaults{.emptyToken = true}, "Zimbra returned empty authToken"},
      {"no AuthResponse", MailFaults{.noAuthResponse = true}, "missing AuthResponse from Zimbra"},
      {"oversize", MailFaults{.oversize = true}, ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps one fault from leaking into the next.
    Stand stand(false, c.faults);
    auto cl = stand.client();
    Status st = cl->Login("clerk@city.example", "s3cret");
    // The oversized answer is cut at the SOAP limit and no longer parses as JSON. The rest of the
    // message quotes the body, so only the beginning is compared.
    if (c.name == "oversize") {
      EXPECT_EQ(st.message().rfind("Zimbra HTTP 200 (non-JSON response): ", 0), 0u) << st.message();
      continue;
    }
    EXPECT_EQ(st.message(), c.want) << c.name;
  }

  // When the fault carries a code but no readable reason, the code itself becomes the error text.
  Stand codeOnly(false, MailFaults{.faultCodeOnly = true});
  EXPECT_EQ(codeOnly.client()->Login("clerk@city.example", "bad").message(),
            "Zimbra error: account.AUTH_FAILED");

  // The server drops the connection without an answer. What follows the prefix is the transport's
  // own wording, so it is not compared.
  Stand dropped(false, MailFaults{.drop = true});
  std::string msg = dropped.client()->Login("clerk@city.example", "s3cret").message();
  EXPECT_EQ(msg.rfind(Format("cannot reach Zimbra (%s): ", dropped.server->baseURL()), 0), 0u)
      << msg;

  Stand slow(false, MailFaults{.slowMs = 1500});
  auto sc = slow.client();
  // 200 ms is well below the server's 1500 ms delay, so the client's own limit must end the
  // request.
  sc->TimeoutMs = 200;
  msg = sc->Login("clerk@city.example", "s3cret").message();
  EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
}

TEST(ZimbraClientTest, DownloadFailures) {
  Stand stand;
  auto c = stand.client();
  ASSERT_TRUE(c->Login("clerk@city.example", "s3cret").ok());
  // Status 200 with an HTML page is not taken as an attachment. The client moves on to its next
  // address, and the error reports the status and size.
  MailFaults html;
  html.htmlDownload = true;
  stand.server->SetFaults(html);
  std::string msg = c->DownloadAttachment("302", "2").message();
  EXPECT_EQ(msg.rfind("failed downloading attachment msg=302 part=2: HTTP 200 (size=", 0), 0u)
      << msg;
  EXPECT_EQ(stand.server->Count("download"), 3);  // every address tried

  // Past the limit: said in plain words, no other address tried.
  MailFaults big;
  big.oversize = true;
  stand.server->SetFaults(big);
  // The server's count keeps growing over the test, so the check below uses the difference:
  // exactly one more download.
  int before = stand.server->Count("download");
  EXPECT_EQ(c->DownloadAttachment("302", "2").message(),
            "attachment msg=302 part=2 is larger than 32 MiB, more than a workbook may be");
  EXPECT_EQ(stand.server->Count("download"), before + 1);

  // Clears the faults, so that the failure below can come only from the unknown token.
  stand.server->SetFaults({});
  auto stale = stand.client();  // a token the server does not know, and no cookie
  // Setting the token by hand makes the client count as signed in without a Login, which leaves
  // its cookie jar empty.
  stale->AuthToken = "0_expired";
  msg = stale->DownloadAttachment("302", "2").message();
  EXPECT_EQ(msg.rfind("failed downloading attachment msg=302 part=2: HTTP ", 0), 0u) << msg;
  EXPECT_NE(msg.find("HTTP 401"), std::string::npos) << msg;
}

// Attachments named .xlsx that are something else are named for what they
// are, and no other address is tried for them.
TEST(ZimbraClientTest, DocumentsNamedAsWorkbooks) {
  // Both attachments declare the workbook content type and an .xlsx name, so only their first
  // bytes can reveal what they are. They become parts 2 and 3, after the message text.
  mailsim::Mailbox box = testMailbox();
  mailsim::MailMessage m =
      mailsim::NewMessage("310", "test readings", "", "c@x", 1730000000000, "a", "");
  m.root = mailsim::BuildParts("",
                               {attachment("readings.xlsx", "%PDF-1.7 scanned page"),
                                attachment("notes.xlsx", "plain words, not a workbook")},
                               {});
  box.messages.push_back(m);
  MailServerOptions o;
  o.mailbox = box;
  auto server = MailServer::Start(std::move(o));
  ASSERT_TRUE(server.ok()) << server.message();
  auto c = NewZimbraClient((*server)->baseURL(), false, "");
  ASSERT_TRUE(c->Login("clerk@city.example", "s3cret").ok());
  struct Case {
    const char* part;
    std::string want;
  } cases[] = {
      {"2",
       "attachment msg=310 part=2 is a PDF document named as a workbook; ask the sender for the "
       ".xlsx file itself"},
      {"3",
       "attachment msg=310 part=3 is not an Excel workbook (.xlsx) although it is named as one"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.part);
    int before = (*server)->Count("download");
    EXPECT_EQ(c->DownloadAttachment("310", k.part).message(), k.want);
    EXPECT_EQ((*server)->Count("download"), before + 1);
  }
}

// A server that refuses the cookie mode still serves the attachment through
// the fallback, which sends the token as the session cookie; no address
// ever carries the token.
TEST(ZimbraClientTest, FallbackSendsTheTokenInACookie) {
  Stand stand(false, MailFaults{.refuseCookieMode = true});
  auto c = stand.client();
  ASSERT_TRUE(c->Login("clerk@city.example", "s3cret").ok());
  auto bytes = c->DownloadAttachment("302", "2");
  ASSERT_TRUE(bytes.ok()) << bytes.message();
  EXPECT_EQ(*bytes, workbookBytes("may"));
  auto seen = stand.server->Downloads();
  // The first download is the refused cookie-mode request and the second is the fallback. The
  // exact match on its cookie shows that the token cookie is sent in place of the jar's cookies,
  // not added to them.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/service/home/~/?id=302&part=2");
  EXPECT_EQ(seen[1].cookie, "ZM_AUTH_TOKEN=" + c->AuthToken);
  for (const auto& d : seen) {
    EXPECT_EQ(d.target.find(c->AuthToken), std::string::npos) << d.target;
    EXPECT_EQ(d.target.find("zauthtoken"), std::string::npos) << d.target;
  }
}

// A search pages through every message the server has for it.
TEST(ZimbraClientTest, SearchFollowsMorePages) {
  mailsim::Mailbox box;
  box.accounts.push_back({"clerk@city.example", "s3cret"});
  // Each message is one millisecond later than the one before, so the newest-first order is fixed:
  // 579 down to 500.
  for (int i = 0; i < 80; ++i) {
    mailsim::MailMessage m = mailsim::NewMessage(std::to_string(500 + i), "test page", "", "c@x",
                                                 1700000000000 + i, "a", "");
    m.root = mailsim::BuildParts("", {attachment(Format("p%d.xlsx", i), workbookBytes("p"))}, {});
    box.messages.push_back(std::move(m));
  }
  MailServerOptions o;
  o.mailbox = box;
  auto server = MailServer::Start(std::move(o));
  ASSERT_TRUE(server.ok()) << server.message();
  auto c = NewZimbraClient((*server)->baseURL(), false, "");
  ASSERT_TRUE(c->Login("clerk@city.example", "s3cret").ok());
  auto msgs = c->SearchWorkbooks("", 35);
  ASSERT_TRUE(msgs.ok()) << msgs.message();
  ASSERT_EQ(msgs->size(), 80u);
  EXPECT_EQ(msgs->front().ID, "579");  // newest first, each once
  EXPECT_EQ(msgs->back().ID, "500");
  // The set drops repeated ids, so 80 entries here along with 80 results prove that no message was
  // read twice where two pages meet.
  std::set<std::string> ids;
  for (const auto& m : *msgs) ids.insert(m.ID);
  EXPECT_EQ(ids.size(), 80u);
  // 80 messages in pages of 35 take three searches: 35, 35 and 10.
  EXPECT_EQ((*server)->Count("SearchRequest"), 3);
}

// Covers the ways a self-signed server can be met: refused by default, accepted through a CA file,
// accepted with checks off, and accepted through a certificate given in memory.
TEST(ZimbraClientTest, TLSVerification) {
  Stand stand(true);
  auto untrusted = NewZimbraClient(stand.server->baseURL(), false, "");
  untrusted->TimeoutMs = 3000;
  std::string msg = untrusted->Login("clerk@city.example", "s3cret").message();
  EXPECT_EQ(msg, "cannot reach Zimbra (" + stand.server->baseURL() +
                     "): SSL certificate problem: self-signed certificate: the certificate of "
                     "\"CN=localhost,O=Tarvo host simulator\" issued by \"CN=localhost,O=Tarvo "
                     "host simulator\" "
                     "is not trusted; the office's "
                     "CA certificate belongs in the system's CA certificates, or in the file the "
                     "caFile setting names");
  // The TLS handshake fails before any HTTP is sent, so the password never leaves the client.
  EXPECT_EQ(stand.server->Count("AuthRequest"), 0);  // refused before any request

  // The office's CA kept in a file of its own.
  std::string dir = ::testing::TempDir() + "zimbra-ca-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(platform::ReplaceFileAtomic(dir + "/ca.pem", stand.server->certificatePem()).ok());
  auto withFile = NewZimbraClient(stand.server->baseURL(), false, "");
  withFile->CAFile = dir + "/ca.pem";
  EXPECT_TRUE(withFile->Login("clerk@city.example", "s3cret").ok());
  // The same client now points at a file that does not exist. Sign-in must fail and name the path,
  // not carry on with the system's certificates alone. The system's reason at the end is left out
  // of the comparison.
  withFile->CAFile = dir + "/missing.pem";
  msg = withFile->Login("clerk@city.example", "s3cret").message();
  EXPECT_EQ(msg.rfind("cannot reach Zimbra (" + stand.server->baseURL() + "): CA file " + dir +
                          "/missing.pem: ",
                      0),
            0u)
      << msg;
  std::filesystem::remove_all(dir);

  auto insecure = NewZimbraClient(stand.server->baseURL(), true, "");
  EXPECT_TRUE(insecure->Login("clerk@city.example", "s3cret").ok());
  auto trusted = stand.client();
  EXPECT_TRUE(trusted->Login("clerk@city.example", "s3cret").ok());
}

// Plain http is refused for any host that is not loopback, whatever the case of the scheme, and
// before a request is counted. The other tests depend on the loopback exception, since their
// servers mostly run without TLS.
TEST(ZimbraClientTest, PlainHTTPOnlyToLoopback) {
  for (std::string url : {"http://mail.city.example", "HTTP://10.0.0.5:8080"}) {
    auto c = NewZimbraClient(url, false, "");
    EXPECT_EQ(c->Login("clerk", "pw").message(), "mail server URL must use https") << url;
    EXPECT_EQ(c->RequestCount(), 0) << url;
    // With a token set, a missing sign-in cannot be the reason for the refusal, so the download
    // must be making the transport check itself.
    c->AuthToken = "t";
    EXPECT_EQ(c->DownloadAttachment("1", "2").message(), "mail server URL must use https");
  }
  EXPECT_TRUE(isLoopbackURL("http://localhost:80"));
  EXPECT_TRUE(isLoopbackURL("http://[::1]:80"));
  // The host starts with "127." but is a name that could resolve to any address, so a simple
  // prefix match would be wrong here.
  EXPECT_FALSE(isLoopbackURL("http://127.example.org"));
}

TEST(ZimbraClientTest, ConcurrentSearchAndDownload) {
  Stand stand;
  auto c = stand.client();
  // Login finishes before any thread starts, as the client requires: its fields are not written
  // again while it is shared.
  ASSERT_TRUE(c->Login("clerk@city.example", "s3cret").ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. Even threads
    // search and odd ones download, five calls each, 40 in total.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        bool ok =
            i % 2 == 0 ? c->SearchWorkbooks("", 35).ok() : c->DownloadAttachment("302", "2").ok();
        if (!ok) ++failures;
      }
    });
  }
  // The threads use the client and the counter by reference, so all must be joined before the
  // count is read and before either goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Guards the cost of a search: the two workbooks of one message must come from a single message
// request, not one each.
TEST(ZimbraClientTest, SearchCostsOneRequestPerMessage) {
  mailsim::Mailbox box;
  box.accounts.push_back({"clerk@city.example", "s3cret"});
  for (int i = 0; i < 35; ++i) {
    mailsim::MailMessage m = mailsim::NewMessage(std::to_string(400 + i), "test batch", "", "c@x",
                                                 1700000000000 + i, "a", "");
    m.root = mailsim::BuildParts("",
                                 {attachment(Format("a%d.xlsx", i), workbookBytes("a")),
                                  attachment(Format("b%d.xlsx", i), workbookBytes("b"))},
                                 {});
    box.messages.push_back(std::move(m));
  }
  MailServerOptions o;
  o.mailbox = std::move(box);
  auto server = MailServer::Start(std::move(o));
  ASSERT_TRUE(server.ok());
  auto c = NewZimbraClient((*server)->baseURL(), false, "");
  ASSERT_TRUE(c->Login("clerk@city.example", "s3cret").ok());
  // Taken after Login, so the sign-in request is not part of the difference.
  int before = c->RequestCount();
  auto start = std::chrono::steady_clock::now();
  auto msgs = c->SearchWorkbooks("test has:attachment", 35);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  ASSERT_TRUE(msgs.ok()) << msgs.message();
  EXPECT_EQ(msgs->size(), 35u);
  // One search request, as 35 messages fit one page of 35, plus one request for each message: 1 +
  // 35 = 36.
  EXPECT_EQ(c->RequestCount() - before, 36);
  EXPECT_EQ((*msgs)[0].ID, "434");  // newest first
  // The time is printed for information and has no limit, so a slow machine cannot fail the test.
  std::printf("search of 35 messages with 2 workbooks each: %d requests, %lld ms\n",
              c->RequestCount() - before, static_cast<long long>(ms));
}

}  // namespace
}  // namespace tarvo
