/*
 * Runs the file operations against real files and compares the bytes, modes and exact error texts
 * they leave. Most tests share a fixture that gives each one its own temporary folder; they set up
 * a state there, make the call and read the result back through the same library. The full-disk
 * test works on a small file system instead and gathers its findings as text, compared in one go
 * at the end. The crash-dump tests fork, because the limits they change and the aborts they cause
 * must not touch the test process; the children report through their exit status or signal.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "platform/platform.h"
#include "testing/shared_material.h"
#include "testing/small_disk.h"
#include "testing/temp_folder.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // An error comes back as its message in angle brackets, so a test can compare it like contents
  // and a failed comparison shows the cause.
  std::string read(const std::string& path) {
    auto r = ReadFileBytes(path);
    return r.ok() ? *r : "<" + r.message() + ">";
  }
  testing::TempFolder folder_{"files"};
  // Initialised from folder_, which therefore has to be declared first.
  std::string dir = folder_.path();
};

// s with every "from" replaced by "to".
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a "to" that contains "from" is not replaced
  // again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// The umask can only be read by setting another, so it is changed for a moment and put straight
// back.
int currentUmask() {
  mode_t old = ::umask(022);
  ::umask(old);
  return static_cast<int>(old);
}

// Permission bits only. A path that cannot be examined gives -1, which equals no real mode.
int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Each case starts from an emptied folder, prepares it with before, and then makes the same call:
// "new" with mode 0600. The cases differ only in what the call finds there.
TEST_F(FilesTest, ReplaceFileAtomic) {
  std::string path = JoinPath(dir, "tarvo_config.json");
  std::string tmp = path + ".tmp";
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string want;       // error message, empty for success
    std::string wantBytes;  // the file afterwards
    int wantMode;
  };
  std::vector<Case> cases = {
      {"new file", [] {}, "", "new", 0600},
      {"existing file keeps its mode",
       [&] {
         ASSERT_TRUE(ReplaceFileAtomic(path, "old").ok());
         // 0640 is neither the 0600 passed later nor the default 0644, so finding it afterwards
         // shows that the old file's mode was carried over.
         ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
       },
       "", "new", 0640},
      {"stale temporary file",
       [&] {
         ASSERT_TRUE(ReplaceFileAtomic(path, "old").ok());
         // Longer than "new", so bytes left over would show if the stale file were reused. The
         // 0644 expected here is the mode path got from the default in the line above.
         ASSERT_TRUE(ReplaceFileAtomic(tmp, "left by a crash, longer than new").ok());
       },
       "", "new", 0644},
      {"temporary name taken by a folder",
       [&] {
         ASSERT_TRUE(ReplaceFileAtomic(path, "old").ok());
         // unlink does not remove a folder, so the call stops before it creates anything and the
         // old bytes stay.
         fs::create_directories(JoinPath(tmp, "x"));
       },
       "remove " + tmp + ": Is a directory", "old", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.before();
    Status st = ReplaceFileAtomic(path, "new", 0600);
    EXPECT_EQ(st.message(), c.want);
    EXPECT_EQ(st.ok(), c.want.empty());
    EXPECT_EQ(read(path), c.wantBytes);
    // Checked only on success: in the failing case the temporary name is the folder the case made,
    // and it is still there.
    if (c.want.empty()) {
      EXPECT_EQ(modeOf(path), c.wantMode);
      EXPECT_FALSE(FileExists(tmp));
    }
  }
  // Removing the temporary file fails with ENOENT here too, which is passed over, so the error
  // comes from creating it.
  std::string missing = JoinPath(JoinPath(dir, "missing"), "x.json");
  EXPECT_EQ(ReplaceFileAtomic(missing, "x").message(),
            "create " + missing + ".tmp: No such file or directory");
}

TEST_F(FilesTest, ReplaceFileAtomicPieces) {
  std::string path = JoinPath(dir, "entries_PC.jsonl");
  // Longer than the new contents, so that a file overwritten in place would show a leftover tail.
  ASSERT_TRUE(ReplaceFileAtomic(path, "old and longer than the new bytes\n").ok());
  // The empty piece in the middle must not end the replacement; only a false return does.
  std::vector<std::string> pieces = {"{\"a\":1}\n", "", "{\"b\":", "2}\n"};
  size_t next = 0;
  std::vector<std::string> seenOnDisk;
  Status st = ReplaceFileAtomicPieces(path, [&](std::string* piece) {
    seenOnDisk.push_back(read(path));  // the old file stays until the end
    if (next == pieces.size()) return false;
    *piece = pieces[next++];
    return true;
  });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(read(path), "{\"a\":1}\n{\"b\":2}\n");
  // Five looks at the disk: one for each of the four pieces and one for the call that returns
  // false. All come before the rename.
  EXPECT_EQ(seenOnDisk, std::vector<std::string>(5, "old and longer than the new bytes\n"));
  EXPECT_FALSE(FileExists(path + ".tmp"));
  // No pieces at all: an empty file.
  EXPECT_TRUE(ReplaceFileAtomicPieces(path, [](std::string*) { return false; }).ok());
  EXPECT_EQ(read(path), "");
}

TEST_F(FilesTest, AppendReadAndLastByte) {
  std::string path = JoinPath(dir, "log.csv");
  EXPECT_FALSE(LastByte(path).has_value());
  EXPECT_EQ(read(path), "<open " + path + ": No such file or directory>");
  ASSERT_TRUE(AppendFileSynced(path, "a,b\n").ok());
  ASSERT_TRUE(AppendFileSynced(path, "c,").ok());
  EXPECT_EQ(read(path), "a,b\nc,");
  EXPECT_EQ(LastByte(path), ',');
  // Appending nothing succeeds and changes nothing.
  ASSERT_TRUE(AppendFileSynced(path, "").ok());
  EXPECT_EQ(read(path), "a,b\nc,");
  std::string missing = JoinPath(JoinPath(dir, "missing"), "log.csv");
  EXPECT_EQ(AppendFileSynced(missing, "x").message(),
            "open " + missing + ": No such file or directory");
}

TEST_F(FilesTest, NonAsciiNames) {
  std::string folder = JoinPath(dir, "Mittarit Äänekoski €");
  ASSERT_TRUE(CreateDirectories(folder).ok());
  std::string path = JoinPath(folder, "lukemat ö.csv");
  ASSERT_TRUE(AppendFileSynced(path, "1\n").ok());
  ASSERT_TRUE(AppendFileSynced(path, "2\n").ok());
  EXPECT_EQ(read(path), "1\n2\n");
  // Goes through the temporary name as well, so that one is non-ASCII too.
  ASSERT_TRUE(ReplaceFileAtomic(path, "3\n").ok());
  EXPECT_EQ(read(path), "3\n");
  EXPECT_TRUE(FileExists(path));
  EXPECT_TRUE(RemoveFile(path).ok());
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(RemoveFile(path).ok());  // already gone
}

// Reads at offsets: whole, across the end, past the end; a temporary file
// reads back what was appended and has no name left in its folder.
TEST_F(FilesTest, RandomAccessReads) {
  std::string path = JoinPath(dir, "book ä.xlsx");
  ASSERT_TRUE(AppendFileSynced(path, "0123456789").ok());
  auto f = RandomAccessFile::OpenForReading(path);
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ((*f)->Size(), 10u);
  struct Case {
    uint64_t offset;
    size_t len;
    // At offset 8 only 2 of the 5 bytes asked for exist, giving "89". Offsets 10 and 99 lie at and
    // past the end and give zero bytes, not an error.
    std::string want;
  } cases[] = {{0, 10, "0123456789"}, {3, 4, "3456"}, {8, 5, "89"}, {10, 1, ""}, {99, 4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.len, '?');
    Result<size_t> n = (*f)->ReadAt(c.offset, buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.message();
    EXPECT_EQ(buf.substr(0, *n), c.want);
  }
  std::string missing = JoinPath(dir, "missing.xlsx");
  EXPECT_EQ(RandomAccessFile::OpenForReading(missing).message(),
            "open " + missing + ": No such file or directory");

  // Puts the temporary file into the test's own folder, where the count below would find it if it
  // still had a name. The variable matters only while the file is created, so it is unset right
  // after.
  setenv("TMPDIR", dir.c_str(), 1);
  auto tmp = RandomAccessFile::CreateTemporary();
  unsetenv("TMPDIR");
  ASSERT_TRUE(tmp.ok()) << tmp.message();
  ASSERT_TRUE((*tmp)->Append("abc").ok());
  // Goes behind the first three bytes, for 70003 in all.
  ASSERT_TRUE((*tmp)->Append(std::string(70000, 'x')).ok());
  EXPECT_EQ((*tmp)->Size(), 70003u);
  // Seven bytes longer than the file, so the read has to stop at its end.
  std::string back(70010, '?');
  Result<size_t> n = (*tmp)->ReadAt(0, back.data(), back.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(back.substr(0, *n), "abc" + std::string(70000, 'x'));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "only the workbook";
}

TEST_F(FilesTest, ListFolderStatAndRename) {
  std::string folder = JoinPath(dir, "Jaettu Äänekoski");
  ASSERT_TRUE(CreateDirectories(JoinPath(folder, "alikansio ö"), 0750).ok());
  // This looks at the parent, which CreateDirectories made on the way to the subfolder, so missing
  // parents are shown to get the mode as well. The umask is taken off because mkdir applies it.
  EXPECT_EQ(modeOf(folder), 0750 & ~currentUmask());
  ASSERT_TRUE(ReplaceFileAtomic(JoinPath(folder, "entries_PÄÄTE.jsonl"), "12345").ok());
  ASSERT_TRUE(ReplaceFileAtomic(JoinPath(folder, "tyhjä"), "").ok());
  auto listed = ListFolder(folder);
  ASSERT_TRUE(listed.ok()) << listed.message();
  std::vector<std::string> got;
  for (const FileInfo& f : *listed) {
    // A folder's size depends on the file system, so only files show theirs.
    got.push_back(f.Name + (f.IsFolder ? "/" : " " + std::to_string(f.Size)));
  }
  // ListFolder promises no order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"alikansio ö/", "entries_PÄÄTE.jsonl 5", "tyhjä 0"}));

  std::string file = JoinPath(folder, "entries_PÄÄTE.jsonl");
  auto before = StatPath(file);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Size, 5u);
  EXPECT_FALSE(before->IsFolder);
  EXPECT_TRUE(StatPath(folder)->IsFolder);
  EXPECT_FALSE(StatPath(JoinPath(folder, "missing")).has_value());

  std::string aside = file + ".damaged";
  // The cases build on each other: the first moves file to aside, the second then finds aside
  // taken, and the third finds file gone.
  struct Case {
    const char* name;
    std::string from, to, want;
  } cases[] = {
      {"to a free name", file, aside, ""},
      {"onto an existing file", JoinPath(folder, "tyhjä"), aside,
       "rename " + JoinPath(folder, "tyhjä") + ": " + aside + " exists"},
      {"a missing file", file, aside + "2", "rename " + file + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenameFile(c.from, c.to).message(), c.want);
  }
  // The refused rename has left both files as they were.
  EXPECT_EQ(read(aside), "12345");
  EXPECT_EQ(read(JoinPath(folder, "tyhjä")), "");
  EXPECT_EQ(ListFolder(JoinPath(dir, "missing")).message(),
            "open folder " + JoinPath(dir, "missing") + ": No such file or directory");
  // aside is a plain file. The recursion meets it as the parent of "x" and stops there, so the
  // message names aside and not the path asked for.
  EXPECT_EQ(CreateDirectories(JoinPath(aside, "x")).message(),
            "create folder " + aside + ": Not a directory");
}

TEST_F(FilesTest, CreateFileExclusiveTakesANameOnce) {
  std::string path = JoinPath(dir, "claim");
  auto first = CreateFileExclusive(path, "PC-A");
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(*first);
  auto second = CreateFileExclusive(path, "PC-B");
  ASSERT_TRUE(second.ok()) << second.message();
  // A taken name is a successful result holding false, not an error; the bytes of the first caller
  // stay.
  EXPECT_FALSE(*second);
  EXPECT_EQ(read(path), "PC-A");

  // A folder under the name counts as taken; a missing folder is an error.
  fs::create_directories(JoinPath(dir, "taken"));
  auto folder = CreateFileExclusive(JoinPath(dir, "taken"), "x");
  ASSERT_TRUE(folder.ok()) << folder.message();
  EXPECT_FALSE(*folder);
  auto missing = CreateFileExclusive(JoinPath(dir, "none/claim"), "x");
  // Without its parent folder the name is not taken, it just cannot be made, so this is an error
  // and not false.
  EXPECT_FALSE(missing.ok());

  // Many threads racing for each of several names: one each wins, and the
  // file holds the winner's bytes whole.
  for (int round = 0; round < 20; ++round) {
    std::string name = JoinPath(dir, "race" + std::to_string(round));
    std::atomic<int> wins{0};
    // Only a winner writes this. The lock matters if exclusivity ever breaks: two winners would
    // then be counted as a test failure and not race on the string.
    std::string winner;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // One letter per thread, so bytes mixed from two threads would be seen.
        std::string body(4096, static_cast<char>('a' + t));
        auto r = CreateFileExclusive(name, body);
        if (r.ok() && *r) {
          ++wins;
          std::lock_guard<std::mutex> lock(mu);
          winner = body;
        }
      });
    }
    // A loser can return while the winner is still writing, so the file is compared only after all
    // threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << name;
    EXPECT_EQ(read(name), winner) << name;
  }
}

TEST_F(FilesTest, ModifiedMsIsTheFileTime) {
  std::string path = JoinPath(dir, "f");
  ASSERT_TRUE(ReplaceFileAtomic(path, "x").ok());
  // A quarter of a second past a full second, so a time cut to whole seconds would fail:
  // 1798761600 * 1000 + 250 is the value expected below.
  struct timespec times[2] = {{1798761600, 250000000}, {1798761600, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto info = StatPath(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ModifiedMs, 1798761600250);
  auto list = ListFolder(dir);
  ASSERT_TRUE(list.ok());
  // The replacement's temporary file is gone, so the folder holds just the one entry.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ModifiedMs, 1798761600250);
}

TEST_F(FilesTest, ReadFilePieces) {
  std::string path = JoinPath(dir, "lukemat ö.jsonl");
  ASSERT_TRUE(ReplaceFileAtomic(path, "abcdefghij").ok());
  struct Case {
    const char* name;
    size_t maxPiece;
    // taken is at least 1 when it is compared, so -1 never matches and the reading goes on to the
    // end.
    int stopAfter;  // pieces taken before piece returns false; -1 for all
    std::string want;
  } cases[] = {
      {"pieces of 4", 4, -1, "abcd|efgh|ij|"},
      {"one piece", 1 << 16, -1, "abcdefghij|"},
      {"stopped after the second", 3, 2, "abc|def|"},
      {"a piece size of zero reads bytes", 0, 3, "a|b|c|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    int taken = 0;
    Status st = ReadFilePieces(path, c.maxPiece, [&](std::string_view p) {
      got += std::string(p) + "|";
      // Returning false still keeps the piece just seen: with pieces of 3 and a stop after 2,
      // "def" is in the result and "ghi" is never handed over.
      return ++taken != c.stopAfter;
    });
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, c.want);
  }
  std::string missing = JoinPath(dir, "missing.jsonl");
  EXPECT_EQ(ReadFilePieces(missing, 4, [](std::string_view) { return true; }).message(),
            "open " + missing + ": No such file or directory");
  // A folder can be opened for reading; it is the read that fails, so this reaches the read error
  // and not the open error.
  EXPECT_EQ(ReadFilePieces(dir, 4, [](std::string_view) { return true; }).message(),
            "read " + dir + ": Is a directory");
}

// A full disk, for real: a tmpfs of a few pages, filled before the write.
TEST(FullDiskTest, FailedWritesLeaveFilesAsTheyWere) {
  std::string why;
  auto got = testing::RunOnSmallDisk(
      64 << 10,
      [](const std::string& dir) {
        std::string log = JoinPath(dir, "log.csv");
        std::string cfg = JoinPath(dir, "tarvo_config.json");
        std::string out;
        // The folder's path is replaced by DIR, so the expected text does not depend on where the
        // disk is mounted.
        auto note = [&](const std::string& s) { out += replaceAll(s, dir, "DIR") + "\n"; };
        // The early returns give a text that cannot equal the expected one, so a setup that fails
        // shows up with its step named.
        if (!AppendFileSynced(log, std::string(100, 'a')).ok()) return std::string("no log");
        if (!ReplaceFileAtomic(cfg, "{\"old\":1}").ok()) return std::string("no settings");
        if (!testing::FillDisk(dir)) return std::string("disk never full");
        // More than the slack at the end of the log's last page.
        note(AppendFileSynced(log, std::string(8000, 'b')).message());
        // 100 is the length before the failed append: whatever part of the 8000 bytes got in has
        // been cut off again.
        note(std::to_string(ReadFileBytes(log)->size()));
        // The bytes go to the temporary file, but the error names the file being replaced.
        note(ReplaceFileAtomic(cfg, std::string(5000, 'c')).message());
        note(*ReadFileBytes(cfg));
        note(FileExists(cfg + ".tmp") ? "temporary file left" : "no temporary file");
        int given = 0;
        note(ReplaceFileAtomicPieces(cfg, [&](std::string* piece) {
               piece->assign(3000, 'd');
               // Would give three pieces, 9000 bytes in all, but the disk is full and the write
               // fails before they are through.
               return ++given <= 3;
             }).message());
        note(*ReadFileBytes(cfg));
        note(FileExists(cfg + ".tmp") ? "temporary file left" : "no temporary file");
        // With room again, both work.
        (void)RemoveFile(JoinPath(dir, "filler"));
        note(AppendFileSynced(log, "b").ok() ? "appended" : "append failed");
        note(ReplaceFileAtomic(cfg, "{\"new\":1}").ok() ? "replaced" : "replace failed");
        note(*ReadFileBytes(cfg));
        return out;
      },
      &why);
  if (!got) TARVO_SKIP_OR_FAIL_UNDER_CI("no small disk on this machine: " + why);
  EXPECT_EQ(*got,
            "write DIR/log.csv: No space left on device\n"
            "100\n"
            "write DIR/tarvo_config.json: No space left on device\n"
            "{\"old\":1}\n"
            "no temporary file\n"
            "write DIR/tarvo_config.json: No space left on device\n"
            "{\"old\":1}\n"
            "no temporary file\n"
            "appended\n"
            "replaced\n"
            "{\"new\":1}\n");
}

// Runs fn in a child in dir that then aborts; true when the child dumped core.
bool abortDumpsCore(const std::string& dir, const std::function<void()>& fn) {
  // The child leaves through _exit or abort and so never returns into the test runner.
  pid_t pid = fork();
  if (pid == 0) {
    // Where the system writes core files to the working folder, this makes a dump land in dir,
    // where the caller can look for it.
    if (chdir(dir.c_str()) != 0) _exit(2);
    fn();
    // A handler installed in the parent is inherited through fork; the default action is restored
    // so that the abort ends the child by signal.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WCOREDUMP has a meaning only for a child that was ended by a signal, so that is asked first.
  return WIFSIGNALED(status) && WCOREDUMP(status);
}

TEST_F(FilesTest, CrashLeavesNoCoreFile) {
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  std::string control = JoinPath(dir, "control");
  std::string disabled = JoinPath(dir, "disabled");
  fs::create_directories(control);
  fs::create_directories(disabled);
  // The control crashes the same way without DisableCrashDumps. If even it leaves no dump, the
  // machine writes none, and the missing dump of the other child proves nothing.
  bool controlDumped = abortDumpsCore(control, [&] { setrlimit(RLIMIT_CORE, &unlimited); });
  bool dumped = abortDumpsCore(disabled, [&] {
    // Raised first, so that a missing dump is due to DisableCrashDumps and not to a low limit the
    // child inherited.
    setrlimit(RLIMIT_CORE, &unlimited);
    if (!DisableCrashDumps().ok()) _exit(3);
  });
  EXPECT_FALSE(dumped);
  EXPECT_TRUE(fs::is_empty(disabled));
  if (!controlDumped) {
    TARVO_SKIP_OR_FAIL_UNDER_CI(std::string("this machine writes no core files even when allowed"));
  }
}

TEST(CrashDumpsTest, LimitsAfterDisabling) {
  // Done in a child because a process without privileges cannot raise a hard limit again once it
  // is lowered. Each step has its own exit code, so the status compared at the end tells which one
  // failed.
  pid_t pid = fork();
  if (pid == 0) {
    if (!DisableCrashDumps().ok()) _exit(1);
    struct rlimit lim;
    // The hard limit has to be 0 as well; with only the soft one lowered, the process could raise
    // it again.
    if (getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0 || lim.rlim_max != 0) _exit(2);
#ifdef __linux__
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(3);
#endif
    // The executable's folder is still found.
    if (!ExecutableDir()) _exit(4);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Asserted first, because an exit status can be read only from a child that exited by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvo::platform
