// Fuzzes the telnet reader and the 5250 data stream: arbitrary host bytes,
// split at a byte chosen by the input, must never break the screen state.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/key_tags.h"
#include "terminal/tn5250/data_stream.h"
#include "terminal/tn5250/keyboard.h"
#include "terminal/tn5250/telnet.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkState(const tarvo::Tn5250Screen& s) {
  check(s.writePos >= 0 && s.writePos < tarvo::kScreenSize);
  check(s.curPos >= -1 && s.curPos < tarvo::kScreenSize);
  check(s.icPos >= -1 && s.icPos < tarvo::kScreenSize);
  check(s.fields.size() <= static_cast<size_t>(tarvo::kScreenSize));
  for (const auto& f : s.fields) check(f.StartPos >= 0 && f.StartPos < tarvo::kScreenSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the stream is cut in two, so records and
  // sub-negotiations also arrive split.
  size_t cut = size > 0 ? (data[0] * size) / 256 : 0;
  tarvo::TelnetReader reader;
  tarvo::TelnetOptions options;
  tarvo::Tn5250Screen screen;
  std::vector<tarvo::TelnetEvent> events;
  (void)reader.Feed(in.substr(0, cut), &events);
  (void)reader.Feed(in.substr(cut), &events);
  for (const auto& e : events) {
    if (e.kind == tarvo::TelnetEvent::kOption) {
      (void)options.Reply(e.command, e.option);
    } else if (e.kind == tarvo::TelnetEvent::kSubneg) {
      (void)tarvo::SubnegReply(e.bytes, "DSP01");
    } else {
      for (std::string_view rec : tarvo::SplitTelnetRecord(e.bytes)) {
        tarvo::GdsOutcome o = tarvo::processGDSRecord(&screen, rec);
        if (o.reply) check(tarvo::Frame5250Record(*o.reply, o.replyOpcode).ok());
        checkState(screen);
      }
    }
  }
  // The operator's side over whatever screen resulted.
  for (const auto& t :
       tarvo::TokenizeKeys("ab[fldext]1[tab]x[backspace][delete][eraseeof][home]")) {
    if (t.IsTag) {
      tarvo::handleLocalKeyTagLocked(&screen, t.Tag);
    } else {
      tarvo::handleCharLocked(&screen, t.Ch);
    }
    checkState(screen);
  }
  tarvo::ScreenSnapshot snap;
  tarvo::fillSnapshotLocked(screen, &snap);
  check(snap.Raw.size() == static_cast<size_t>(tarvo::kScreenSize));
  (void)tarvo::buildPutGetPayloadLocked(screen, 0xF1);
  screen.pendingReadCmd = 0x42;
  (void)tarvo::buildPutGetPayloadLocked(screen, 0xF1);
  return 0;
}
