// The mail intake endpoints through the real executable and the real
// stand-in mail server.
#include "app/mail_endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "platform/files.h"
#include "testing/ports.h"
#include "testing/support_programs.h"
#include "testing/tarvo_process.h"
#include "testing/temp_folder.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

using testing::FreePort;
using testing::MailSim;
using testing::TarvoProcess;
namespace fs = std::filesystem;

// The mailbox file and the sign-ins share this value, so SignInPullAndSignOut can search
// everything written out for exactly the text that was sent.
constexpr char kPassword[] = "Mailbox-Pw-7731";

// An interim report with one correction: meter in B, service in C, the new
// reading and reason in K and L.
std::string workbook(const std::string& meter, const std::string& reading) {
  // Only the meter and the reading vary between calls, so a test can tell which file a row came
  // from by its reading.
  return testing::InterimWorkbook({{meter, "0101", reading, "5"}});
}

// Each test gets its own folder, mail server and application process. SetUp only writes files;
// nothing runs until the test calls Start, so a test may first replace mailbox.json or choose
// server options. The requests then go over HTTP to the application, which talks to the mail
// server by the URL given at sign-in.
class MailEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::ReplaceFileAtomic(dir_ + "/march-old.xlsx", workbook("M1", "111")).ok());
    ASSERT_TRUE(platform::ReplaceFileAtomic(dir_ + "/march-new.xlsx", workbook("M1", "222")).ok());
    ASSERT_TRUE(platform::ReplaceFileAtomic(dir_ + "/april.xlsx", workbook("M2", "333")).ok());
    // Two messages carry four attachments: one on 301, and three on 302 counting the forwarded
    // one. Both messages have a readings-202403.xlsx, which forces the load names to differ, and
    // the later dateMs puts 302 first in the listing.
    Json box = {
        {"accounts", Json::array({Json{{"name", "clerk@city.example"}, {"password", kPassword}}})},
        {"messages",
         Json::array({
             Json{{"id", "301"},
                  {"subject", "test March readings"},
                  {"fromAddress", "one@city.example"},
                  {"dateMs", 1700000000000},
                  {"attachments", Json::array({Json{{"fileName", "readings-202403.xlsx"},
                                                    {"file", "march-old.xlsx"}}})}},
             Json{{"id", "302"},
                  {"subject", "test March readings, corrected"},
                  {"fromAddress", "one@city.example"},
                  {"dateMs", 1710000000000},
                  {"unread", true},
                  {"attachments",
                   Json::array(
                       {Json{{"fileName", "readings-202403.xlsx"}, {"file", "march-new.xlsx"}},
                        Json{{"fileName", "broken.xlsx"}, {"base64", "UEsDBA=="}}})},
                  {"forwarded",
                   Json::array({Json{{"fileName", "april.xlsx"}, {"file", "april.xlsx"}}})}},
         })}};
    ASSERT_TRUE(platform::ReplaceFileAtomic(dir_ + "/mailbox.json", DumpJson(box)).ok());
  }

  // The mail server comes up first, because simURL() needs its port. The test's own options follow
  // the mailbox option.
  void Start(std::vector<std::string> simOptions = {}) {
    simOptions.insert(simOptions.begin(), {"--mailbox", dir_ + "/mailbox.json"});
    sim_ = std::make_unique<MailSim>(simOptions);
    ASSERT_GT(sim_->port(), 0);
    Status started = p_->Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    int port = p_->port();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    // A pull answers only after every download and parse is done, so the client waits up to 30
    // seconds for a reply.
    client_->set_read_timeout(30, 0);
  }
  std::string simURL(const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(sim_->port());
  }
  // Returns the parsed reply even when the status is not the wanted one, so the later checks still
  // show what came back. With no reply at all it records a failure and returns a null Json instead
  // of reading through an empty result.
  Json post(const std::string& path, const Json& body, int wantStatus) {
    auto r = client_->Post(path.c_str(), DumpJson(body), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(r->status, wantStatus) << path << " " << r->body;
    return Json::parse(r->body);
  }
  // An empty url means the test's own mail server over http. Neither a query nor insecureTLS is
  // sent, so the default query is used and certificates are verified.
  Json login(const std::string& password, int want, const std::string& url = "") {
    return post("/api/zimbra/login",
                Json{{"url", url.empty() ? simURL() : url},
                     {"username", "clerk@city.example"},
                     {"password", password}},
                want);
  }
  // Needs a full snapshot with at least one log entry; error replies carry no logs.
  std::string lastLog(const Json& snap) { return snap["logs"].back()["message"]; }

  // Order matters here: dir_ is read from folder_, and members are destroyed in reverse, so the
  // HTTP client goes first, then the application, then the mail server, and the folder last.
  testing::TempFolder folder_{"mailbox"};
  std::string dir_ = folder_.path();
  std::unique_ptr<MailSim> sim_;
  std::unique_ptr<TarvoProcess> p_ = std::make_unique<TarvoProcess>(
      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<httplib::Client> client_;
};

// Keeping the mail server for the next sign-in is not what the operator
// asked for: a settings file that cannot be written does not fail the
// sign-in, and the reply and the log warn of it.
TEST_F(MailEndpointsTest, SignInWhoseSettingsCannotBeSavedWarns) {
  Start();
  std::string path = p_->dir() + "/tarvo_config.json";
  // The x inside keeps the folder from being empty, so removing it as a plain directory would fail
  // too.
  fs::create_directories(path + ".tmp/x");  // the temporary file's name is a folder
  Json j = login(kPassword, 200);
  ASSERT_EQ(j["warnings"].size(), 1u) << j["warnings"];
  const std::string warning = j["warnings"][0];
  // The full path between the two ends changes with the test's folder, so only the start and the
  // tail are compared.
  const std::string tail = "tarvo_config.json.tmp: Is a directory";
  EXPECT_EQ(warning.rfind("Settings not saved: remove ", 0), 0u) << warning;
  // Without this check a shorter warning would make the unsigned subtraction below wrap, and
  // substr would throw.
  ASSERT_GE(warning.size(), tail.size());
  EXPECT_EQ(warning.substr(warning.size() - tail.size()), tail);
  EXPECT_EQ(j["zimbra"]["connected"], true);
  bool logged = false;
  for (const Json& l : j["logs"]) {
    logged = logged || (l["level"] == "warn" && l["message"] == warning);
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(fs::exists(path));
}

// One long session: each step relies on the mailbox, queue and failure marks left by the steps
// before it, so steps cannot be reordered freely.
TEST_F(MailEndpointsTest, SignInPullAndSignOut) {
  Start();
  EXPECT_EQ(post("/api/zimbra/search", Json::object(), 400)["error"], "Sign in to Zimbra first");
  // Pull looks for a signed-in client before it picks targets, so the error is about signing in
  // and not about missing attachments.
  EXPECT_EQ(post("/api/zimbra/pull", Json{{"allNew", true}}, 400)["error"],
            "Sign in to Zimbra first");
  EXPECT_EQ(client_->Get("/api/zimbra/login")->status, 405);

  Json j = login("wrong", 401);
  EXPECT_EQ(j["error"], "Zimbra error: authentication failed for [clerk@city.example]");

  j = login(kPassword, 200);
  EXPECT_EQ(j["zimbra"]["connected"], true);
  EXPECT_EQ(j["zimbra"]["username"], "clerk@city.example");
  EXPECT_EQ(j["zimbra"]["url"], simURL());
  // No AS/400 user is signed on, so the typed mailbox name becomes the operator.
  EXPECT_EQ(j["operator"], "clerk@city.example");
  ASSERT_EQ(j["zimbra"]["messages"].size(), 2u);
  EXPECT_EQ(j["zimbra"]["messages"][0]["id"], "302");  // newest first
  EXPECT_EQ(j["zimbra"]["messages"][0]["attachments"].size(), 3u);
  EXPECT_EQ(lastLog(j), "Connected to Zimbra (" + simURL() +
                            ") as clerk@city.example -> found 2 email(s) with 4 .xlsx workbook(s)");

  // A wrong password later keeps the session.
  login("wrong again", 401);
  // The failed sign-in used a client of its own, which is handed to the mail session only after
  // Login succeeds.
  j = Json::parse(client_->Get("/api/state")->body);
  EXPECT_EQ(j["zimbra"]["connected"], true);

  // All new: both same-named files, the earlier message's under its plain
  // name, the other's under one made of its message and part; the forwarded
  // one; the broken one only warns.
  j = post("/api/zimbra/pull", Json{{"allNew", true}}, 200);
  EXPECT_EQ(j["fileCount"], 3);
  ASSERT_EQ(j["warnings"].size(), 1u);
  EXPECT_EQ(j["warnings"][0].get<std::string>().rfind("broken.xlsx: ", 0), 0u) << j["warnings"];
  ASSERT_EQ(j["rows"].size(), 3u);
  // Keyed by load name, the readings show that each name got its own file's content: 111 comes
  // from message 301 and 222 from part 2 of message 302. Swapped names would fail here although
  // the counts agree.
  std::map<std::string, std::string> readingOf;
  for (const Json& r : j["rows"]) readingOf[r["fileName"]] = r["newReading"];
  EXPECT_EQ(readingOf, (std::map<std::string, std::string>{{"readings-202403.xlsx", "111"},
                                                           {"readings-202403 [302-2].xlsx", "222"},
                                                           {"april.xlsx", "333"}}));
  EXPECT_EQ(lastLog(j), "Pulled 3 workbook(s) from Zimbra -> 3 actionable rows, 0 skipped notes");
  EXPECT_EQ(j["config"]["month"], "202403");
  Json atts = j["zimbra"]["messages"][0]["attachments"];
  EXPECT_EQ(atts[0]["loadName"], "readings-202403 [302-2].xlsx");
  EXPECT_EQ(atts[0]["loaded"], true);
  EXPECT_EQ(atts[1]["loaded"], false);
  // This stored error is what keeps the attachment out of the next "all new" pull.
  EXPECT_EQ(atts[1]["error"].get<std::string>().empty(), false);
  EXPECT_EQ(j["zimbra"]["messages"][1]["attachments"][0]["loadName"], "readings-202403.xlsx");
  EXPECT_EQ(j["zimbra"]["messages"][1]["attachments"][0]["loaded"], true);

  // The failed one stays failed: "all new" leaves it out; asked for by name
  // it is tried again.
  EXPECT_EQ(post("/api/zimbra/pull", Json{{"allNew", true}}, 400)["error"],
            "No new .xlsx attachments to pull");
  j = post(
      "/api/zimbra/pull",
      Json{{"items",
            Json::array({Json{{"msgId", "302"}, {"part", "3"}, {"fileName", "broken.xlsx"}}})}},
      400);
  // Nothing was pulled, so the reply is an error made of the collected warnings, each starting
  // with the file name.
  EXPECT_EQ(j["error"].get<std::string>().rfind("broken.xlsx: ", 0), 0u) << j;

  // Pulling a loaded file again replaces it in place, under the same name.
  j = post("/api/zimbra/pull",
           Json{{"items",
                 Json::array(
                     {Json{{"msgId", "302"}, {"part", "2"}, {"fileName", "readings-202403.xlsx"}},
                      Json{{"msgId", "301"}, {"part", ""}, {"fileName", "x.xlsx"}}})}},
           200);
  // The first item asks for readings-202403.xlsx, which is the load name of message 301's file.
  // Pull finds the item by message and part and uses its load name, readings-202403 [302-2].xlsx,
  // so 301's file is not overwritten. The second item has an empty part and is dropped without a
  // warning.
  EXPECT_EQ(j["fileCount"], 3);
  EXPECT_EQ(
      post("/api/zimbra/pull",
           Json{{"items",
                 Json::array({Json{{"msgId", "301"}, {"part", ""}, {"fileName", "x.xlsx"}}})}},
           400)["error"],
      "No new .xlsx attachments to pull");

  // A refresh with an empty query keeps the last one.
  j = post("/api/zimbra/search", Json{{"query", "  "}}, 200);
  // The blank query is trimmed to nothing, so search falls back to the one kept since sign-in.
  EXPECT_EQ(j["zimbra"]["query"], "test has:attachment");
  EXPECT_EQ(lastLog(j),
            "Zimbra refresh (\"test has:attachment\") -> 2 email(s), 4 .xlsx workbook(s)");
  j = post("/api/zimbra/search", Json{{"query", "corrected"}}, 200);
  // Only message 302 has the word in its subject.
  EXPECT_EQ(j["zimbra"]["messages"].size(), 1u);

  j = post("/api/zimbra/logout", Json::object(), 200);
  EXPECT_EQ(j["zimbra"]["connected"], false);
  // Null means no listing at all, as opposed to an empty list from a search that found nothing.
  EXPECT_TRUE(j["zimbra"]["messages"].is_null());
  EXPECT_EQ(j["fileCount"], 3);  // pulled workbooks stay loaded
  EXPECT_EQ(lastLog(j), "Signed out of Zimbra session.");
  // Signed in again, the names are the same.
  j = login(kPassword, 200);
  EXPECT_EQ(j["zimbra"]["messages"][0]["attachments"][0]["loadName"],
            "readings-202403 [302-2].xlsx");
  // The loaded mark is worked out from the queue by load name, so it survives a sign-out only
  // because the name comes out the same again.
  EXPECT_EQ(j["zimbra"]["messages"][0]["attachments"][0]["loaded"], true);
  post("/api/zimbra/logout", Json::object(), 200);

  // Neither the password nor a session token is anywhere outside the process.
  std::string everything = client_->Get("/api/state")->body + p_->Stdout() + p_->Stderr() +
                           platform::ReadFileBytes(p_->dir() + "/tarvo_config.json").value() +
                           sim_->Output();
  EXPECT_EQ(everything.find(kPassword), std::string::npos);
  EXPECT_FALSE(std::regex_search(everything, std::regex("0_[0-9a-f]{48}")));
}

// Attachments that are no workbook, or too large for one, are refused in
// plain words, and stay refused for "all new".
TEST_F(MailEndpointsTest, AttachmentsThatAreNoWorkbookAreNamedForWhatTheyAre) {
  // 33u << 20 is 34,603,008 bytes, just over 33 MiB and so above the 32 MiB limit. Pull compares
  // the listed size with that limit before it downloads.
  ASSERT_TRUE(
      platform::ReplaceFileAtomic(dir_ + "/huge.bin", "PK" + std::string(33u << 20, 'x')).ok());
  Json box = {
      {"accounts", Json::array({Json{{"name", "clerk@city.example"}, {"password", kPassword}}})},
      {"messages", Json::array({Json{
                       {"id", "401"},
                       {"subject", "test scans"},
                       {"fromAddress", "one@city.example"},
                       {"dateMs", 1720000000000},
                       {"attachments",
                        Json::array({Json{{"fileName", "scan.xlsx"},
                                          {"base64", "JVBERi0xLjcKc2Nhbm5lZCBwYWdl"}},
                                     Json{{"fileName", "huge.xlsx"}, {"file", "huge.bin"}}})}}})}};
  // This replaces the mailbox from SetUp and must come before Start, which launches the mail
  // server on it.
  ASSERT_TRUE(platform::ReplaceFileAtomic(dir_ + "/mailbox.json", DumpJson(box)).ok());
  Start();
  login(kPassword, 200);
  Json j = post("/api/zimbra/pull", Json{{"allNew", true}}, 400);
  // Both attachments failed, so their warnings are joined with "; " in listing order.
  EXPECT_EQ(j["error"],
            "scan.xlsx: attachment msg=401 part=2 is a PDF document named as a workbook; ask the "
            "sender for the .xlsx file itself; huge.xlsx: the attachment is 33 MiB, larger than "
            "the 32 MiB a workbook may be");
  EXPECT_EQ(post("/api/zimbra/pull", Json{{"allNew", true}}, 400)["error"],
            "No new .xlsx attachments to pull");
  Json atts = Json::parse(client_->Get("/api/state")->body)["zimbra"]["messages"][0]["attachments"];
  // The stored error is the bare reason; the file name is put in front only in the warnings.
  EXPECT_EQ(atts[1]["error"], "the attachment is 33 MiB, larger than the 32 MiB a workbook may be");
}

TEST_F(MailEndpointsTest, TransportRules) {
  Start({"--tls"});
  // A self-signed server is refused unless the operator allows it.
  Json j = login(kPassword, 401, simURL("https"));
  EXPECT_EQ(
      j["error"].get<std::string>().rfind("cannot reach Zimbra (" + simURL("https") + "): ", 0), 0u)
      << j;
  // Posted directly because login() has no way to send insecureTLS.
  j = post("/api/zimbra/login",
           Json{{"url", simURL("https")},
                {"username", "clerk@city.example"},
                {"password", kPassword},
                {"insecureTLS", true}},
           200);
  EXPECT_EQ(j["zimbra"]["connected"], true);
  // The password never goes out over plain http to another machine.
  j = login(kPassword, 401, "http://mail.city.example");
  EXPECT_EQ(j["error"], "mail server URL must use https");
  // A refused sign-in replies with the error alone, so the log is read from the state.
  EXPECT_EQ(lastLog(Json::parse(client_->Get("/api/state")->body)),
            "Zimbra login failed: mail server URL must use https");
}

}  // namespace
}  // namespace tarvo
