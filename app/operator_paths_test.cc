// The operator's own paths around the runner, through the real executable
// and the real billing-host simulator: two months in one queue, values that
// do not fit their fields, re-uploads over edited rows, and who is recorded
// as the operator. The simulator's journal judges what reached the host.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "testing/console_client.h"
#include "testing/support_programs.h"
#include "testing/tarvo_process.h"
#include "testing/temp_folder.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// A simulator meter of the given month.
std::string meter(const std::string& id, const std::string& month, const std::string& fault = "") {
  return R"({"service":"0100","meter":")" + id + R"(","month":")" + month +
         R"(","meterType":"W20","reading":"000100")" +
         (fault.empty() ? "" : R"(,"fault":")" + fault + "\"") + "}";
}

// An interim report: a title row, a header row, then meter, service, new
// reading and reason for each row (columns B, C, K and L).
std::string workbook(const std::string& title,
                     const std::vector<std::array<std::string, 4>>& rows) {
  return testing::InterimWorkbook(rows, title);
}

class OperatorPathsTest : public ::testing::Test {
 protected:
  static std::string testName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void startHost(const std::vector<std::string>& meters) {
    host_ = std::make_unique<testing::JournalledHost>(simDir_.path(), meters);
    ASSERT_GT(host_->port(), 0) << host_->Output();
  }
  void startTarvo() {
    Status started = p_.Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    console_ = std::make_unique<testing::ConsoleClient>(p_.port());
  }
  Json post(const std::string& path, const Json& body, int wantStatus = 200) {
    return console_->Post(path, body, wantStatus);
  }
  Json get(const std::string& path) { return console_->Get(path); }
  // Settings, connection and sign-on to the readings program.
  void connect(const std::string& month) { console_->SignOnToSimulator(host_->port(), month); }
  Json upload(const std::string& fileName, const std::string& bytes) {
    return console_->Upload(fileName, bytes);
  }
  Json runToEnd(const std::string& mode) {
    post("/api/run/start", {{"mode", mode}});
    return console_->WaitIdle(std::chrono::seconds(40), std::chrono::milliseconds(20));
  }
  std::vector<Json> journal() { return testing::ReadJournal(simDir_.Join("journal.jsonl")); }
  Json auditEntries() { return get("/api/audit/entries?limit=100")["entries"]; }
  static const Json* rowOf(const Json& st, const std::string& meterId) {
    for (const Json& r : st["rows"]) {
      if (r["meter"] == meterId) return &r;
    }
    return nullptr;
  }
  static std::string logText(const Json& st) { return testing::ConsoleClient::LogText(st); }
  static std::string warnings(const Json& reply) {
    std::string all;
    if (reply.contains("warnings")) {
      for (const auto& w : reply["warnings"]) all += w.get<std::string>() + "\n";
    }
    return all;
  }

  testing::TempFolder simDir_{"paths"};
  std::unique_ptr<testing::JournalledHost> host_;
  testing::TarvoProcess p_{"paths-" + testName()};
  std::unique_ptr<testing::ConsoleClient> console_;
};

