// The workbook, queue, settings and audit endpoints, through the real
// executable and real multipart uploads.
#include "app/endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "audit/audit_store.h"
#include "automation/batch_runner_testing.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "records/work_row.h"
#include "testing/ports.h"
#include "testing/tarvo_process.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

using testing::FreePort;
using testing::TarvoProcess;

// An interim report: meter in B, service in C, the clerk's new reading and
// reason added in K and L. rows: {meter, service, reading, reason}.
std::string interimWorkbook(const std::vector<std::array<std::string, 4>>& rows) {
  return testing::InterimWorkbook(rows);
}

// Gives each test its own Tarvo process, with a folder of its own and an HTTP client. The process
// object exists from the start, so a test can put files into p_->dir() before it calls StartTarvo.
class EndpointsTest : public ::testing::Test {
 protected:
  // Called by the tests rather than from SetUp, because several of them need a damaged or prepared
  // folder at the moment Tarvo starts. The client can be used only after this.
  void StartTarvo() {
    Status started = p_->Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    port_ = p_->port();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  // Sends each pair as a part named "files", in the given order, since the order of rows and
  // warnings in the reply depends on it.
  httplib::Result upload(const std::vector<std::pair<std::string, std::string>>& files) {
    httplib::MultipartFormDataItems items;
    for (const auto& [name, data] : files) {
      items.push_back({"files", data, name, "application/octet-stream"});
    }
    // A field of another name goes along with each upload, so every test that uses this helper
    // also shows that such parts are passed over.
    items.push_back({"note", "ignored", "", ""});
    return client_->Post("/api/upload", items);
  }
  // Posts JSON and checks the status and the no-store header that these replies share. The parsed
  // body is returned for refusals too, so callers can compare the "error" text.
  Json post(const std::string& path, const Json& body, int wantStatus = 200) {
    auto r = client_->Post(path.c_str(), DumpJson(body), "application/json");
    EXPECT_TRUE(r);
    // Without a connection there is no reply to look into; a null value lets the test go on to its
    // own checks.
    if (!r) return Json();
    EXPECT_EQ(r->status, wantStatus) << path << " " << r->body;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    return Json::parse(r->body);
  }
  Json state() { return Json::parse(client_->Get("/api/state")->body); }

  // Named after the running test, so that tests don't share a folder.
  std::unique_ptr<TarvoProcess> p_ = std::make_unique<TarvoProcess>(
      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(EndpointsTest, UploadBuildsTheQueueAndReplacesSameNamedWorkbooks) {
  StartTarvo();
  std::string first = interimWorkbook({{"M1001", "101", "4567", "5"}, {"M1002", "0102", "88", ""}});
  // One workbook and one plain text file: the upload succeeds, and the text file shows up only as
  // a warning that begins with its name. The Windows path checks that the folder part is cut off.
  auto r = upload({{"C:\\clerks\\interim-202611.xlsx", first}, {"notes.txt", "just some text"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json j = Json::parse(r->body);
  ASSERT_EQ(j["warnings"].size(), 1u);
  EXPECT_EQ(j["warnings"][0].get<std::string>().rfind("notes.txt: ", 0), 0u) << j["warnings"];
  ASSERT_EQ(j["rows"].size(), 2u);
  EXPECT_EQ(j["fileCount"], 1);
  Json row = j["rows"][0];
  EXPECT_EQ(row["id"], "R0001");
  EXPECT_EQ(row["fileName"], "interim-202611.xlsx");  // no folder part
  // The workbook holds "101"; the rows carry service codes padded to four digits.
  EXPECT_EQ(row["service"], "0101");
  EXPECT_EQ(row["meter"], "M1001");
  EXPECT_EQ(row["newReading"], "4567");
  EXPECT_EQ(row["reason"], "5");
  EXPECT_EQ(row["month"], "202611");
  EXPECT_EQ(row["status"], "PENDING");
  EXPECT_EQ(j["rows"][1]["blankReason"], true);
  // No month was set before, so the settings take the 202611 that the file name carries.
  EXPECT_EQ(j["config"]["month"], "202611");
  EXPECT_EQ(j["logs"].back()["message"],
            "Loaded 1 workbook(s) -> 2 actionable rows, 0 skipped text notes (Month=202611)");

  // A second workbook, then the first again under the same name: one copy,
  // still in the first place.
  ASSERT_EQ(upload({{"other.xlsx", interimWorkbook({{"X9", "200", "1", "1"}})}})->status, 200);
  // The new copy has one row where the first had two. With the single row of other.xlsx that makes
  // two rows, so leftovers of the old copy would show in the count.
  std::string changed = interimWorkbook({{"M1001", "101", "9999", "7"}});
  Json after = Json::parse(upload({{"interim-202611.xlsx", changed}})->body);
  EXPECT_EQ(after["fileCount"], 2);
  ASSERT_EQ(after["rows"].size(), 2u);
  EXPECT_EQ(after["rows"][0]["fileName"], "interim-202611.xlsx");
  EXPECT_EQ(after["rows"][0]["newReading"], "9999");
  EXPECT_EQ(after["rows"][1]["fileName"], "other.xlsx");
}

TEST_F(EndpointsTest, UploadRefusals) {
  StartTarvo();
  // Neither file is a workbook; the second only begins with the zip signature. With nothing loaded
  // the upload is refused, and the reasons are joined by "; " in upload order.
  auto bad = upload({{"a.txt", "not a workbook"}, {"b.xlsx", "PK\x03\x04 broken"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  std::string err = Json::parse(bad->body)["error"];
  EXPECT_EQ(err.rfind("a.txt: ", 0), 0u) << err;
  EXPECT_NE(err.find("; b.xlsx: "), std::string::npos) << err;

  // A proper multipart body without any part named "files" is a different refusal from a body that
  // isn't multipart at all, which follows.
  httplib::MultipartFormDataItems none = {{"other", "x", "", ""}};
  auto empty = client_->Post("/api/upload", none);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(Json::parse(empty->body)["error"], "no .xlsx files provided");

  auto notMultipart = client_->Post("/api/upload", "{}", "application/json");
  EXPECT_EQ(notMultipart->status, 400);
  EXPECT_EQ(Json::parse(notMultipart->body)["error"].get<std::string>().rfind(
                "failed reading upload: ", 0),
            0u);
  // The method is checked before the body, so a GET is answered 405 and not with a complaint about
  // missing files.
  auto get = client_->Get("/api/upload");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(Json::parse(get->body)["error"], "POST required");
}

// A workbook whose picture makes it this large.
std::string workbookWithPicture(size_t pictureBytes, const std::string& meter) {
  // Only the sheet holds data; the picture just adds bytes to the package.
  return testing::MakeZip(
      {{"xl/workbook.xml", testing::WorkbookXml({"S1"})},
       {"xl/_rels/workbook.xml.rels", testing::RelsXml({"worksheets/sheet1.xml"})},
       {"xl/media/image1.png", std::string(pictureBytes, 'p')},
       {"xl/worksheets/sheet1.xml",
        testing::SheetXml(testing::InterimSheetXml({{meter, "101", "10", "5"}}))}},
      true);
}

// Parts past the memory budget go to a temporary file and are read from
// there: a workbook with a large picture; then one of several memory blocks
// and a small one, both kept in memory.
TEST_F(EndpointsTest, UploadPastTheMemoryBudget) {
  StartTarvo();
  // The picture is 6 MiB over the 64 MiB budget, so this part moves to a temporary file while it
  // is being received.
  const std::string big = workbookWithPicture(kUploadMemoryBytes + (6u << 20), "M1");
  // A run of equal bytes would shrink to almost nothing if it were compressed. The check makes
  // sure that the package really is over the budget, as otherwise the test would pass without
  // using a temporary file.
  ASSERT_GT(big.size(), kUploadMemoryBytes);
  // The order matters: the big part comes first and gives its memory back when it moves out, so
  // the ones after it fit into memory. mid.xlsx has a picture of three blocks and 100 bytes, so
  // its content spans at least four blocks and reads cross their borders.
  auto r = upload({{"big-202611.xlsx", big},
                   {"mid.xlsx", workbookWithPicture(3 * kUploadBlockBytes + 100, "M3")},
                   {"small.xlsx", interimWorkbook({{"M2", "102", "20", "6"}})},
                   {"broken.xlsx", "PK\x03\x04" + std::string(1000, 'z')}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json j = Json::parse(r->body);
  ASSERT_EQ(j["rows"].size(), 3u);
  EXPECT_EQ(j["rows"][0]["fileName"], "big-202611.xlsx");
  EXPECT_EQ(j["rows"][0]["meter"], "M1");
  EXPECT_EQ(j["rows"][1]["fileName"], "mid.xlsx");
  EXPECT_EQ(j["rows"][1]["meter"], "M3");
  EXPECT_EQ(j["rows"][2]["fileName"], "small.xlsx");
  EXPECT_EQ(j["rows"][2]["newReading"], "20");
  // The broken part comes last, after the temporary file and the blocks were used, and still costs
  // only a warning.
  EXPECT_EQ(j["warnings"], Json::array({"broken.xlsx: invalid xlsx zip: Not a zip archive"}));
}

// tarvo-inspect on one committed workbook: its exit status, the JSON it
// printed (null when none) and its standard error.
struct InspectRun {
  // Stays -1 when the program did not end by itself, for instance when a signal stopped it.
  int status = -1;
  Json out;
  std::string err;
};

// Runs the program in the folder of the test workbooks, so that it gets the bare file name. The
// upload sends the same bare name, which lets names and messages be compared as they are.
InspectRun inspectFixture(const std::string& file) {
  // The process id keeps test programs that run at the same time from writing to the same output
  // files.
  const std::string base = ::testing::TempDir() + "/endpoints-inspect-" + std::to_string(getpid());
  const std::string cmd = std::string("cd '") + TARVO_SOURCE_DIR + "/ingest/testdata' && '" +
                          TARVO_BINARY_DIR + "/tarvo-inspect' '" + file + "' >'" + base +
                          ".out' 2>'" + base + ".err'";
  InspectRun r;
  // std::system returns only a status, so both outputs go to files that are read back and removed
  // below.
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  Result<std::string> out = platform::ReadFileBytes(base + ".out");
  // A refusal prints no JSON, and parsing an empty text would throw; out stays null instead.
  if (out.ok() && !out->empty()) r.out = Json::parse(*out);
  Result<std::string> err = platform::ReadFileBytes(base + ".err");
  r.err = err.ok() ? *err : "";
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return r;
}

// Workbooks in which the clerk hid rows or sheets or left a formula
// unsaved, or that a program wrote without references or damaged: an upload
// gives the rows, notes, sheets and warnings tarvo-inspect prints, and
// refuses what it refuses with the same text.
TEST_F(EndpointsTest, UploadAgreesWithInspect) {
  StartTarvo();
  struct Case {
    const char* file;
    // rows counts all rows, the unselected ones included: hidden-rows.xlsx gives 5 rows, 3 of them
    // unselected, which leaves 2 selected.
    size_t rows, unselected, skipped, warnings;
    std::string note;   // the first note's text, when there is one
    std::string error;  // the upload's refusal; empty when it loads
  } cases[] = {
      {"hidden-rows.xlsx", 5, 3, 0, 0, "", ""},
      {"hidden-sheets.xlsx", 4, 3, 0, 0, "", ""},
      {"unsaved-formula.xlsx", 2, 0, 1, 0,
       "Reading cell K6 holds a formula whose value was never saved: open the workbook in Excel "
       "and save it, so that its values are stored",
       ""},
      {"without-references.xlsx", 4, 0, 0, 0, "", ""},
      {"date1904-extension.xlsx", 1, 0, 1, 0,
       "Reading cell K5 holds a date (2025-04-12), not a reading: Excel changed what was typed",
       ""},
      {"damaged-relationships.xlsx", 1, 0, 0, 1, "", ""},
      {"duplicate-part.xlsx", 0, 0, 0, 0, "",
       "duplicate-part.xlsx: invalid xlsx zip: the package holds the part "
       "xl/worksheets/sheet1.xml twice"},
      {"legacy-format.xlsx", 0, 0, 0, 0, "",
       "legacy-format.xlsx: invalid xlsx zip: the workbook is in the old Excel format (.xls); "
       "open it in Excel, save it as .xlsx and send it again"},
      {"password-protected.xlsx", 0, 0, 0, 0, "",
       "password-protected.xlsx: invalid xlsx zip: the workbook is encrypted with a password; "
       "save it without a password and send it again"},
  };
  // Each case on its own, so one that stops early does not hide the rest.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.file);
    Result<std::string> bytes =
        platform::ReadFileBytes(std::string(TARVO_SOURCE_DIR) + "/ingest/testdata/" + c.file);
    ASSERT_TRUE(bytes.ok()) << bytes.message();
    // Starts each case with an empty queue. Otherwise the workbooks of earlier cases would stay
    // loaded and their rows would be in the reply too.
    post("/api/clear", Json::object());
    auto r = upload({{c.file, *bytes}});
    ASSERT_TRUE(r);
    InspectRun want = inspectFixture(c.file);
    if (!c.error.empty()) {
      EXPECT_EQ(want.status, 1);
      // The program ends its message with a line break and the upload's JSON error does not; the
      // text is otherwise the same.
      EXPECT_EQ(want.err, c.error + "\n");
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(Json::parse(r->body)["error"], c.error);
      return;
    }
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_FALSE(want.out.is_null()) << want.err;
    Json got = Json::parse(r->body);
    // Whole JSON values are compared, so every member of every row must agree, not just the counts
    // below.
    EXPECT_EQ(got["rows"], want.out["rows"]);
    EXPECT_EQ(got["skipped"], want.out["skipped"]);
    EXPECT_EQ(got["sheets"], want.out["sheets"]);
    // Both leave "warnings" out when there are none, so a missing member is read as an empty list.
    EXPECT_EQ(got.value("warnings", Json::array()), want.out.value("warnings", Json::array()));
    size_t unselected = 0;
    for (const Json& row : got["rows"]) unselected += row["selected"] == false ? 1 : 0;
    // The fixed counts stand beside the comparison, because the two sides could agree and both be
    // wrong.
    EXPECT_EQ(got["rows"].size(), c.rows);
    EXPECT_EQ(unselected, c.unselected);
    ASSERT_EQ(got["skipped"].size(), c.skipped);
    if (!c.note.empty()) {
      EXPECT_EQ(got["skipped"][0]["note"], c.note);
    }
    ASSERT_EQ(got.value("warnings", Json::array()).size(), c.warnings);
    // What the workbook was read past also stands in the operator log.
    for (const Json& w : got.value("warnings", Json::array())) {
      // Looking at the newest log entry is enough because no case has more than one warning, and
      // the upload logs such warnings after its "Loaded" line.
      EXPECT_EQ(got["logs"].back()["level"], "warn");
      EXPECT_EQ(got["logs"].back()["message"], w);
    }
  };
  for (const Case& c : cases) check(c);
}

// An audit log that cannot be read at start: an error in the operator log,
// and no run that keys values; a dry run is still allowed.
TEST_F(EndpointsTest, UnreadableAuditLogRefusesRunsThatKeyValues) {
  // A folder under the log's name is there but cannot be read as a file. It has to exist before
  // the start, when the trail is loaded.
  std::filesystem::create_directories(p_->dir() + "/qr417k_audit_log.csv");
  StartTarvo();
  Json s = state();
  bool logged = false;
  for (const auto& l : s["logs"]) {
    // rfind with position 0 looks only at the start of the text, so this tests for a prefix; the
    // rest of the message depends on the system.
    if (l["level"] == "err" && l["message"].get<std::string>().rfind(
                                   "Audit trail not read whole at start: read ", 0) == 0) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << s["logs"];
  // Both modes that key values are refused with 409 although the queue is empty, so the trail is
  // checked before the rows are.
  for (const char* mode : {"live", "fill_pause"}) {
    Json r = post("/api/run/start", {{"mode", mode}}, 409);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Audit trail not read whole at start (read ", 0),
              0u)
        << r;
  }
  // The 400 shows that the dry run got past the trail check and stopped only because no row is
  // loaded.
  Json dry = post("/api/run/start", {{"mode", "dry_run"}}, 400);
  EXPECT_EQ(dry["error"], "No eligible selected rows to run");
}

TEST_F(EndpointsTest, AuditTrailMarksDoneRowsAndSurvivesATornLine) {
  const std::string month = "202611";
  {
    // A peer's and this machine's earlier updates, then a torn last record.
    auto peer = NewAuditStore(p_->dir(), "PEER-7");
    WorkRow a;
    a.FileName = "x.xlsx";  // another workbook: found by meter key only
    a.SheetName = "S1";
    a.ExcelRow = 9;
    a.Service = "0101";
    a.Meter = "M1001";
    a.Month = month;
    // The key is made from the fields set above, so it must come after them. The copy below needs
    // a new one for the same reason: it would otherwise keep the key of the first row.
    a.Key = MakeRowKey(a.FileName, a.SheetName, a.ExcelRow, a.Service, a.Meter, a.Month);
    (void)peer->Append(a, RowStatus::kUpdated, "Data updated", "  ");
    // Written under this machine's own name, so that Tarvo takes the record for its own. The
    // messages further down differ by that: "Previously updated on" for this machine, "Updated on
    // PEER-7" for the other.
    auto self = NewAuditStore(p_->dir(), platform::HostName().value_or("WORKSTATION"));
    WorkRow b = a;
    b.FileName = "interim-202611.xlsx";
    b.ExcelRow = 3;
    b.Service = "0102";
    b.Meter = "M1002";
    b.Key = MakeRowKey(b.FileName, b.SheetName, b.ExcelRow, b.Service, b.Meter, b.Month);
    (void)self->Append(b, RowStatus::kUpdated, "Data updated", "anna");
  }
  std::string csv = p_->dir() + "/qr417k_audit_log.csv";
  std::string bytes = platform::ReadFileBytes(csv).value();
  ASSERT_TRUE(platform::ReplaceFileAtomic(csv, bytes + "\"deadbeef,2026-11-30 10:00:00,torn").ok());

  StartTarvo();
  Json s = state();
  // Only the two whole records count.
  EXPECT_EQ(s["auditCount"], 2);
  bool warned = false;
  for (const auto& l : s["logs"]) {
    if (l["level"] == "warn" &&
        l["message"] == "Audit log " + s["auditPath"].get<std::string>() +
                            ": 1 damaged record(s) at line 4: 0 kept for the meter they name, 1 "
                            "skipped.") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned) << s["logs"];
  // The snapshot names the file and the line; a start that keys values asks
  // for one acknowledgement, a dry run does not.
  EXPECT_EQ(s["auditLoad"]["skipped"], 1);
  ASSERT_EQ(s["auditLoad"]["files"].size(), 1u);
  EXPECT_EQ(s["auditLoad"]["files"][0]["file"], s["auditPath"]);
  EXPECT_EQ(s["auditLoad"]["files"][0]["lines"], Json::array({4}));
  EXPECT_EQ(s["auditLoad"]["acknowledged"], false);
  const std::string refusal =
      "The audit trail's load found 1 damaged record(s) (" + s["auditPath"].get<std::string>() +
      ": at line 4, 1 skipped); records after the damage may be missing and a meter they recorded "
      "may show as pending. Check those meters on the host, then start again and confirm";
  // Nothing has been acknowledged yet, so both modes are refused, and with the same words.
  for (const char* mode : {"live", "fill_pause"}) {
    EXPECT_EQ(post("/api/run/start", {{"mode", mode}}, 409)["error"], refusal);
  }
  EXPECT_EQ(post("/api/run/start", {{"mode", "dry_run"}}, 400)["error"],
            "No eligible selected rows to run");
  // With the acknowledgement the start gets past the trail check, and the 400 comes from the empty
  // queue. The next start leaves the acknowledgement out and gets just as far, so the first one is
  // remembered.
  EXPECT_EQ(post("/api/run/start", {{"mode", "live"}, {"acknowledgeTrail", true}}, 400)["error"],
            "No eligible selected rows to run");
  EXPECT_EQ(post("/api/run/start", {{"mode", "live"}}, 400)["error"],
            "No eligible selected rows to run");
  EXPECT_EQ(state()["auditLoad"]["acknowledged"], true);

  // Each row stands for one way of looking up the trail. M1001 was recorded from another workbook
  // and another row, M1002 from this very workbook, and M1003 not at all.
  Json j =
      Json::parse(upload({{"interim-202611.xlsx", interimWorkbook({{"M1001", "101", "4567", "5"},
                                                                   {"M1002", "102", "88", "1"},
                                                                   {"M1003", "103", "12", "2"}})}})
                      ->body);
  ASSERT_EQ(j["rows"].size(), 3u);
  EXPECT_EQ(j["rows"][0]["status"], "ALREADY_DONE");
  // A row that is already done comes in unselected, so a run would not key it a second time.
  EXPECT_EQ(j["rows"][0]["selected"], false);
  std::string msg = j["rows"][0]["message"];
  // The peer's record was written with only spaces as the name; the message says "operator" in its
  // place.
  EXPECT_EQ(msg.rfind("Updated on PEER-7 by operator (", 0), 0u) << msg;
  EXPECT_EQ(j["rows"][1]["status"], "ALREADY_DONE");
  EXPECT_EQ(j["rows"][1]["message"].get<std::string>().rfind("Previously updated on ", 0), 0u);
  EXPECT_EQ(j["rows"][2]["status"], "PENDING");

  auto entries = client_->Get("/api/audit/entries");
  Json e = Json::parse(entries->body);
  EXPECT_EQ(e["entries"].size(), 2u);
  EXPECT_EQ(e["path"], s["auditPath"]);
  auto exportCsv = client_->Get("/api/audit/csv");
  EXPECT_EQ(exportCsv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(exportCsv->get_header_value("Content-Disposition"),
            "attachment; filename=\"tarvo_audit_log.csv\"");
  EXPECT_EQ(exportCsv->get_header_value("Transfer-Encoding"), "chunked");
  // The file starts with the UTF-8 byte order mark, which lets Excel recognise the encoding,
  // directly followed by the header.
  EXPECT_EQ(exportCsv->body.rfind("\xEF\xBB\xBFtimestamp,machine,", 0), 0u) << exportCsv->body;
  // Three line ends are the header and the two whole records; the torn one is not exported.
  EXPECT_EQ(std::count(exportCsv->body.begin(), exportCsv->body.end(), '\n'), 3);
}

// The audit view asks for a filtered, limited reply and is answered 304 when
// nothing changed; other callers get the whole trail, written in pieces.
TEST_F(EndpointsTest, AuditEntriesViewAndWholeTrail) {
  {
    auto peer = NewAuditStore(p_->dir(), "PEER-7");
    // M0 and M2 are updates and M1 is an error, so the status filter has something to leave out.
    for (int i = 0; i < 3; ++i) {
      WorkRow r;
      r.FileName = "route.xlsx";
      r.SheetName = "S1";
      r.ExcelRow = i + 2;
      r.Service = "0101";
      r.Meter = "M" + std::to_string(i);
      r.Month = "202611";
      r.Key = MakeRowKey(r.FileName, r.SheetName, r.ExcelRow, r.Service, r.Meter, r.Month);
      ASSERT_TRUE(
          peer->Append(r, i == 1 ? RowStatus::kError : RowStatus::kUpdated, "x", "Carla Ruiz")
              .ok());
    }
  }
  StartTarvo();
  // Two records match the filter, M0 and M2. With a limit of 1 the reply holds M2, the later one.
  // The search text is in small letters although the recorded name has a capital.
  auto view = client_->Get("/api/audit/entries?limit=1&status=UPDATED&q=ruiz&runLimit=100");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->status, 200) << view->body;
  Json v = Json::parse(view->body);
  ASSERT_EQ(v["entries"].size(), 1u);
  EXPECT_EQ(v["entries"][0]["meter"], "M2");
  // Counts the whole trail, not the matches: three records, while the filter leaves two and the
  // limit one.
  EXPECT_EQ(v["entryCount"], 3);
  EXPECT_EQ(v["machines"], Json::array({"PEER-7"}));
  EXPECT_EQ(v["runCount"], 0);
  EXPECT_EQ(v["sync"]["state"], state()["sync"]["state"]);
  std::string tag = view->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());

  // The same query with the tag it was given: nothing was recorded in between, so the reply is a
  // 304 without a body.
  auto same = client_->Get("/api/audit/entries?limit=1&status=UPDATED&q=ruiz&runLimit=100",
                           {{"If-None-Match", tag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  // The tag belongs to another query, so it doesn't match here, although the trail itself is
  // unchanged.
  auto other = client_->Get("/api/audit/entries?limit=2", {{"If-None-Match", tag}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(Json::parse(other->body)["entries"].size(), 2u);

  // A limit that is no number is refused rather than replaced by a default, which would hide the
  // caller's mistake.
  auto bad = client_->Get("/api/audit/entries?limit=lots");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(Json::parse(bad->body)["error"],
            "audit entries: limit \"lots\" is not a whole number from 0 to 10000");

  auto whole = client_->Get("/api/audit/entries");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "no-store");
  ASSERT_FALSE(whole->body.empty());
  // The line break is what the handler writes after the last piece, so seeing it means that the
  // reply was sent to its end.
  EXPECT_EQ(whole->body.back(), '\n');
  Json w = Json::parse(whole->body);
  std::vector<std::string> keys;
  for (auto it = w.begin(); it != w.end(); ++it) keys.push_back(it.key());
  // Without a query the reply has just these four members; entryCount, machines and runCount
  // belong to the view.
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "path", "runs", "sync"}));
  ASSERT_EQ(w["entries"].size(), 3u);
  // The whole trail comes in the order in which it was written.
  EXPECT_EQ(w["entries"][0]["meter"], "M0");
  EXPECT_EQ(w["entries"][2]["meter"], "M2");
}

TEST_F(EndpointsTest, RowEditsSelectionOverridesAndClear) {
  StartTarvo();
  upload({{"interim-202611.xlsx",
           interimWorkbook(
               {{"M1", "101", "10", "5"}, {"M2", "102", "20", ""}, {"M3", "103", "30", ""}})}});
  // One edit with three kinds of cleaning: the service is trimmed and padded, the meter is trimmed
  // but keeps its small letter, and the empty reason makes the row a blank one again, with its
  // warning.
  Json u = post("/api/row/update",
                {{"id", "R0001"}, {"service", " 105 "}, {"meter", " m9 "}, {"reason", ""}});
  EXPECT_EQ(u["ok"], true);
  EXPECT_EQ(u["row"]["service"], "0105");
  EXPECT_EQ(u["row"]["meter"], "m9");
  EXPECT_EQ(u["row"]["blankReason"], true);
  EXPECT_EQ(u["row"]["warning"], "Blank reason in workbook");
  // The digit is taken out of "code 7". This row came in with a blank reason, so blankReason has
  // to turn false with the edit.
  u = post("/api/row/update", {{"id", "R0002"}, {"reason", "code 7"}, {"selected", false}});
  EXPECT_EQ(u["row"]["reason"], "7");
  EXPECT_EQ(u["row"]["selected"], false);
  EXPECT_EQ(u["row"]["blankReason"], false);
  EXPECT_EQ(post("/api/row/update", {{"id", "R0099"}}, 404)["error"], "row not found");
  // An id of the wrong type is a bad request, not a row that wasn't found.
  post("/api/row/update", {{"id", 5}}, 400);

  // The first and third rows have blank reasons at this point, the first through the edit above.
  // The leading zero of "03" is kept.
  Json sel = post("/api/rows/select", {{"action", "fill_blank_reason"}, {"value", "03"}});
  EXPECT_EQ(sel["rows"][0]["reason"], "03");
  EXPECT_EQ(sel["rows"][0]["blankReason"], false);
  EXPECT_EQ(sel["rows"][2]["reason"], "03");
  sel = post("/api/rows/select", {{"action", "none"}});
  for (const auto& r : sel["rows"]) EXPECT_EQ(r["selected"], false);
  // All three rows are pending since nothing ran, so this also selects the second row, which was
  // unselected by hand before.
  sel = post("/api/rows/select", {{"action", "pending"}});
  for (const auto& r : sel["rows"]) EXPECT_EQ(r["selected"], true);

  // An override moves the reading to another column; all-empty removes it.
  Json ov = post("/api/sheet/override", {{"fileName", "interim-202611.xlsx"},
                                         {"sheetName", "S1"},
                                         {"newReadingCol", "L"},
                                         {"reasonCol", ""},
                                         {"interimMeterCol", ""},
                                         {"interimServiceCol", ""}});
  // Overrides are listed under the file and sheet names joined by "||".
  EXPECT_EQ(ov["overrides"]["interim-202611.xlsx||S1"]["newReadingCol"], "L");
  EXPECT_EQ(ov["sheets"][0]["detectedBy"], "manual override");
  EXPECT_EQ(ov["logs"].back()["message"].get<std::string>().rfind(
                "Applied column override on interim-202611.xlsx / S1 -> re-parsed ", 0),
            0u);
  // Leaving the columns out has the same effect as sending them empty: the override is gone and
  // the three rows are back.
  ov = post("/api/sheet/override", {{"fileName", "interim-202611.xlsx"}, {"sheetName", "S1"}});
  EXPECT_TRUE(ov["overrides"].empty());
  EXPECT_EQ(ov["rows"].size(), 3u);
  EXPECT_EQ(ov["rows"][0]["meter"], "m9");  // rebuilt: the operator's edit is kept

  Json cleared = post("/api/clear", Json::object());
  // After a clear, "rows" is null and not an empty list; a reader of the snapshot has to cope with
  // both.
  EXPECT_TRUE(cleared["rows"].is_null());
  EXPECT_EQ(cleared["fileCount"], 0);
  EXPECT_EQ(cleared["config"]["month"], "202611");  // settings stay
  EXPECT_EQ(cleared["logs"].back()["message"], "Cleared all loaded workbooks.");
}

TEST_F(EndpointsTest, SettingsEndpoint) {
  StartTarvo();
  auto get = client_->Get("/api/config");
  EXPECT_EQ(get->status, 405);
  Json before = state()["config"];
  // A delay that is too small is raised to the least allowed value, not refused: 10 becomes 180.
  Json j = post("/api/config", {{"stepDelayMs", 10}});
  EXPECT_EQ(j["config"]["stepDelayMs"], 180);
  before["stepDelayMs"] = 180;
  // Compares the whole settings, so a body with one member must leave the others as they were.
  EXPECT_EQ(j["config"], before);
  // The host is sent with spaces around it and stored without them.
  j = post("/api/config", {{"tn5250Host", " as400.city.example "},
                           {"tn5250Port", 992},
                           {"syncKey", "Top-Secret-Key-17"}});
  EXPECT_EQ(j["config"]["tn5250Host"], "as400.city.example");
  // The key is not sent back in the snapshot, and the check on the file below shows that it isn't
  // stored in readable form either.
  EXPECT_EQ(j["config"]["syncKey"], "");
  std::string file = platform::ReadFileBytes(p_->dir() + "/tarvo_config.json").value();
  EXPECT_NE(file.find("\"tn5250Port\": 992"), std::string::npos);
  EXPECT_EQ(file.find("Top-Secret-Key-17"), std::string::npos);
  // The same number was accepted above as a number; as a text it is refused.
  post("/api/config", {{"tn5250Port", "992"}}, 400);
  auto bad = client_->Post("/api/config", "{not json", "application/json");
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(Json::parse(bad->body)["error"].is_string());
}

// A save that fails is answered with its error, and the settings stay as they
// were, in the file and in the running program.
TEST_F(EndpointsTest, SettingsThatCannotBeSavedAreNotApplied) {
  StartTarvo();
  post("/api/config", {{"tn5250Host", "first.example"}});
  std::string path = p_->dir() + "/tarvo_config.json";
  std::string file = platform::ReadFileBytes(path).value();
  // The temporary file's name is taken by a folder.
  std::filesystem::create_directories(path + ".tmp/x");
  // The save has to clear the way for its temporary file. A folder with something in it can't be
  // removed like a file, so the save fails before the settings file is touched.
  Json j = post("/api/config", {{"tn5250Host", "second.example"}}, 500);
  EXPECT_EQ(j["error"], "Settings not saved: remove " + path + ".tmp: Is a directory");
  Json now = state();
  EXPECT_EQ(now["config"]["tn5250Host"], "first.example");
  EXPECT_EQ(now["logs"].back()["message"], j["error"]);
  EXPECT_EQ(now["logs"].back()["level"], "err");
  // Compared byte by byte, so even a rewrite with the same values in another layout would show.
  EXPECT_EQ(platform::ReadFileBytes(path).value(), file);
}

// Every change the operator asks for is refused while the settings file
// cannot be written, and leaves the settings, the sync mode and the file as
// they were.
TEST_F(EndpointsTest, AskedChangesThatCannotBeSavedChangeNothing) {
  StartTarvo();
  // Sets the host and the sync mode while saving still works, so that each case below has a value
  // to change and a wrong change would show.
  post("/api/config", {{"tn5250Host", "first.example"}, {"syncMode", "local"}});
  std::string path = p_->dir() + "/tarvo_config.json";
  std::string file = platform::ReadFileBytes(path).value();
  std::filesystem::create_directories(path + ".tmp/x");  // the temporary file's name is a folder
  const std::string error = "Settings not saved: remove " + path + ".tmp: Is a directory";
  // Taken after the good save and before the first refused one; all cases are compared with this
  // one state.
  const Json before = state();
  struct Case {
    const char* path;
    Json body;
  } cases[] = {
      {"/api/config", {{"tn5250Host", "second.example"}}},
      {"/api/as400/macro", {{"steps", {"GO BILLING"}}, {"saveOnly", true}}},
      {"/api/as400/macro", {{"steps", {"GO BILLING"}}}},
      {"/api/as400/connect", {{"tn5250Host", "third.example"}}},
      {"/api/sync/now", {{"syncMode", "folder"}, {"syncFolder", p_->dir()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + DumpJson(c.body));
    Json j = post(c.path, c.body, 500);
    // The whole reply is compared: it holds the error and nothing else, no snapshot that could be
    // taken for success.
    EXPECT_EQ(j, Json({{"error", error}}));
    Json now = state();
    EXPECT_EQ(now["config"], before["config"]);
    EXPECT_EQ(now["sync"]["mode"], before["sync"]["mode"]);
    EXPECT_EQ(now["logs"].back()["message"], error);
    EXPECT_EQ(now["logs"].back()["level"], "err");
    // The file is checked after each case, so a failure points to the request that wrote it.
    EXPECT_EQ(platform::ReadFileBytes(path).value(), file);
  }
  const Json last = state();
  // These two lines would be logged if a macro had been stored or started. Their absence shows
  // that the refused requests stopped before the terminal was used.
  for (const Json& l : last["logs"]) {
    EXPECT_EQ(l["message"].get<std::string>().find("Saved startup macro"), std::string::npos);
    EXPECT_EQ(l["message"].get<std::string>().find("Running startup macro"), std::string::npos);
  }
}

// A sync key that this user's data protection cannot protect is refused:
// never written in the clear, nor as an empty key that loses it.
TEST_F(EndpointsTest, SyncKeyThatCannotBeProtectedRefusesTheSave) {
  const std::string key = p_->dir() + "/home/tarvo/protection.key";
  std::filesystem::create_directories(p_->dir() + "/home/tarvo");
  // The file must exist before the start. Its five bytes are the wrong size for a key, so it can't
  // be used for protecting anything.
  ASSERT_TRUE(platform::ReplaceFileAtomic(key, "short", 0600).ok());  // not a key
  StartTarvo();
  post("/api/config", {{"tn5250Host", "first.example"}});  // no key: nothing to protect
  std::string path = p_->dir() + "/tarvo_config.json";
  std::string file = platform::ReadFileBytes(path).value();
  // The host in this body would be fine by itself. It is sent along to show that the request is
  // refused as a whole and not saved in part.
  Json j =
      post("/api/config", {{"syncKey", "Top-Secret-Key-17"}, {"tn5250Host", "x.example"}}, 500);
  EXPECT_EQ(j["error"], "Settings not saved: sync key cannot be protected: data protection key " +
                            key + ": wrong size");
  EXPECT_EQ(platform::ReadFileBytes(path).value(), file);
  EXPECT_EQ(state()["config"]["tn5250Host"], "first.example");
}

// Saves the operator did not ask for (the month an upload names) do not fail
// the upload; the failure is a warning in the reply and the log.
TEST_F(EndpointsTest, UploadWhoseMonthCannotBeSavedWarns) {
  StartTarvo();
  // Saved while the file can still be written, so the settings and the file both hold 202612
  // before the upload names another month.
  post("/api/config", {{"month", "202612"}});
  std::string path = p_->dir() + "/tarvo_config.json";
  std::string file = platform::ReadFileBytes(path).value();
  std::filesystem::create_directories(path + ".tmp/x");
  // The queue is empty, so the workbook's 202701 may replace the month in the settings, and that
  // change then can't be saved.
  auto r = upload({{"readings_202701.xlsx", interimWorkbook({{"W-1", "100", "4567", "5"}})}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json j = Json::parse(r->body);
  const std::string warning = "Settings not saved: remove " + path + ".tmp: Is a directory";
  EXPECT_EQ(j["warnings"], Json::array({warning}));
  ASSERT_EQ(j["rows"].size(), 1u);
  EXPECT_EQ(j["config"]["month"], "202701");  // in force until Tarvo ends
  bool logged = false;
  for (const Json& l : j["logs"])
    logged = logged || (l["level"] == "warn" && l["message"] == warning);
  EXPECT_TRUE(logged);
  // The file still holds 202612 although the running program uses 202701.
  EXPECT_EQ(platform::ReadFileBytes(path).value(), file);
}

// A settings file that cannot be used is named in the operator log at start
// and kept beside the new one.
TEST_F(EndpointsTest, DamagedSettingsFileIsReportedAtStart) {
  std::string path = p_->dir() + "/tarvo_config.json";
  // JSON cut off in the middle of a text, as after an interrupted write.
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, "{\"tn5250Host\": \"as4").ok());
  StartTarvo();
  Json j = state();
  std::string err;
  for (const Json& l : j["logs"]) {
    if (l["level"] == "err") err = l["message"];
  }
  // Start and end of the message are compared separately, because the reason in between comes from
  // the JSON parser.
  EXPECT_EQ(err.rfind("Settings file " + path + " cannot be used (not JSON: ", 0), 0u) << err;
  std::string tail = "the defaults are in force. The file was kept as " + path + ".damaged.";
  // substr throws when its start lies past the end, which the subtraction below would give for a
  // message shorter than tail.
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  EXPECT_EQ(j["config"]["tn5250Host"], "");
  EXPECT_EQ(platform::ReadFileBytes(path + ".damaged").value(), "{\"tn5250Host\": \"as4");
  // A later save writes a new settings file and must leave the kept copy alone.
  post("/api/config", {{"tn5250Host", "new.example"}});
  EXPECT_EQ(platform::ReadFileBytes(path + ".damaged").value(), "{\"tn5250Host\": \"as4");
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Calls the handlers directly on an AppState in this process, since an active run has to be held
// still while the requests are made.
TEST(EndpointsBusy, RefusedWhileARunIsActive) {
  std::string dir = ::testing::TempDir() + "/tarvo-busy-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  AppState s;
  s.audit = NewAuditStore(dir, "HOST");
  // A value that differs from the 500 sent below, so that a change let through would be seen.
  s.settings.EditInMemory([](RunConfig& c) { c.StepDelayMs = 200; });
  // Keeps a run active for as long as the object lives, which covers all the cases below.
  testing::HeldRun run(&s.runner, s.session.get());
  ASSERT_TRUE(run.ok());
  struct Case {
    // A plain function pointer serves for all three because they share one signature; handleUpload
    // takes a reader as well and wouldn't fit.
    void (*handler)(AppState&, const httplib::Request&, httplib::Response&);
    std::string body, error;
  } cases[] = {
      {handleConfig, R"({"stepDelayMs": 500})", "Cannot change settings while a run is active"},
      {handleClear, "", "Stop active run first"},
      {handleSheetOverride, R"({"fileName": "a", "sheetName": "b", "newReadingCol": "K"})",
       "Stop active run first"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    // handleConfig refuses other methods with 405 before it looks at the run.
    req.method = "POST";
    req.body = c.body;
    httplib::Response res;
    c.handler(s, req, res);
    EXPECT_EQ(res.status, 409) << c.error;
    EXPECT_EQ(Json::parse(res.body)["error"], c.error);
  }
  EXPECT_EQ(s.settings.Get().StepDelayMs, 200);  // nothing changed
  // The refused override must not have been stored, as it would otherwise take effect with the
  // next parsing.
  EXPECT_TRUE(
      s.queue.Read([](const QueueContents& q, const QueueStamps&) { return q.overrides.empty(); }));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Values the workbook rules or the settings cannot hold are refused with a
// message naming the field, and change nothing.
TEST_F(EndpointsTest, CarelessValuesAreRefused) {
  StartTarvo();
  // Row R0001 has to exist, or the row edits below could be refused for the wrong reason.
  ASSERT_EQ(upload({{"interim-202611.xlsx", interimWorkbook({{"M1", "101", "10", "5"}})}})->status,
            200);
  struct Case {
    const char* path;
    Json body;
    std::string error;
  } cases[] = {
      {"/api/config", {{"month", "banana"}}, "month: \"banana\" is not a month as YYYYMM"},
      {"/api/config", {{"month", "202413"}}, "month: \"202413\" is not a month as YYYYMM"},
      {"/api/config",
       {{"month", std::string("2024\0"
                              "1",
                              6)}},
       "month: control characters are not allowed"},
      {"/api/config", {{"month", std::string(5000, '2')}}, "month: longer than 2048 characters"},
      {"/api/config",
       {{"tn5250Host", "as400\r\nx"}},
       "tn5250Host: control characters are not allowed"},
      {"/api/config", {{"tn5250Port", 70000}}, "tn5250Port: must be from 0 to 65535"},
      {"/api/config", {{"tn5250Port", -1}}, "tn5250Port: must be from 0 to 65535"},
      {"/api/config",
       {{"startupMacro", {"[enter]", "CALL\tX"}}},
       "startupMacro: control characters are not allowed"},
      {"/api/as400/connect",
       {{"tn5250Port", "x"}, {"tn5250Host", "elsewhere"}},
       "json: cannot unmarshal string into field tn5250Port of type int"},
      {"/api/as400/connect", {{"month", "2024"}}, "month: \"2024\" is not a month as YYYYMM"},
      {"/api/row/update",
       {{"id", "R0001"}, {"newReading", "abc"}},
       "newReading: \"abc\" is not a reading"},
      {"/api/row/update",
       {{"id", "R0001"}, {"newReading", "-5"}},
       "newReading: \"-5\" is not a reading"},
      {"/api/row/update",
       {{"id", "R0001"}, {"newReading", std::string(1000, '9')}},
       "newReading: \"" + std::string(1000, '9') + "\" is not a reading"},
      {"/api/row/update",
       {{"id", "R0001"}, {"service", std::string(1000, '1')}},
       "service: \"" + std::string(1000, '1') + "\" is not a service code (100 to 999)"},
      {"/api/row/update",
       {{"id", "R0001"}, {"service", "99"}},
       "service: \"99\" is not a service code (100 to 999)"},
      {"/api/row/update",
       {{"id", "R0001"},
        {"meter", std::string("M\0"
                              "1",
                              3)}},
       "meter: control characters are not allowed"},
      {"/api/row/update",
       {{"id", "R0001"}, {"meter", std::string(21, 'M')}},
       "meter: longer than 20 characters"},
      {"/api/rows/select", Json::array({"all"}), "json: request body must be an object"},
      {"/api/rows/select", {{"action", "everything"}}, "action: unknown action \"everything\""},
      {"/api/terminal/input",
       {{"row", 4294967301LL}},
       "json: cannot unmarshal number 4294967301 into field row"},
      {"/api/terminal/input", {{"row", 25}}, "row: must be from 0 to 24"},
      {"/api/terminal/input", {{"col", -1}}, "col: must be from 0 to 80"},
  };
  // Taken once before all cases and compared once after them, so a value that slipped through in
  // any case would show.
  Json before = state();
  for (const auto& c : cases) {
    // Each body must be refused with its exact text. Some hold a good value beside the bad one,
    // like the host sent with a wrong port, and some aim at number conversion: 4294967301 is 2^32
    // + 5 and would pass as 5 if it were cut to 32 bits.
    Json j = post(c.path, c.body, 400);
    EXPECT_EQ(j["error"], c.error) << c.path << " " << DumpJson(c.body);
  }
  Json after = state();
  EXPECT_EQ(after["config"], before["config"]);
  EXPECT_EQ(after["rows"], before["rows"]);

  // What the rules accept is stored as they give it.
  Json u = post("/api/row/update", {{"id", "R0001"}, {"newReading", " 12,345 "}, {"service", ""}});
  EXPECT_EQ(u["row"]["newReading"], "12345");
  EXPECT_EQ(u["row"]["service"], "");
  EXPECT_EQ(post("/api/config", {{"month", "202612"}})["config"]["month"], "202612");
  // An empty month is a valid setting, unlike a malformed one.
  EXPECT_EQ(post("/api/config", {{"month", ""}})["config"]["month"], "");
}

}  // namespace
}  // namespace tarvo
