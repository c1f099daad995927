// EHLLAPIDriver: a PCOMM session reached through the emulator's EHLLAPI
// library (PCSHLL32.dll or EHLAPI32.dll) and its "hllapi" entry point.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "platform/dynlib.h"
#include "terminal/driver.h"

namespace tarvo {

// EHLLAPI function numbers.
inline constexpr int32_t kHllConnect = 1;
inline constexpr int32_t kHllDisconnect = 2;
inline constexpr int32_t kHllSendKey = 3;
inline constexpr int32_t kHllWait = 4;
inline constexpr int32_t kHllQueryCursor = 7;
inline constexpr int32_t kHllCopyPS = 8;
inline constexpr int32_t kHllSetSessionParams = 9;
inline constexpr int32_t kHllFindFieldPos = 31;
inline constexpr int32_t kHllFindFieldLen = 32;
inline constexpr int32_t kHllSetCursor = 40;

// The entry point: function number, data, length, return code or position;
// the library updates length and return code in place.
using HllapiFn = int32_t(TARVO_STDCALL*)(int32_t*, char*, int32_t*, int32_t*);

// The key-tag language turned into EHLLAPI mnemonics ("[enter]" is "@E", a
// plain "@" is "@@"); an unknown tag is copied lower-cased.
std::string TranslateToEHLLAPI(std::string_view keys);

// The libraries tried in order: the bare names (system search order), then
// each installation folder that holds them.
std::vector<std::string> findEHLLAPICandidates();

struct EHLLAPIOptions {
  // Empty: findEHLLAPICandidates().
  std::vector<std::string> candidates;
  // Empty: escKeyDown.
  std::function<bool()> escDown;
  Clock* clock = &Clock::Real();
};

// Thread-safe: every call into the library is made with mu held. Lock order:
// the application state's mutex before mu.
class EHLLAPIDriver final : public TerminalDriver {
 public:
  explicit EHLLAPIDriver(EHLLAPIOptions options = {});
  ~EHLLAPIDriver() override;

  bool CanReadScreen() override { return true; }
  Status Close() override;
  Status Connect(const std::string& session) override;
  std::string Name() override;
  Status ReadScreen(ScreenSnapshot* out) override;
  Status SendKeys(const std::string& keys) override;
  Status SetCursor(int row, int col) override;
  // Polls function 4 every 45 ms until it answers 0 (ready) or 5 (input
  // inhibited by an error the host posted: the host has answered); mu is
  // released between polls. A time-out of 0 or less means a single poll.
  Status WaitReady(int timeoutMs) override;
  // Function 4 reports the keyboard itself, so this is the same poll; a
  // time-out below 1 means 6000 ms.
  Status WaitUnlocked(int timeoutMs) override {
    return WaitReady(timeoutMs < 1 ? 6000 : timeoutMs);
  }

 private:
  struct loaded {
    platform::DynLibHandle module = nullptr;
    HllapiFn entry = nullptr;
  };
  static Result<loaded> loadDLL(const std::string& path);
  // Returns (length out, return code).
  std::pair<int32_t, int32_t> callHLLLocked(int32_t function, std::string_view data, int32_t length,
                                            int32_t position, char* buffer = nullptr) REQUIRES(mu);
  std::vector<ScreenField> queryUnprotectedFieldsLocked() REQUIRES(mu);
  std::string nameLocked() REQUIRES(mu);

  const EHLLAPIOptions options_;

  Mutex mu;
  platform::DynLibHandle handle GUARDED_BY(mu) = nullptr;
  HllapiFn hllProc GUARDED_BY(mu) = nullptr;
  std::string dllPath GUARDED_BY(mu);
  std::string session GUARDED_BY(mu);
};

}  // namespace tarvo