// Two workbooks of two months in one queue: each row is looked up, keyed,
// audited and checked as done under its own workbook's month, and the
// second upload leaves the settings month alone with a warning.
TEST_F(OperatorPathsTest, EachRowIsKeyedUnderTheMonthItIsRecordedUnder) {
  startHost({meter("W-7001", "202701"), meter("W-7001", "202503"), meter("W-7002", "202701"),
             meter("W-7002", "202503")});
  startTarvo();
  connect("202701");
  upload("readings-202701.xlsx", workbook("Interim readings", {{"W-7001", "100", "111", "5"}}));
  Json second = upload("march.xlsx", workbook("MARCH 2025", {{"W-7002", "100", "222", "6"}}));
  EXPECT_EQ(second["config"]["month"], "202701");
  EXPECT_NE(warnings(second).find("two months"), std::string::npos) << second.dump();
  ASSERT_EQ(second["rows"].size(), 2u);
  EXPECT_EQ(second["rows"][0]["month"], "202701");
  EXPECT_EQ(second["rows"][1]["month"], "202503");

  Json st = runToEnd("live");
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 2u) << logText(st);
  Json entries = auditEntries();
  ASSERT_EQ(entries.size(), 2u);
  for (const Json& commit : j) {
    SCOPED_TRACE(commit.dump());
    const Json* audited = nullptr;
    for (const Json& e : entries) {
      if (e["meter"] == commit["meter"]) audited = &e;
    }
    ASSERT_NE(audited, nullptr);
    EXPECT_EQ((*audited)["month"], commit["month"]);
    EXPECT_EQ((*audited)["status"], "UPDATED");
    EXPECT_EQ((*audited)["meterKey"], "0100|" + commit["meter"].get<std::string>() + "|" +
                                          commit["month"].get<std::string>());
  }
  EXPECT_EQ(j[0]["meter"], "W-7001");
  EXPECT_EQ(j[0]["month"], "202701");
  EXPECT_EQ(j[1]["meter"], "W-7002");
  EXPECT_EQ(j[1]["month"], "202503");
  ASSERT_EQ(st["runs"].size(), 1u);
  EXPECT_EQ(st["runs"][0]["month"], "202503, 202701");
  EXPECT_NE(logText(st).find("info Starting live run on 2 row(s) [Driver=tn5250, Month=202503, "
                             "202701]"),
            std::string::npos)
      << logText(st);

  // Loaded again, both rows are done under their own months and a live run
  // sends nothing.
  upload("readings-202701.xlsx", workbook("Interim readings", {{"W-7001", "100", "111", "5"}}));
  st = post("/api/rows/select", {{"action", "all"}});
  EXPECT_EQ(st["rows"][0]["status"], "ALREADY_DONE");
  EXPECT_EQ(st["rows"][1]["status"], "ALREADY_DONE");
  post("/api/run/start", {{"mode", "live"}}, 400);
  EXPECT_EQ(journal().size(), 2u);
}

// A reason that is not one or two digits is refused as an edit, and a row
// that carries one from its workbook ends ERROR before any key, in a dry run
// and in a live run; the host never sees it.
TEST_F(OperatorPathsTest, ValuesThatDoNotFitAreNeverTyped) {
  startHost({meter("W-7101", "202701"), meter("W-7102", "202701")});
  startTarvo();
  post("/api/config", {{"stopOnError", false}});
  connect("202701");
  Json up = upload("readings-202701.xlsx",
                   workbook("Interim readings", {
                                                    {"W-7101", "100", "111", "abc"},
                                                    {"W-7102", "100", "1234567890", "5"},
                                                }));
  ASSERT_EQ(up["rows"].size(), 2u);

  struct Edit {
    Json body;
    std::string error;
  } edits[] = {
      {{{"id", "R0002"}, {"reason", "abc"}},
       "reason: \"abc\" is not a reason code (one or two digits)"},
      {{{"id", "R0002"}, {"reason", "123"}},
       "reason: \"123\" is not a reason code (one or two digits)"},
      {{{"id", "R0002"}, {"newReading", "12345678901"}},
       "newReading: \"12345678901\" does not fit the New reading field (9 characters)"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.body.dump());
    EXPECT_EQ(post("/api/row/update", e.body, 400), Json({{"error", e.error}}));
  }
  Json st = get("/api/state");
  EXPECT_EQ(st["rows"][1]["reason"], "5");
  EXPECT_EQ(st["rows"][1]["newReading"], "1234567890");
  EXPECT_EQ(post("/api/rows/select", {{"action", "fill_blank_reason"}, {"value", "abc"}}, 400),
            Json({{"error", "value: \"abc\" is not a reason code (one or two digits)"}}));

  const std::string reasonRefusal =
      "Reason \"abc\" is not a reason code (one or two digits); nothing was sent";
  const std::string readingRefusal =
      "New reading \"1234567890\" does not fit the New reading field (9 characters); nothing was "
      "sent";
  for (const char* mode : {"dry_run", "live"}) {
    SCOPED_TRACE(mode);
    post("/api/rows/select", {{"action", "all"}});
    st = runToEnd(mode);
    EXPECT_EQ(st["rows"][0]["status"], "ERROR");
    EXPECT_EQ(st["rows"][0]["message"], reasonRefusal);
    EXPECT_EQ(st["rows"][1]["status"], "ERROR");
    EXPECT_EQ(st["rows"][1]["message"], readingRefusal);
  }
  EXPECT_EQ(logText(st).find("[W-7101] Lookup"), std::string::npos) << logText(st);
  EXPECT_TRUE(journal().empty());

  // Mended, the row is keyed with its own values and the meter type intact.
  post("/api/row/update", {{"id", "R0001"}, {"reason", "7"}});
  post("/api/row/update", {{"id", "R0002"}, {"selected", false}});
  st = runToEnd("live");
  EXPECT_EQ(st["rows"][0]["status"], "UPDATED") << st["rows"][0]["message"];
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["reason"], "7");
  EXPECT_EQ(j[0]["meterType"], "W20");
}

