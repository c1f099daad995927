/*
 * Tests the choice of the data folder at two levels. The fixture tests lay out small files in
 * temporary folders and call PlanDataFolder and DataFolderNotice directly; the process test starts
 * the real program and drives it over HTTP. In both, the state that matters lies on disk: a
 * non-empty trail file makes a folder count, and the choice file in the default folder steers
 * later plans. A choice therefore has to be written, and a new plan or process started, before
 * another trail is opened.
 */
#include "app/data_folder.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "audit/audit_store.h"
#include "base/files.h"
#include "platform/files.h"
#include "testing/tarvo_process.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Three folders a start could use: the program's ("exe", the default), the
// working folder ("cwd") and the per-user one ("user"), and one more that
// only a remembered choice names ("other").
class DataFolderTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart, and the first remove_all
  // clears what an earlier run with the same id may have left.
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("tarvo-datafolder-" + std::to_string(getpid()))).string();
    fs::remove_all(root_);
    for (const char* d : {"exe", "cwd", "user", "other"}) fs::create_directories(dir(d));
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string dir(const std::string& name) const { return JoinPath(root_, name); }
  // Replaces the file's contents. The stream is a temporary that closes at the end of the
  // statement, so the text is written out before the next step looks at it.
  void write(const std::string& folder, const std::string& file, const std::string& text) {
    std::ofstream(JoinPath(dir(folder), file)) << text;
  }
  // The order matters: it decides which trail is opened when neither a choice nor the default
  // settles it. The folder "other" is left out so that only a remembered choice can bring it in.
  DataFolderPlan plan() {
    return PlanDataFolder({dir("exe"), dir("cwd"), dir("user")}, dir("exe"));
  }
  // Goes through the program's own JSON form. The time and the operator stay empty, which parsing
  // accepts, as only the folder is required.
  void choose(const std::string& folder, std::vector<std::string> aside) {
    DataFolderChoice c;
    c.folder = dir(folder);
    for (const std::string& a : aside) c.setAside.push_back(dir(a));
    write("exe", kDataFolderChoiceFileName, DumpJson(DataFolderChoiceToJson(c)));
  }
  std::string root_;
};

// The contents play no part in the plan, which looks at file sizes, so the same line also serves
// for the .jsonl files.
constexpr char kRecord[] = "2026-01-02 10:00:00,k1,f,s,1,123,m,202601,1,1,UPDATED,ok\n";

