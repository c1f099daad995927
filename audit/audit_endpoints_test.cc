/*
 * Checks the audit replies against a real store in a temporary folder, and the record writers on
 * their own. The endpoint tests fill the store through Append, AppendRun or MergeRemote, then
 * compare the reply text, its parsed form or its tag with what the stored records call for. Two of
 * them merge more records between calls of a writer's Next, to show that a reply keeps to the
 * entries it began with. The fixture holds one store per test and turns query parameters into
 * parsed replies. The last two tests need no store and compare appended text with the expected
 * bytes.
 */
#include "audit/audit_endpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit/audit_csv.h"
#include "base/files.h"
#include "base/format.h"
#include "testing/temp_folder.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(AuditEndpointsTest, EntriesAndCsvReplies) {
  testing::TempFolder folder("audit-ep");
  const std::string& dir = folder.path();
  {
    auto store = NewAuditStore(dir, "PC-07");
    Json empty = AuditEntriesReply(*store, Json::object());
    // Compared as text, so the order of the members counts too. The path goes through dump()
    // because it may hold characters that JSON escapes.
    EXPECT_EQ(DumpJson(empty), "{\"entries\":[],\"path\":" + Json(store->Path()).dump() +
                                   ",\"runs\":[],\"sync\":{}}");

    WorkRow r;
    r.Key = "k";
    // The leading plus sign matters: at the end of the test the export must show this name with an
    // apostrophe before it.
    r.FileName = "+sum.xlsx";
    r.Service = "0123";
    r.Meter = "M1";
    r.Month = "202601";
    auto appended = store->Append(r, RowStatus::kUpdated, "Data updated");
    ASSERT_TRUE(appended.ok()) << appended.message();
    // The reply is compared with the entry that Append returned, not with the row passed in.
    AuditEntry e = *appended;
    BatchRun run;
    run.Mode = "live";
    auto storedRun = store->AppendRun(run);
    ASSERT_TRUE(storedRun.ok()) << storedRun.message();
    BatchRun stored = *storedRun;
    Json sync = {{"mode", "local"}, {"state", "LOCAL_ONLY"}};
    Json reply = AuditEntriesReply(*store, sync);
    std::vector<std::string> keys;
    // Collects the names in iteration order, so the next check covers their order as well as their
    // presence.
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entries", "path", "runs", "sync"}));
    ASSERT_EQ(reply["entries"].size(), 1u);
    EXPECT_EQ(reply["entries"][0], AuditEntryToJson(e));
    EXPECT_EQ(reply["runs"][0], BatchRunToJson(stored));
    EXPECT_EQ(reply["sync"], sync);
    // A default query has no parameters, so the text written in pieces must equal the dumped JSON
    // tree byte for byte.
    EXPECT_EQ(AuditEntriesReplyBody(*store, AuditEntriesQuery{}, sync), DumpJson(reply));

    AuditCsvDownload csv = AuditCsvReply();
    EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.fileName, "tarvo_audit_log.csv");
    EXPECT_EQ(csv.contentDisposition, "attachment; filename=\"tarvo_audit_log.csv\"");
    std::string body;
    AuditCsvWriter writer(*store);
    // Next appends and body is never cleared, so the empty loop gathers the whole export.
    while (writer.Next(&body)) {
    }
    EXPECT_EQ(body, store->ReadCSVBytes());
    // The commas on both sides pin the apostrophe to the start of the field and show that the
    // field is not quoted.
    EXPECT_NE(body.find(",'+sum.xlsx,"), std::string::npos) << body;
  }
}

// An export longer than a piece: every entry once, oldest first, each on
// its own line after the byte-order mark and the header; entries merged
// while the export is under way are left out.
TEST(AuditEndpointsTest, CsvExportInPiecesIsTheTrailAsItStood) {
  testing::TempFolder folder("audit-csv");
  const std::string& dir = folder.path();
  {
    auto store = NewAuditStore(dir, "PC-07");
    // The meter and the key both carry the creation time, so a CSV line can later be matched to
    // the entry it came from.
    auto peerEntry = [](int64_t createdAt) {
      AuditEntry e;
      e.MachineName = "PEER-2";
      e.Meter = Format("M%d", createdAt);
      e.Key = Format("k|%d", createdAt);
      e.Status = RowStatus::kUpdated;
      e.CreatedAt = createdAt;
      return e;
    };
    // With 4096 entries to a piece, 9000 entries make pieces of 4096, 4096 and 808.
    constexpr int kEntries = 9000;  // three pieces
    std::vector<AuditEntry> peers;
    // Built newest first, so an export that merely kept the order of arrival would fail the line
    // check below.
    for (int i = kEntries; i >= 1; --i) peers.push_back(peerEntry(1700000000000 + i));
    ASSERT_EQ(*store->MergeRemote(peers, {}), kEntries);

    AuditCsvWriter writer(*store);
    std::string body;
    ASSERT_TRUE(writer.Next(&body));  // mark and header
    ASSERT_TRUE(writer.Next(&body));  // the first piece of entries
    // One entry is newer than all the others and one, created at 1, is older than all. They fall
    // on either side of the place the writer has reached, and the result 2 shows that both were
    // stored.
    ASSERT_EQ(*store->MergeRemote({peerEntry(1700000000000 + kEntries + 1), peerEntry(1)}, {}), 2);
    // Starts at 2 for the two calls above. The loop adds the remaining two pieces of entries,
    // which gives 4 with the header piece.
    int pieces = 2;
    while (writer.Next(&body)) ++pieces;
    EXPECT_EQ(pieces, 4);

    const std::string bom = "\xEF\xBB\xBF";
    ASSERT_EQ(body.substr(0, 3), bom);
    std::vector<std::string> lines;
    // Starts after the three bytes of the mark. Only text ended by a newline counts as a line, so
    // an unfinished last line would show up as a wrong count.
    for (size_t at = 3, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(body.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(kEntries + 1));
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(lines[0].rfind("timestamp,machine,", 0), 0u);
    for (int i = 1; i <= kEntries; ++i) {
      std::string want = Format(",M%d,", 1700000000000 + i);
      ASSERT_NE(lines[i].find(want), std::string::npos) << "line " << i << ": " << lines[i];
    }
    // A later export has both.
    std::string later = store->ReadCSVBytes();
    // 9000 entries, the header and the two late entries give 9003 newlines.
    EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), kEntries + 3);
  }
}

// A store in a fresh temporary folder, removed with the fixture.
class AuditViewTest : public ::testing::Test {
 protected:
  // The store is opened for each test and closed in TearDown, while its folder still exists.
  void SetUp() override { store_ = NewAuditStore(dir_, "PC-A"); }
  void TearDown() override { store_.reset(); }

  static AuditEntry entry(const std::string& machine, const std::string& status,
                          const std::string& op, const std::string& meter, int64_t createdAt) {
    // The key contains the meter, so entries with different meters also have different keys. The
    // fields not passed in are the same for every entry.
    AuditEntry e;
    e.MachineName = machine;
    e.Status = RecordedStatus::FromText(status);
    e.Operator = op;
    e.Meter = meter;
    e.FileName = "Route 7.xlsx";
    e.SheetName = "Sheet1";
    e.Service = "0123";
    e.Month = "202612";
    e.Key = "Route 7.xlsx|Sheet1|" + meter;
    e.CreatedAt = createdAt;
    e.Timestamp = "2026-12-01 08:00:00";
    return e;
  }
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it; the test goes on
  // with whatever the store holds.
  void merge(const std::vector<AuditEntry>& entries, const std::vector<BatchRun>& runs = {}) {
    auto merged = store_->MergeRemote(entries, runs);
    ASSERT_TRUE(merged.ok()) << merged.message();
  }
  static Json parse(const std::string& text) {
    // The last argument turns exceptions off: bad text gives a discarded value, which the next
    // line reports with the first 200 bytes of the text.
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text.substr(0, 200);
    return j;
  }
  // Keeps the order of the reply, so comparing the result checks both which entries were chosen
  // and how they are sorted.
  static std::vector<std::string> meters(const Json& reply) {
    std::vector<std::string> out;
    for (const Json& e : reply["entries"]) out.push_back(e["meter"]);
    return out;
  }
  // Takes the whole path from parameters to query to reply text and back to JSON. A rejected query
  // fails the test and gives a null value.
  Json view(const std::multimap<std::string, std::string>& params) {
    auto q = ParseAuditEntriesQuery(params);
    EXPECT_TRUE(q.ok()) << q.message();
    if (!q.ok()) return Json();
    return parse(AuditEntriesReplyBody(*store_, *q, Json::object()));
  }