// A row halted with the record loaded leaves it with the screen's cancel
// key, so the next row starts from the lookup prompt.
TEST_F(OperatorPathsTest, HaltInEditModeLeavesTheRecordWithCancel) {
  startHost({meter("W-7201", "202701", "wrong-meter"), meter("W-7202", "202701"),
             meter("W-7203", "202701")});
  startTarvo();
  post("/api/config", {{"stopOnError", false}});
  connect("202701");
  upload("readings-202701.xlsx", workbook("Interim readings", {{"W-7201", "100", "11", "1"},
                                                               {"W-7203", "100", "33", "3"}}));
  Json st = runToEnd("live");
  EXPECT_EQ(st["rows"][0]["status"], "ERROR");
  std::string halted = st["rows"][0]["message"];
  EXPECT_EQ(
      halted.rfind("SAFETY HALT: Loaded meter \"W-7202\" does NOT match target \"W-7201\"!", 0), 0u)
      << halted;
  EXPECT_NE(halted.find("Left the record with F12=Cancel"), std::string::npos) << halted;
  EXPECT_EQ(st["rows"][1]["status"], "UPDATED") << st["rows"][1]["message"];
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["meter"], "W-7203");
}

// A re-upload keeps the operator's edits and choices on the rows it finds
// again, says where the workbook changed under an edit, and counts what is
// new and what is gone; a run then keys the operator's values.
TEST_F(OperatorPathsTest, ReuploadKeepsTheOperatorsWork) {
  startHost({meter("W-7301", "202701"), meter("W-7302", "202701"), meter("W-7303", "202701"),
             meter("W-7304", "202701")});
  startTarvo();
  connect("202701");
  const std::string name = "readings-202701.xlsx";
  upload(name, workbook("Interim readings", {{"W-7301", "100", "11", "1"},
                                             {"W-7302", "100", "22", ""},
                                             {"W-7303", "100", "33", "3"}}));
  post("/api/row/update", {{"id", "R0001"}, {"newReading", "1111"}});
  post("/api/row/update", {{"id", "R0002"}, {"reason", "9"}});
  post("/api/row/update", {{"id", "R0003"}, {"selected", false}});

  // The clerk's second version: row 1's reading changed under the edit, the
  // third row gone, a new fourth.
  Json again = upload(name, workbook("Interim readings", {{"W-7301", "100", "12", "1"},
                                                          {"W-7302", "100", "22", ""},
                                                          {"W-7304", "100", "44", "4"}}));
  std::string w = warnings(again);
  EXPECT_NE(w.find("2 rows kept your edits; 1 new row; 1 row gone"), std::string::npos) << w;
  EXPECT_NE(w.find("kept your reading 1111; the workbook now has 12"), std::string::npos) << w;
  ASSERT_EQ(again["rows"].size(), 3u);
  EXPECT_EQ(again["rows"][0]["newReading"], "1111");
  EXPECT_NE(again["rows"][0]["message"].get<std::string>().find(
                "kept your reading 1111; the workbook now has 12"),
            std::string::npos)
      << again["rows"][0];
  EXPECT_EQ(again["rows"][1]["reason"], "9");
  EXPECT_EQ(again["rows"][1]["blankReason"], false);
  EXPECT_EQ(again["rows"][2]["selected"], true);  // the new row

  // Unticked again and loaded a third time, the choice stays too.
  post("/api/row/update", {{"id", "R0003"}, {"selected", false}});
  again = upload(name, workbook("Interim readings", {{"W-7301", "100", "12", "1"},
                                                     {"W-7302", "100", "22", ""},
                                                     {"W-7304", "100", "44", "4"}}));
  EXPECT_EQ(again["rows"][2]["selected"], false);
  Json st = runToEnd("live");
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 2u) << logText(st);
  EXPECT_EQ(j[0]["meter"], "W-7301");
  EXPECT_EQ(j[0]["newReading"], "1111");
  EXPECT_EQ(j[1]["meter"], "W-7302");
  EXPECT_EQ(j[1]["reason"], "9");

  // A later workbook with another reading for a meter already done says
  // both readings.
  again =
      upload("second-202701.xlsx", workbook("Interim readings", {{"W-7301", "100", "1500", "1"}}));
  const Json* later = nullptr;
  for (const Json& r : again["rows"]) {
    if (r["fileName"] == "second-202701.xlsx") later = &r;
  }
  ASSERT_NE(later, nullptr);
  EXPECT_EQ((*later)["status"], "ALREADY_DONE");
  EXPECT_NE((*later)["message"].get<std::string>().find(
                "keyed with reading 1111; this workbook has 1500"),
            std::string::npos)
      << *later;
}