TEST_F(DataFolderTest, OpensTheOneTrailAndRefusesToGuessAmongSeveral) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> files;  // folder, file name, and "" for an empty file
    const char* chosen;  // a remembered choice, setting aside the folders of aside
    std::vector<std::string> aside;
    std::string wantDir;
    bool wantConflict;
    size_t wantTrails;
  } cases[] = {
      {"nothing anywhere: the default", {}, nullptr, {}, "exe", false, 0},
      {"a trail left in the working folder is followed",
       {{"cwd", "qr417k_audit_log.csv"}},
       nullptr,
       {},
       "cwd",
       false,
       1},
      {"empty files are no trail",
       {{"exe", "qr417k_audit_log.csv", ""}, {"cwd", "tarvo_runs.jsonl"}},
       nullptr,
       {},
       "cwd",
       false,
       1},
      {"records in doubt alone are a trail",
       {{"user", "tarvo_inflight.jsonl"}},
       nullptr,
       {},
       "user",
       false,
       1},
      {"two trails: the default's is open, with the conflict",
       {{"exe", "qr417k_audit_log.csv"}, {"cwd", "qr417k_audit_log.csv"}},
       nullptr,
       {},
       "exe",
       true,
       2},
      {"two trails outside the default: the first candidate's",
       {{"user", "tarvo_sync_outbox.jsonl"}, {"cwd", "tarvo_remote_cache.jsonl"}},
       nullptr,
       {},
       "cwd",
       true,
       2},
      {"a remembered choice that set the other aside",
       {{"exe", "qr417k_audit_log.csv"}, {"cwd", "qr417k_audit_log.csv"}},
       "cwd",
       {"exe"},
       "cwd",
       false,
       2},
      {"a trail the choice did not set aside: conflict again, the choice's open",
       {{"exe", "qr417k_audit_log.csv"},
        {"cwd", "qr417k_audit_log.csv"},
        {"user", "qr417k_audit_log.csv"}},
       "cwd",
       {"exe"},
       "cwd",
       true,
       3},
      {"the chosen folder is found from any working folder",
       {{"exe", "qr417k_audit_log.csv"}, {"other", "qr417k_audit_log.csv"}},
       "other",
       {"exe"},
       "other",
       false,
       2},
      {"a choice whose folder lost its trail",
       {{"exe", "qr417k_audit_log.csv"}},
       "other",
       {"exe"},
       "exe",
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework runs these two once per test, not per case. Without them the trails of
    // one case would still be there in the next.
    TearDown();
    SetUp();
    // The third element, when given, is the text to write, so an empty string makes an empty file.
    for (const auto& f : c.files) write(f[0], f[1], f.size() > 2 ? f[2] : kRecord);
    if (c.chosen) choose(c.chosen, c.aside);
    // The order in which files were written has no effect: the case that lists user before cwd
    // still opens cwd, the earlier candidate. In the three-trail case the choice keeps cwd and
    // sets only exe aside, so user is uncovered; the conflict is raised, yet cwd is opened as the
    // choice's folder.
    DataFolderPlan p = plan();
    EXPECT_EQ(p.dir, dir(c.wantDir));
    EXPECT_EQ(p.conflict, c.wantConflict);
    EXPECT_EQ(p.trails.size(), c.wantTrails);
    EXPECT_EQ(p.defaultDir, dir("exe"));
  }
}

TEST_F(DataFolderTest, KeyingWaitsForTheChoiceAndForARestartIntoIt) {
  write("exe", kAuditLogFileName, kRecord);
  write("cwd", kAuditLogFileName, kRecord);
  DataFolderNotice notice(plan(), JoinPath(dir("exe"), "tarvo_config.json"));
  EXPECT_EQ(notice.CheckKeyingStart().message(),
            "Audit trails found in several folders (" + dir("exe") + "; " + dir("cwd") +
                "): choose the one to keep in the Audit view before a run that keys values");
  // The user folder exists but holds no trail, so it cannot be chosen, and the error names the two
  // that can.
  EXPECT_EQ(notice.Choice(dir("user"), "anna", "t").message(),
            "folder: \"" + dir("user") + "\" holds none of the trails found (" + dir("exe") + "; " +
                dir("cwd") + ")");

  // The slash at the end makes the text differ from the trail's, so the match has to come from
  // comparing the folders themselves. The result carries the trail's spelling, without the slash.
  auto other = notice.Choice(dir("cwd") + "/", "anna", "2027-01-05 03:00:00");
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_EQ(other->folder, dir("cwd"));
  EXPECT_EQ(other->setAside, std::vector<std::string>{dir("exe")});
  EXPECT_EQ(notice.ChoicePath(), JoinPath(dir("exe"), kDataFolderChoiceFileName));
  // Choice alone changes nothing; from here on the notice treats cwd as chosen while exe is still
  // the open folder.
  notice.Chosen(*other);
  EXPECT_TRUE(notice.RestartNeeded());
  EXPECT_EQ(notice.CheckKeyingStart().message(),
            "The audit trail in " + dir("cwd") +
                " was chosen: restart Tarvo to open it before a run that keys values");
  Json j = notice.ToJson();
  // The conflict counts as settled although keying is still refused, now because of the restart.
  EXPECT_EQ(j["conflict"], false);
  EXPECT_EQ(j["restartNeeded"], true);
  EXPECT_EQ(j["chosen"], dir("cwd"));
  // Trails keep the order of the candidates, exe first. The open mark follows the folder opened at
  // start, not the one just chosen.
  EXPECT_EQ(j["trails"][0]["open"], true);
  EXPECT_EQ(j["trails"][1]["open"], false);

  // Keeping the trail already open takes effect at once.
  auto open = notice.Choice(dir("exe"), "anna", "t");
  ASSERT_TRUE(open.ok());
  // Replaces the earlier choice of cwd. The chosen folder is now the open one, so neither reason
  // for a refusal is left.
  notice.Chosen(*open);
  EXPECT_TRUE(notice.CheckKeyingStart().ok());

  // The choice, saved, decides the next start.
  write("exe", kDataFolderChoiceFileName, DumpJson(DataFolderChoiceToJson(*other)));
  DataFolderPlan next = plan();
  EXPECT_EQ(next.dir, dir("cwd"));
  // The plan carries a choice only when that choice decided it, so this also shows that cwd was
  // not opened for some other reason.
  ASSERT_TRUE(next.choice);
  EXPECT_EQ(next.choice->operatorName, "anna");
  // A new notice has no choice of its own; it passes because the plan itself is free of conflict.
  EXPECT_TRUE(DataFolderNotice(next, "").CheckKeyingStart().ok());
}