  testing::TempFolder folder_{"audit-view"};
  // Initialised from folder_, so it must be declared after it. Members are destroyed in reverse
  // order, which leaves the folder until last.
  std::string dir_ = folder_.path();
  std::unique_ptr<AuditStore> store_;
};

TEST_F(AuditViewTest, FiltersAndLimitKeepTheNewestMatches) {
  // Merged out of order: the replies follow the creation times.
  merge({entry("PC-B", "UPDATED", "Carla Ruiz", "M4", 4000),
         entry("PC-A", "UPDATED", "anna", "M1", 1000), entry("PC-B", "ERROR", "boris", "M2", 2000),
         entry("", "UPDATED", "", "M6", 6000), entry("PC-A", "SKIPPED", "anna", "M3", 3000),
         entry("PC-A", "UPDATED", "Boris", "M5", 5000)});
  using P = std::multimap<std::string, std::string>;
  struct Case {
    const char* name;
    P params;
    std::vector<std::string> want;
  };
  // The limit counts matches, not entries looked at: for PC-B with "boris" and limit 1 the answer
  // is M2, although M4 of the same machine is newer. Search text is trimmed and compared without
  // regard to case, so " ruiz " finds "Carla Ruiz".
  const Case cases[] = {
      {"limit keeps the newest", {{"limit", "2"}}, {"M5", "M6"}},
      {"limit zero", {{"limit", "0"}}, {}},
      {"limit past the trail", {{"limit", "10000"}}, {"M1", "M2", "M3", "M4", "M5", "M6"}},
      {"machine", {{"machine", "PC-A"}}, {"M1", "M3", "M5"}},
      {"unknown machine", {{"machine", "PC-C"}}, {}},
      {"status", {{"status", "UPDATED"}}, {"M1", "M4", "M5", "M6"}},
      {"operator part, any case", {{"q", "ORI"}}, {"M2", "M5"}},
      {"operator's second name", {{"q", " ruiz "}}, {"M4"}},
      {"meter", {{"q", "m3"}}, {"M3"}},
      {"empty values do not filter",
       {{"machine", ""}, {"status", ""}, {"q", ""}},
       {"M1", "M2", "M3", "M4", "M5", "M6"}},
      {"machine and status", {{"machine", "PC-A"}, {"status", "UPDATED"}}, {"M1", "M5"}},
      {"machine, status and limit",
       {{"machine", "PC-A"}, {"status", "UPDATED"}, {"limit", "1"}},
       {"M5"}},
      {"machine, search and limit", {{"machine", "PC-B"}, {"q", "boris"}, {"limit", "1"}}, {"M2"}},
      {"search matching all, limit", {{"q", "m"}, {"limit", "3"}}, {"M4", "M5", "M6"}},
      {"status and search", {{"status", "UPDATED"}, {"q", "boris"}}, {"M5"}},
  };
  for (const Case& c : cases) {
    Json r = view(c.params);
    EXPECT_EQ(meters(r), c.want) << c.name;
    // The count covers the whole trail whatever the filter. The case with only empty values
    // expects it as well, so a parameter without a value still asks for a view.
    EXPECT_EQ(r["entryCount"], 6) << c.name;
    // M6 has no machine name and adds nothing to this list; the filter does not shorten it either.
    EXPECT_EQ(r["machines"], Json::array({"PC-A", "PC-B"})) << c.name;
    EXPECT_EQ(r["path"], store_->Path()) << c.name;
  }
}

