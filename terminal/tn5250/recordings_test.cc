// The two recorded sessions with a real IBM i host, fed to the telnet reader
// and the data stream whole and one byte at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "terminal/tn5250/keyboard.h"
#include "terminal/tn5250/telnet.h"
#include "terminal/tn5250/test_host.h"
#include "testing/shared_material.h"

namespace tarvo {
namespace {

using testing::H;
using testing::Hex;

// The screens as decoded by hand from the recordings.
const char* const kSignOnPub400[24] = {
    "         Welcome to PUB400.COM * your public IBM i server                       ",
    "                                               Server name . . . :   PUB400     ",
    "                                               Subsystem . . . . :   QINTER     ",
    "                                               Display name. . . :   QPADEV000F ",
    "Your user name:                                                                 ",
    "Password (max. 128):                                                            ",
    "                                                                                ",
    "=============================================================================== ",
    "        ***** Welcome to IBM i 7.5 *****                                        ",
    "                                                                                ",
    "* Beware: each sunday morning system is being restarted for update / cleanup.   ",
    "                                                                                ",
    "*** PUB400.COM is now 25 years old. Time to progress...                         ",
    "                                                                                ",
    "* issues with *ADMIN1 and Debug Service - working on it...                      ",
    "                                                                                ",
    "                                                                                ",
    "                                                                                ",
    "                                                                                ",
    "- Check out https://pub400.com for news, tools, chat, forum                     ",
    "connect with SSH to port 2222 -> ssh username  -p 2222                          ",
    "visit http://POWERbunker.com for professional IBM i hosting                     ",
    "                                                                                ",
    "                                        (C) COPYRIGHT IBM CORP. 1980, 2021.     ",
};
// The second recording opens with the same screen as the first; only the display name in row 4
// differs.
const char* const kSignOnSecond[24] = {
    "         Welcome to PUB400.COM * your public IBM i server                       ",
    "                                               Server name . . . :   PUB400     ",
    "                                               Subsystem . . . . :   QINTER     ",
    "                                               Display name. . . :   QPADEV0017 ",
    "Your user name:                                                                 ",
    "Password (max. 128):                                                            ",
    "                                                                                ",
    "=============================================================================== ",
    "        ***** Welcome to IBM i 7.5 *****                                        ",
    "                                                                                ",
    "* Beware: each sunday morning system is being restarted for update / cleanup.   ",
    "                                                                                ",
    "*** PUB400.COM is now 25 years old. Time to progress...                         ",
    "                                                                                ",
    "* issues with *ADMIN1 and Debug Service - working on it...                      ",
    "                                                                                ",
    "                                                                                ",
    "                                                                                ",
    "                                                                                ",
    "- Check out https://pub400.com for news, tools, chat, forum                     ",
    "connect with SSH to port 2222 -> ssh username  -p 2222                          ",
    "visit http://POWERbunker.com for professional IBM i hosting                     ",
    "                                                                                ",
    "                                        (C) COPYRIGHT IBM CORP. 1980, 2021.     ",
};
const char* const kFailedSignOn[24] = {
    "         Welcome to PUB400.COM * your public IBM i server                       ",
    "                                               Server name . . . :   PUB400     ",
    "                                               Subsystem . . . . :   QINTER     ",
    "                                               Display name. . . :   QPADEV0017 ",
    "Your user name:         MARO                                                    ",
    "Password (max. 128):                                                            ",
    "                                                                                ",
    "=============================================================================== ",
    "        ***** Welcome to IBM i 7.5 *****                                        ",
    "                                                                                ",
    "* Beware: each sunday morning system is being restarted for update / cleanup.   ",
    "                                                                                ",
    "*** PUB400.COM is now 25 years old. Time to progress...                         ",
    "                                                                                ",
    "* issues with *ADMIN1 and Debug Service - working on it...                      ",
    "                                                                                ",
    "                                                                                ",
    "                                                                                ",
    "                                                                                ",
    "- Check out https://pub400.com for news, tools, chat, forum                     ",
    "connect with SSH to port 2222 -> ssh username  -p 2222                          ",
    "visit http://POWERbunker.com for professional IBM i hosting                     ",
    "                                                                                ",
    "CPF1120 - User MARO does not exist or password not correct for user profile.    ",
};

// One line of a recording. A masked client step has a length only; a client step recorded with its
// bytes has both, which lets the negotiation test compare it byte by byte.
struct Step {
  bool fromHost = false;
  std::string bytes;  // host bytes; empty for a masked client step
  size_t length = 0;  // client step: bytes on the wire
};

// Reads one JSON object per line: dir is rx for host bytes, and either hex gives the bytes or len
// gives just their number. The order of the file is kept, since the negotiation test relies on
// which client steps follow which host step.
std::vector<Step> loadRecording(const std::string& name) {
  std::string path = SharedMaterialPath("fixtures/5250/" + name);
  std::ifstream in(path);
  // EXPECT rather than ASSERT, because a gtest ASSERT needs a function returning void. A missing
  // file therefore yields an empty list, which the screen test catches with its own ASSERT.
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::vector<Step> steps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = ParseJson(line);
    EXPECT_TRUE(j.has_value()) << line;
    // A line that fails to parse is reported above and left out, so j is not dereferenced while
    // empty.
    if (!j) continue;
    Step s;
    s.fromHost = (*j)["dir"] == "rx";
    if (j->contains("hex")) {
      s.bytes = H((*j)["hex"].get<std::string>());
      s.length = s.bytes.size();
    } else {
      s.length = (*j)["len"].get<size_t>();
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Plays the host side into a reader; the client's answers to each host step
// are collected, and a snapshot is taken after every host step that changed
// the screen.
struct Playback {
  Tn5250Screen screen;
  std::vector<std::string> answers;  // one per host step
  // Shorter than answers when some steps change nothing, so the two cannot be matched by index.
  std::vector<ScreenSnapshot> screens;
};

// Feeds only the host steps. With bytewise set, each byte goes in by itself, and the screens must
// come out the same: nothing may depend on how the network cuts the stream.
Playback play(const std::vector<Step>& steps, bool bytewise) {
  Playback p;
  // One reader and one set of option states serve the entire session, so a telnet sequence begun
  // in one Feed can be finished by a later one.
  TelnetReader reader;
  TelnetOptions options;
  for (const Step& st : steps) {
    // Client steps are not replayed; the code under test makes its own answers.
    if (!st.fromHost) continue;
    // Gathers the events of the whole step, also over many one-byte feeds, so both modes yield one
    // answer and at most one snapshot per step.
    std::vector<TelnetEvent> ev;
    if (bytewise) {
      for (char b : st.bytes) EXPECT_TRUE(reader.Feed(std::string_view(&b, 1), &ev).ok());
    } else {
      EXPECT_TRUE(reader.Feed(st.bytes, &ev).ok());
    }
    std::string answer;
    bool changed = false;
    for (const auto& e : ev) {
      if (e.kind == TelnetEvent::kOption) {
        // Answers are joined in the order of the events, so they can be compared with the client's
        // bytes as they stood on the wire.
        answer += options.Reply(e.command, e.option);
      } else if (e.kind == TelnetEvent::kSubneg) {
        answer += SubnegReply(e.bytes, "");
      } else {
        // One telnet record can hold several 5250 records; each is applied to the same screen in
        // order.
        for (auto rec : SplitTelnetRecord(e.bytes)) {
          GdsOutcome o = processGDSRecord(&p.screen, rec);
          changed = changed || o.wake;
          if (o.reply) answer += Frame5250Record(*o.reply, o.replyOpcode).value();
        }
      }
    }
    // Pushed even when empty, which keeps one entry per host step; the negotiation test indexes by
    // that.
    p.answers.push_back(answer);
    if (changed) {
      ScreenSnapshot sn;
      // Taken once after all records of the step, so a screen built from several records gives a
      // single snapshot.
      fillSnapshotLocked(p.screen, &sn);
      p.screens.push_back(std::move(sn));
    }
  }
  return p;
}

struct WantField {
  int row, col, len;
  std::string text;
  bool nonDisplay;
};

struct WantScreen {
  const char* const* lines;
  std::vector<WantField> fields;
  int cursorRow, cursorCol;
};

void checkScreen(const ScreenSnapshot& got, const WantScreen& want, const std::string& trace) {
  for (int r = 0; r < 24; ++r) EXPECT_EQ(got.Lines[r], want.lines[r]) << trace << " row " << r + 1;
  // Stops here on a different count, because the loop below indexes both lists with the same i.
  // The ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(got.Fields.size(), want.fields.size()) << trace;
  for (size_t i = 0; i < want.fields.size(); ++i) {
    const auto& g = got.Fields[i];
    const auto& w = want.fields[i];
    EXPECT_EQ(g.Row, w.row) << trace << " field " << i;
    EXPECT_EQ(g.Col, w.col) << trace << " field " << i;
    EXPECT_EQ(g.Len, w.len) << trace << " field " << i;
    EXPECT_EQ(g.Text, w.text) << trace << " field " << i;
    EXPECT_EQ(g.NonDisplay, w.nonDisplay) << trace << " field " << i;
  }
  EXPECT_EQ(got.CursorRow, want.cursorRow) << trace;
  EXPECT_EQ(got.CursorCol, want.cursorCol) << trace;
  EXPECT_FALSE(got.KeyboardLocked) << trace;
  EXPECT_FALSE(got.InError) << trace;
}

// Plays each recording twice, whole and byte by byte, against the same expected screens, which are
// compared in the order they appeared.
TEST(RecordingsTest, ScreensRenderAsTheHostMeantThem) {
  // The password field starts at row 6, column 25: 56 of its 128 cells fill that row and 72 run on
  // into row 7. The snapshot still reports it as one field with its full length.
  const std::vector<WantField> empty = {{5, 25, 10, "", false}, {6, 25, 128, "", true}};
  // The user name comes out trimmed: four letters from a field of ten cells. The password field
  // yields no text on either screen, as fillSnapshotLocked sets none for non-display fields.
  const std::vector<WantField> withUser = {{5, 25, 10, "MARO", false}, {6, 25, 128, "", true}};
  struct Case {
    std::string file;
    std::vector<WantScreen> screens;
  } cases[] = {
      {"pub400-signon.jsonl", {{kSignOnPub400, empty, 5, 25}}},
      {"pub400-signon-to-menu.jsonl",
       {{kSignOnSecond, empty, 5, 25}, {kFailedSignOn, withUser, 5, 25}}},
  };
  for (const auto& c : cases) TARVO_REQUIRE_SHARED_MATERIAL("fixtures/5250/" + c.file);
  for (const auto& c : cases) {
    std::vector<Step> steps = loadRecording(c.file);
    ASSERT_FALSE(steps.empty()) << c.file;
    for (bool bytewise : {false, true}) {
      std::string trace = c.file + (bytewise ? " one byte at a time" : " whole");
      Playback p = play(steps, bytewise);
      // Must be an ASSERT, since p.screens is indexed below up to the expected count.
      ASSERT_EQ(p.screens.size(), c.screens.size()) << trace;
      for (size_t i = 0; i < c.screens.size(); ++i) {
        checkScreen(p.screens[i], c.screens[i], trace + " screen " + std::to_string(i + 1));
      }
      // The sign-on screen ends with Read MDT Fields; the row-24 message
      // of the failed sign-on is plain screen text, not an error code.
      EXPECT_EQ(p.screen.pendingReadCmd, 0x52) << trace;
      EXPECT_EQ(p.screen.errorLine, 24) << trace;
    }
  }
}

// Compares the answers made in play with what the recorded client sent after the same host step.
// Client steps are grouped under the host step before them, so several sent in a row count as a
// single answer.
TEST(RecordingsTest, NegotiationAnswersMatchTheRecordedClient) {
  const std::vector<std::string> files = {"pub400-signon.jsonl", "pub400-signon-to-menu.jsonl"};
  for (const std::string& file : files) TARVO_REQUIRE_SHARED_MATERIAL("fixtures/5250/" + file);
  for (const std::string& file : files) {
    std::vector<Step> steps = loadRecording(file);
    Playback p = play(steps, false);
    // Group the recorded client steps that follow each host step.
    std::vector<std::string> recorded;
    // Kept apart from the bytes, because masked steps add to the length alone; a difference
    // between the two shows that content is masked.
    std::vector<size_t> recordedLen;
    for (const Step& st : steps) {
      if (st.fromHost) {
        recorded.emplace_back();
        recordedLen.push_back(0);
      } else if (!recorded.empty()) {
        // Reached only after a first host step, as back() needs an element; earlier client steps
        // are passed over.
        recorded.back() += st.bytes;
        recordedLen.back() += st.length;
      }
    }
    ASSERT_EQ(recorded.size(), p.answers.size()) << file;
    // Negotiation steps only: the screens' answers are the operator's input.
    for (size_t i = 0; i < 3; ++i) {
      // Masked steps have a length too, so this check applies to them as well.
      EXPECT_EQ(p.answers[i].size(), recordedLen[i]) << file << " step " << i;
      // Bytes are compared only if the whole group was recorded with its content. If 12 bytes are
      // known and a masked step adds 5, then 12 differs from 17 and the length check above is the
      // only one.
      if (recorded[i].size() == recordedLen[i]) {
        EXPECT_EQ(Hex(p.answers[i]), Hex(recorded[i])) << file << " step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo
