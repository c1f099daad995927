// Audit entries packed for a long trail: the texts that repeat from entry to
// entry (machine, operator, file, sheet, service, month, reason, status and
// message) are kept once in a string table, the others of an entry side by
// side in large blocks of text, with no string object per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "audit/audit_record.h"

namespace tarvo {

// Text copied into large blocks; a view stays valid for the arena's life.
class TextArena {
 public:
  // Room for n bytes, never moved; n may be zero.
  char* Allocate(size_t n);
  size_t BytesHeld() const { return held_; }

 private:
  static constexpr size_t kBlockBytes = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;      // of the last block
  size_t capacity_ = 0;  // of the last block
  size_t held_ = 0;
};

// Each distinct text stored once, under a number given in order of first
// sight.
class StringTable {
 public:
  uint32_t Intern(std::string_view text);
  std::string_view Get(uint32_t id) const { return strings_[id]; }
  size_t size() const { return strings_.size(); }

 private:
  void grow();

  TextArena arena_;
  std::vector<std::string_view> strings_;
  std::vector<uint32_t> slots_;  // id + 1, zero when empty; size a power of two
};

// The entries in the order they were added, addressed by that number. Not
// thread-safe; the audit store guards it with its lock.
class EntryTable {
 public:
  // Stores a copy of the entry and returns its number.
  uint32_t Add(const AuditEntry& entry);
  size_t size() const { return packed_.size(); }

  // The whole entry again, field for field as it was added; the strings of
  // *out are reused.
  void Get(uint32_t i, AuditEntry* out) const;
  AuditEntry Get(uint32_t i) const;

  std::string_view ID(uint32_t i) const { return own(i, kID); }
  std::string_view Timestamp(uint32_t i) const { return own(i, kTimestamp); }
  std::string_view Key(uint32_t i) const { return own(i, kKey); }
  std::string_view MeterKey(uint32_t i) const { return own(i, kMeterKey); }
  std::string_view Meter(uint32_t i) const { return own(i, kMeter); }
  std::string_view FileName(uint32_t i) const { return shared(i, kFileName); }
  std::string_view MachineName(uint32_t i) const { return shared(i, kMachineName); }
  std::string_view Operator(uint32_t i) const { return shared(i, kOperator); }
  std::string_view Status(uint32_t i) const { return shared(i, kStatus); }
  int64_t CreatedAt(uint32_t i) const { return packed_[i].createdAt; }

 private:
  // Texts of the entry's own, stored one after another from `text`.
  enum Own { kID, kTimestamp, kKey, kMeterKey, kMeter, kNewReading, kOwnCount };
  // Texts interned in the string table.
  enum Shared {
    kMachineName,
    kOperator,
    kFileName,
    kSheetName,
    kService,
    kMonth,
    kReason,
    kStatus,
    kMessage,
    kSharedCount
  };
  struct Packed {
    int64_t createdAt;
    const char* text;
    uint32_t ownEnd[kOwnCount];  // end offsets from text
    uint32_t shared[kSharedCount];
    int32_t excelRow;
  };

  std::string_view own(uint32_t i, Own f) const {
    const Packed& p = packed_[i];
    uint32_t begin = f == 0 ? 0 : p.ownEnd[f - 1];
    return std::string_view(p.text + begin, p.ownEnd[f] - begin);
  }
  std::string_view shared(uint32_t i, Shared f) const { return strings_.Get(packed_[i].shared[f]); }

  std::deque<Packed> packed_;
  TextArena text_;
  StringTable strings_;
};

}  // namespace tarvo