TEST_F(AuditViewTest, RunsNewestFirstLimitedWithTheirCount) {
  std::vector<BatchRun> runs;
  for (int i = 1; i <= 3; ++i) {
    BatchRun r;
    r.MachineName = "PC-B";
    r.Mode = "live";
    r.Workbooks = "run" + std::to_string(i) + ".xlsx";
    // The times are 8999, 8998 and 8997. Limit 2 therefore keeps run1 and run2, the two newest,
    // and the reply lists the older run2 before run1.
    r.CreatedAt = 9000 - i;  // the first is the newest
    runs.push_back(r);
  }
  merge({}, runs);
  struct Case {
    const char* limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"2", {"run2.xlsx", "run1.xlsx"}}, {"0", {}}, {"5", {"run3.xlsx", "run2.xlsx", "run1.xlsx"}}};
  for (const Case& c : cases) {
    Json r = view({{"runLimit", c.limit}});
    std::vector<std::string> got;
    for (const Json& run : r["runs"]) got.push_back(run["workbooks"]);
    EXPECT_EQ(got, c.want) << c.limit;
    // The count stays at all stored runs, even with limit 0.
    EXPECT_EQ(r["runCount"], 3);
  }
}

TEST_F(AuditViewTest, EmptyTrail) {
  Json r = view({{"limit", "300"}, {"runLimit", "100"}, {"machine", "PC-A"}});
  // With nothing stored, the lists are still present as empty arrays and the counts as 0, not left
  // out or null.
  EXPECT_EQ(r, Json({{"entries", Json::array()},
                     {"entryCount", 0},
                     {"machines", Json::array()},
                     {"path", store_->Path()},
                     {"runCount", 0},
                     {"runs", Json::array()},
                     {"sync", Json::object()}}));
  // Without parameters it is not a view, so "entryCount", "machines" and "runCount" are absent and
  // the plain reply must match.
  Json all = view({});
  EXPECT_EQ(all, AuditEntriesReply(*store_, Json::object()));
}

