// What the row tests need to know about a cell text, found once per text: a
// long text that many cells share (one shared string in every row) is
// examined once, so reading a sheet costs time in proportion to its size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ingest/cleaning.h"

namespace tarvo {

// Texts of at most this many bytes are examined afresh each time; longer
// ones are remembered by their place in the sheet's store.
inline constexpr size_t kShortCellText = 64;

// The row-marker words, tested on a row's compact text (cells joined, spaces
// removed, lower-cased).
enum RowMarker : uint8_t {
  kMarkerDeviation = 1 << 0,  // "consumptiondeviation" or "seqnome"
  kMarkerInterim = 1 << 1,    // "interimread" or "terimread"
  kMarkerAccount = 1 << 2,    // "accountnumber" or "property/account"
};

// The markers found in a compact text.
uint8_t FindRowMarkers(std::string_view compact);

// The words of a text split at Unicode white space, as far as the row tests
// look at them.
struct TextWords {
  size_t count = 0;              // number of words, capped at 2
  std::string_view last;         // the last word
  bool secondLastIsSeq = false;  // the second-to-last word is a sequence number
};

// What the second cell of a deviation window may be.
struct TailFacts {
  bool meterTail = false;  // "WORD 0123": the meter-tail pattern
  std::string tail, num;   // its groups when it matches
  bool service = false;    // the service pattern
};

// Remembers the facts of long texts. The views handed in must stay valid and
// unchanged while this lives (cell texts of one sheet). Not thread-safe.
class TextFacts {
 public:
  TextFacts();
  ~TextFacts();
  TextFacts(const TextFacts&) = delete;
  TextFacts& operator=(const TextFacts&) = delete;

  // One cell's share of a row's compact text: all of it when short, else its
  // first and last bytes around a byte no marker holds, with the markers
  // found wholly inside it.
  struct CompactPiece {
    std::string text;
    uint8_t markers = 0;
  };
  CompactPiece Compact(std::string_view raw);

  CleanedReading Reading(std::string_view val);
  bool CleanReading(std::string_view val);  // parseCleanReading gives a value
  CleanedReason Reason(std::string_view val);
  bool HeaderWord(std::string_view val);  // isHeaderWord of the lower-cased text
  TextWords Words(std::string_view val);
  TailFacts Tail(std::string_view val);
  bool HasSpace(std::string_view val);

 private:
  struct Entry;
  Entry& entry(std::string_view text);
  struct KeyHash {
    size_t operator()(const std::pair<const char*, size_t>& k) const {
      return std::hash<const void*>()(k.first) ^ (k.second * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<std::pair<const char*, size_t>, std::unique_ptr<Entry>, KeyHash> entries_;
};

}  // namespace tarvo