// Of two rows naming one meter with different readings, the one the
// operator left ticked stays the one chosen after a re-upload, and only it
// is keyed.
TEST_F(OperatorPathsTest, ReuploadKeepsTheChoiceBetweenRowsOfOneMeter) {
  startHost({meter("W-7501", "202701")});
  startTarvo();
  connect("202701");
  const std::string name = "readings-202701.xlsx";
  const std::string book =
      workbook("Interim readings", {{"W-7501", "100", "51", "1"}, {"W-7501", "100", "52", "1"}});
  Json up = upload(name, book);
  ASSERT_EQ(up["rows"].size(), 2u);
  EXPECT_EQ(up["rows"][0]["selected"], false);
  EXPECT_EQ(up["rows"][1]["selected"], false);
  post("/api/row/update", {{"id", "R0002"}, {"selected", true}});
  up = upload(name, book);
  EXPECT_EQ(up["rows"][0]["selected"], false);
  EXPECT_EQ(up["rows"][1]["selected"], true);
  Json st = runToEnd("live");
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 1u) << logText(st);
  EXPECT_EQ(j[0]["newReading"], "52");
}

// Signed on to the host, the AS/400 user stays the operator of record when
// the mailbox is signed in too.
TEST_F(OperatorPathsTest, TheSignedOnUserIsTheOperatorOfRecord) {
  const std::string box = simDir_.Join("mailbox.json");
  ASSERT_TRUE(
      platform::ReplaceFileAtomic(
          box, DumpJson(Json{{"accounts", Json::array({Json{{"name", "clerk@velmora.example"},
                                                            {"password", "Mailbox-Pw-1"}}})},
                             {"messages", Json::array()}}))
          .ok());
  testing::MailSim mail({"--mailbox", box});
  ASSERT_GT(mail.port(), 0);
  startHost({meter("W-7401", "202701")});
  startTarvo();
  connect("202701");
  Json in = post("/api/zimbra/login", {{"url", "http://127.0.0.1:" + std::to_string(mail.port())},
                                       {"username", "clerk@velmora.example"},
                                       {"password", "Mailbox-Pw-1"}});
  EXPECT_EQ(in["operator"], "DEMO");
  upload("readings-202701.xlsx", workbook("Interim readings", {{"W-7401", "100", "11", "1"}}));
  Json st = runToEnd("live");
  ASSERT_EQ(journal().size(), 1u);
  Json entries = auditEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["operator"], "DEMO");
  ASSERT_EQ(st["runs"].size(), 1u);
  EXPECT_EQ(st["runs"][0]["operator"], "DEMO");
}

}  // namespace
}  // namespace tarvo