TEST(AuditEntriesQueryTest, BadParameters) {
  using P = std::multimap<std::string, std::string>;
  struct Case {
    P params;
    std::string want;
  };
  // The value of twenty nines does not fit in 64 bits and must give the same message as 10001, not
  // wrap to a small number. Signs, fractions, spaces and empty text are refused, and a repeated
  // parameter is an error even when both values agree.
  const Case cases[] = {
      {{{"limit", "abc"}}, "audit entries: limit \"abc\" is not a whole number from 0 to 10000"},
      {{{"limit", ""}}, "audit entries: limit \"\" is not a whole number from 0 to 10000"},
      {{{"limit", "-1"}}, "audit entries: limit \"-1\" is not a whole number from 0 to 10000"},
      {{{"limit", "1.5"}}, "audit entries: limit \"1.5\" is not a whole number from 0 to 10000"},
      {{{"limit", "10001"}},
       "audit entries: limit \"10001\" is not a whole number from 0 to 10000"},
      {{{"limit", "99999999999999999999"}},
       "audit entries: limit \"99999999999999999999\" is not a whole number from 0 to 10000"},
      {{{"limit", " 5"}}, "audit entries: limit \" 5\" is not a whole number from 0 to 10000"},
      {{{"runLimit", "x"}}, "audit entries: runLimit \"x\" is not a whole number from 0 to 10000"},
      {{{"limit", "1"}, {"limit", "2"}}, "audit entries: parameter \"limit\" given twice"},
      {{{"machine", "A"}, {"machine", "A"}}, "audit entries: parameter \"machine\" given twice"},
      {{{"mashine", "A"}}, "audit entries: unknown parameter \"mashine\""},
      {{{"q", std::string(1001, 'x')}}, "audit entries: q is longer than 1000 bytes"},
  };
  for (const Case& c : cases) {
    auto q = ParseAuditEntriesQuery(c.params);
    ASSERT_FALSE(q.ok()) << c.want;
    EXPECT_EQ(q.message(), c.want);
  }
  // Both values sit on the accepted side of a rule: leading zeros are allowed and read as decimal,
  // so "0010" is 10, and a search text of exactly 1000 bytes passes.
  auto fine = ParseAuditEntriesQuery({{"limit", "0010"}, {"q", std::string(1000, 'x')}});
  ASSERT_TRUE(fine.ok()) << fine.message();
  EXPECT_EQ(fine->limit, 10u);
  EXPECT_TRUE(fine->view);
  auto none = ParseAuditEntriesQuery({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->view);
  // An absent limit stays unset, which means all entries; it is not the same as 0, which means
  // none.
  EXPECT_FALSE(none->limit);
}

// The whole reply comes in pieces of bounded size; records merged between
// pieces neither repeat nor shift an entry, whether they sort before or
// after the place reached.
TEST_F(AuditViewTest, PiecesAreTheTrailAsItWasWhenTheyBegan) {
  std::vector<AuditEntry> first;
  std::vector<std::string> want, wantA;
  for (int i = 0; i < 2500; ++i) {
    // Even numbers go to PC-A and odd ones to PC-B, 1250 entries each, so the filtered case also
    // needs more than one piece of 1024.
    std::string machine = i % 2 ? "PC-B" : "PC-A";
    std::string meter = "M" + std::to_string(10000 + i);
    // Equal creation times in runs of three, told apart by the order stored.
    first.push_back(entry(machine, "UPDATED", "anna", meter, 100000 + i / 3 * 10));
    want.push_back(meter);
    if (machine == "PC-A") wantA.push_back(meter);
  }
  merge(first);
  Json sync = {{"state", "SYNCED"}};
  struct Case {
    const char* name;
    std::multimap<std::string, std::string> params;
    const std::vector<std::string>* want;
  };
  // The unfiltered case has to come first. Its late PC-C records stay in the store and would
  // appear in any later unfiltered reply, while the PC-A filter hides them.
  const Case cases[] = {{"all", {}, &want}, {"one machine", {{"machine", "PC-A"}}, &wantA}};
  int round = 0;
  for (const Case& c : cases) {
    auto q = ParseAuditEntriesQuery(c.params);
    ASSERT_TRUE(q.ok());
    AuditEntriesReplyWriter writer(*store_, *q, sync);
    std::string text;
    size_t pieces = 0, largest = 0;
    // The piece is cleared after each round because Next appends; otherwise its size would be that
    // of all the text so far.
    for (std::string piece; writer.Next(&piece); piece.clear()) {
      ++pieces;
      largest = std::max(largest, piece.size());
      text += piece;
      if (pieces == 3) {
        // Older and newer records, and ones equal to the place reached, of
        // a machine neither case shows once they are stored.
        ++round;
        std::vector<AuditEntry> late;
        for (int i = 0; i < 5; ++i) {
          // The round number keeps meters and keys of the two cases apart, so that the second
          // merge also adds new records.
          std::string tag = std::to_string(round) + "-" + std::to_string(i);
          late.push_back(entry("PC-C", "UPDATED", "anna", "OLD" + tag, 50 + i));
          late.push_back(entry("PC-C", "UPDATED", "anna", "NEW" + tag, 900000 + i));
          // The time is 104000, shared with the entries i = 1200 to 1202, since 1200 / 3 * 10 is
          // 4000.
          late.push_back(entry("PC-C", "UPDATED", "anna", "MID" + tag, 100000 + 400 * 10));
        }
        merge(late);
      }
    }
    Json r = parse(text);
    EXPECT_EQ(meters(r), *c.want) << c.name;
    EXPECT_EQ(r["sync"], sync);
    // More than three pieces means that the merge happened while part of the reply was still to
    // come.
    EXPECT_GT(pieces, 3u) << c.name;
    EXPECT_LT(largest * 2, text.size()) << c.name;
  }
  // Read again from the start, the records merged meanwhile are there, and
  // the text is the one of the reply as a JSON value.
  EXPECT_EQ(AuditEntriesReplyBody(*store_, AuditEntriesQuery{}, sync),
            DumpJson(AuditEntriesReply(*store_, sync)));
  // 2500 entries plus 15 late ones in each of the two rounds.
  EXPECT_EQ(store_->EntryCount(), 2530u);
}

TEST_F(AuditViewTest, TagChangesWithTheTrailTheSyncStatusAndTheQuery) {
  // Dereferences the result unchecked, so pass only parameters that parse.
  auto q = [](std::multimap<std::string, std::string> p) { return *ParseAuditEntriesQuery(p); };
  Json sync = {{"state", "LOCAL_ONLY"}};
  std::string tag = AuditEntriesETag(*store_, q({{"limit", "300"}}), sync);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // Equal input must repeat the tag; without this, the inequalities below would also hold for a
  // tag that changed on every call.
  EXPECT_EQ(AuditEntriesETag(*store_, q({{"limit", "300"}}), sync), tag);
  EXPECT_NE(AuditEntriesETag(*store_, q({{"limit", "300"}, {"q", "a"}}), sync), tag);
  EXPECT_NE(AuditEntriesETag(*store_, q({{"limit", "300"}, {"machine", "a"}}), sync), tag);
  EXPECT_NE(AuditEntriesETag(*store_, q({{"limit", "299"}}), sync), tag);
  EXPECT_NE(AuditEntriesETag(*store_, q({}), sync), tag);
  EXPECT_NE(AuditEntriesETag(*store_, q({{"limit", "300"}}), Json({{"state", "SYNCED"}})), tag);
  merge({entry("PC-B", "UPDATED", "anna", "M1", 1000)});
  std::string afterEntry = AuditEntriesETag(*store_, q({{"limit", "300"}}), sync);
  EXPECT_NE(afterEntry, tag);
  BatchRun run;
  run.Mode = "live";
  ASSERT_TRUE(store_->AppendRun(run).ok());
  // Compared with the tag taken after the merge, so the difference can come only from the added
  // run.
  EXPECT_NE(AuditEntriesETag(*store_, q({{"limit", "300"}}), sync), afterEntry);
}

// The direct writer gives DumpJson's text for every kind of string.
TEST(RecordJsonTextTest, MatchesDumpJson) {
  // The explicit lengths keep NUL bytes, at which a plain literal would end. The last three texts
  // are not valid UTF-8: a lead byte without its continuation, an overlong slash and an encoded
  // surrogate. They take the branch that falls back to DumpJson.
  const std::string texts[] = {"",
                               "plain",
                               "q\"uote\\back/slash",
                               std::string("ctl\b\f\n\r\t\x01\x1f\x7f", 12),
                               std::string("nul\0x", 5),
                               "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "bad \xC3 utf8",
                               "over\xC0\xAFlong",
                               "surrogate \xED\xA0\x80"};
  for (const std::string& t : texts) {
    AuditEntry e;
    e.Message = t;
    e.Key = t;
    e.ExcelRow = -12;
    e.CreatedAt = 1767225600123;
    std::string out;
    AppendAuditEntryJson(&out, e);
    EXPECT_EQ(out, DumpJson(AuditEntryToJson(e))) << t;
    BatchRun r;
    r.Workbooks = t;
    r.TotalRows = 3;
    // The writers append, so the entry's text has to go before the run is written.
    out.clear();
    AppendBatchRunJson(&out, r);
    EXPECT_EQ(out, DumpJson(BatchRunToJson(r))) << t;
  }
}

TEST(ExportCsvTest, FormulaPrefixes) {
  struct Case {
    std::string message, want;
  };
  // Only the first character decides on the apostrophe: "a=b" stays as it is, and " =x" is quoted
  // for its leading space but gets none. The apostrophe goes inside the quotes when a comma or
  // carriage return calls for both.
  const Case cases[] = {
      {"=1+2", "'=1+2"},  {"+1", "'+1"},         {"-1", "'-1"},  {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},    {"\rx", "\"'\rx\""},   {"a=b", "a=b"}, {"", ""},
      {" =x", "\" =x\""}, {"=a,b", "\"'=a,b\""},
  };
  for (const Case& c : cases) {
    AuditEntry e;
    e.Message = c.message;
    std::string out;
    AppendExportCsvRecord(&out, e);
    // Finds the comma before the last field by its expected length, so commas inside the message
    // are passed over. For a record of 30 bytes and a want of 7, the search starts at 30 - 2 - 7 =
    // 21, and the field takes bytes 22 to 28 before the newline.
    std::string last = out.substr(out.rfind(",", out.size() - 2 - c.want.size()) + 1);
    EXPECT_EQ(last, c.want + "\n") << "message " << c.message;
  }
}

}  // namespace
}  // namespace tarvo