// The folder named is the right one, but with a single trail there is nothing to set aside, so the
// request is refused before the folder is looked at.
TEST_F(DataFolderTest, OneTrailLeavesNothingToChoose) {
  write("cwd", kAuditLogFileName, kRecord);
  DataFolderNotice notice(plan(), "");
  EXPECT_TRUE(notice.CheckKeyingStart().ok());
  EXPECT_EQ(notice.Choice(dir("cwd"), "anna", "t").message(),
            "folder: only one audit trail was found");
}

// A header without rows makes the file non-empty, which is enough for its folder to count as a
// trail.
constexpr char kAuditHeader[] =
    "timestamp,key,file,sheet,excel_row,service,meter,month,new_reading,reason,status,message,"
    "id,meter_key,machine,operator,created_at\n";

// Gives a null value when there is no answer or the status is not 200, so the checks on its fields
// fail in the calling test.
Json getState(httplib::Client& c) {
  auto r = c.Get("/api/state");
  if (!r || r->status != 200) return Json();
  return Json::parse(r->body);
}

// Returns the HTTP status with the error text, so that one comparison covers both. Status 0 stands
// for no answer, and a body without an error gives an empty text.
std::pair<int, std::string> startRun(httplib::Client& c, const std::string& mode) {
  auto r = c.Post("/api/run/start", Json{{"mode", mode}, {"rowId", ""}}.dump(), "application/json");
  if (!r) return {0, "no answer"};
  return {r->status, Json::parse(r->body).value("error", "")};
}

