// The thin layer over operating-system facilities. Every #ifdef _WIN32 of the
// project lives under platform/; the POSIX side runs on the build machines,
// the Win32 side is the deployment target.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tarvo::platform {

// Folder of the running executable; nullopt when it cannot be found.
std::optional<std::string> ExecutableDir();
// Tests point the executable folder elsewhere; nullopt restores the real one.
void SetExecutableDirForTesting(std::optional<std::string> dir);

// The working folder, as a full path; nullopt when it cannot be read.
std::optional<std::string> WorkingDir();
// The per-user folder for this program's files: %LOCALAPPDATA%\Tarvo on
// Windows; on POSIX the working folder. nullopt when it cannot be found.
std::optional<std::string> PerUserDataDir();
// True when a file can be created in the folder (a probe file, removed
// again).
bool FolderTakesFiles(const std::string& dir);

// Where this install keeps its settings and audit trail when nothing else
// decides, the same wherever the program is started from: the executable's
// folder when it takes files, else the per-user folder (created when
// missing), else ".".
std::string DefaultDataDir();
// Every existing folder a start could have kept its files in, each once:
// the executable's folder, the working folder, the per-user folder.
std::vector<std::string> DataDirCandidates();

// The data folder of this process: the one set at start, else
// DefaultDataDir(). Safe from any thread.
std::string DataDir();
void SetDataDir(std::optional<std::string> dir);
// A data file's full path in DataDir().
std::string DataFilePath(std::string_view name);

// Keeps a crash from leaving the process's memory on disk, where the host
// password and the sync key would be readable: on POSIX no core file
// (RLIMIT_CORE 0, and on Linux not dumpable, which also stops core
// handlers that ignore the limit); on Windows no error-reporting dump of the
// heap and no fault dialog. Call first at start.
Status DisableCrashDumps();

// The computer's host name, as the system reports it.
std::optional<std::string> HostName();
// An environment variable's value; nullopt when unset.
std::optional<std::string> GetEnv(const char* name);
// The program's arguments after its own name, as UTF-8. On Windows they are
// read from the UTF-16 command line, since argv holds them in the local code
// page, which cannot name every file.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Starts a program without waiting for it; it keeps running on its own.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);
// First executable of that name on PATH.
std::optional<std::string> FindOnPath(std::string_view name);

// Browsers that can open the console as an application window, in order of
// preference, as executable paths that exist on this machine.
std::vector<std::string> BrowserCandidates();
// The system's own URL opener: program and arguments.
std::pair<std::string, std::vector<std::string>> DefaultUrlOpener(const std::string& url);

// Socket options for the console's listening socket: the address may be
// reused after a restart, but never shared with another live listener.
void SetListenSocketOptions(std::uintptr_t socket);

// Routes interrupt and terminate requests to WaitForTerminationSignal. Call
// before any other thread starts.
void InstallTerminationHandlers();

// Large blocks (a state reply's text) go back to the system when freed,
// instead of staying in the heap of whichever server thread used them.
void ReturnLargeBlocksToSystem();
// Waits for an interrupt or terminate request until deadline: true when one
// arrived (on Windows: has arrived, now or before), false at the deadline.
bool WaitForTerminationSignal(std::chrono::steady_clock::time_point deadline);

// The operating system's per-user data protection (DPAPI on Windows; on POSIX
// AES-256-GCM under a key kept in a 0600 file of the user's config folder).
// Output of ProtectData is binary; UnprotectData fails on anything it did not
// produce for this user.
Result<std::string> ProtectData(std::string_view plain);
Result<std::string> UnprotectData(std::string_view blob);
// True when blob has the form of ProtectData's output, whether or not this
// user can unprotect it (a profile moved to another account cannot).
bool LooksProtected(std::string_view blob);

// Shows a fatal error to the operator of a windowed program: a message box
// on Windows, unless TARVO_NO_DIALOGS is set (tests); nothing on POSIX,
// where standard error is seen.
void ShowFatalError(const std::string& message);

// True while the Escape key is held down (never on POSIX).
bool EscKeyDown();

}  // namespace tarvo::platform