// The level must match exactly but the text only in part, so callers can stop before sizes and
// times that differ from run to run.
bool logged(const Json& state, const std::string& level, const std::string& text) {
  for (const Json& l : state["logs"]) {
    if (l["level"] == level && l["message"].get<std::string>().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The program's folder and the working folder each hold a trail: nothing is
// keyed until the operator keeps one, the choice is remembered, and every
// later start opens the kept one, whatever its working folder.
TEST(DataFolderProcess, SeveralTrailsRefuseKeyingUntilOneIsKept) {
  testing::TarvoProcess p("datafolders");
  const std::string exe = p.dir(), work = p.dir() + "/work";
  fs::create_directories(work);
  // Both files must be there before the first Serve, because the folders are looked at when the
  // program starts.
  for (const std::string& d : {exe, work})
    std::ofstream(JoinPath(d, kAuditLogFileName)) << kAuditHeader;
  const std::string choicePath = JoinPath(exe, kDataFolderChoiceFileName);

  p.SetWorkingDir(work);
  ASSERT_TRUE(p.Serve().ok()) << p.Stderr();
  int port = p.port();
  {
    httplib::Client c("127.0.0.1", port);
    Json s = getState(c);
    EXPECT_EQ(s["dataFolder"]["conflict"], true);
    // Both folders hold a trail and nothing is remembered yet, so the default folder's is opened,
    // although the program runs in the other one.
    EXPECT_EQ(s["dataFolder"]["folder"], exe);
    ASSERT_EQ(s["dataFolder"]["trails"].size(), 2u);
    EXPECT_EQ(s["dataFolder"]["trails"][1]["folder"], work);
    // The text stops at the bracket because the file list, size and time follow it.
    EXPECT_TRUE(logged(s, "err", "Audit trails found in 2 folders: " + exe + " ("));
    const std::string refusal = "Audit trails found in several folders (" + exe + "; " + work +
                                "): choose the one to keep in the Audit view before a run that "
                                "keys values";
    // Both modes are turned away with 409 before the queue is looked at. The dry run below gets as
    // far as the queue and fails there with 400.
    EXPECT_EQ(startRun(c, "live"), std::make_pair(409, refusal));
    EXPECT_EQ(startRun(c, "fill_pause"), std::make_pair(409, refusal));
    // A dry run keys nothing: it passes this check and stops at the queue.
    EXPECT_EQ(startRun(c, "dry_run"),
              std::make_pair(400, std::string("No eligible selected rows to run")));

    auto bad = c.Post("/api/datafolder/choose", Json{{"folder", exe + "/nowhere"}}.dump(),
                      "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // A refused choice must leave no file behind, or it could steer the next start.
    EXPECT_FALSE(platform::FileExists(choicePath));

    auto chose =
        c.Post("/api/datafolder/choose", Json{{"folder", work}}.dump(), "application/json");
    ASSERT_TRUE(chose);
    ASSERT_EQ(chose->status, 200) << chose->body;
    EXPECT_EQ(Json::parse(chose->body)["dataFolder"]["restartNeeded"], true);
    // The status is still 409 but the reason has changed: the choice is made, and this process
    // still has the old trail open.
    EXPECT_EQ(startRun(c, "live"),
              std::make_pair(409, "The audit trail in " + work +
                                      " was chosen: restart Tarvo to open it before a run that "
                                      "keys values"));
    EXPECT_TRUE(platform::FileExists(choicePath));
    ASSERT_TRUE(c.Post("/api/shutdown", "{}", "application/json"));
    // The old process has to be gone before the next one is started on the same folders; exit code
    // 0 shows an orderly end.
    ASSERT_EQ(p.WaitExit(), 0);
  }

  // Started again from the working folder, and from the program's own.
  for (const std::string& cwd : {work, exe}) {
    SCOPED_TRACE(cwd);
    p.SetWorkingDir(cwd);
    ASSERT_TRUE(p.Serve().ok()) << p.Stderr();
    // Read again after each start, since the new process may listen on another port.
    port = p.port();
    httplib::Client c("127.0.0.1", port);
    Json s = getState(c);
    EXPECT_EQ(s["dataFolder"]["conflict"], false);
    EXPECT_EQ(s["dataFolder"]["folder"], work);
    EXPECT_EQ(s["dataFolder"]["setAside"], Json::array({exe}));
    EXPECT_EQ(s["auditPath"], JoinPath(work, kAuditLogFileName));
    EXPECT_EQ(s["dataFolder"]["settingsFile"], JoinPath(work, "tarvo_config.json"));
    EXPECT_TRUE(logged(s, "info", "Audit trail kept in " + work + " as chosen by tester on "));
    // With the conflict settled, a live run passes the trail check and stops at the empty queue,
    // with 400 in place of 409.
    EXPECT_EQ(startRun(c, "live"),
              std::make_pair(400, std::string("No eligible selected rows to run")));
    // Saving settings shows that they follow the chosen folder too: the file appears in work, and
    // none is created in exe.
    auto saved = c.Post("/api/config", Json{{"stepDelayMs", 90}}.dump(), "application/json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
    EXPECT_TRUE(platform::FileExists(JoinPath(work, "tarvo_config.json")));
    EXPECT_FALSE(platform::FileExists(JoinPath(exe, "tarvo_config.json")));
    ASSERT_TRUE(c.Post("/api/shutdown", "{}", "application/json"));
    ASSERT_EQ(p.WaitExit(), 0);
  }
}

}  // namespace
}  // namespace tarvo
