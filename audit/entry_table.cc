// Packed audit entries, their text blocks and the string table.
#include "audit/entry_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tarvo {

// When n does not fit, the rest of the last block is left unused. Growing blocks_ moves only the
// owning pointers, not the arrays, so addresses handed out earlier stay good.
char* TextArena::Allocate(size_t n) {
  if (n > capacity_ - used_) {
    // A request above 1 MiB gets a block of exactly its size, so the next non-empty request opens
    // another.
    size_t size = std::max(n, kBlockBytes);
    blocks_.push_back(std::make_unique<char[]>(size));
    used_ = 0;
    capacity_ = size;
    held_ += size;
  }
  // Reached without a block only by a zero-byte request on a fresh arena.
  if (blocks_.empty()) return nullptr;
  char* out = blocks_.back().get() + used_;
  used_ += n;
  return out;
}

uint32_t StringTable::Intern(std::string_view text) {
  // At least half of the slots stay empty, so the probe below ends: 64 slots take 32 strings, and
  // the next call doubles the table even if its text is already known.
  if ((strings_.size() + 1) * 2 > slots_.size()) grow();
  size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>()(text) & mask;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0) {
      char* copy = arena_.Allocate(text.size());
      if (!text.empty()) std::memcpy(copy, text.data(), text.size());
      strings_.emplace_back(copy, text.size());
      // The size after the append is the new id plus one, which keeps zero free for empty slots.
      slots_[i] = static_cast<uint32_t>(strings_.size());
      return slots_[i] - 1;
    }
    if (strings_[slot - 1] == text) return slot - 1;
  }
}

void StringTable::grow() {
  slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
  size_t mask = slots_.size() - 1;
  // The stored texts are distinct, so each needs only a free slot and no comparison; ids do not
  // change.
  for (uint32_t id = 0; id < strings_.size(); ++id) {
    size_t i = std::hash<std::string_view>()(strings_[id]) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = id + 1;
  }
}

uint32_t EntryTable::Add(const AuditEntry& e) {
  // Must follow the order of enum Own, by which own() finds each text.
  const std::string* own[kOwnCount] = {&e.ID,       &e.Timestamp, &e.Key,
                                       &e.MeterKey, &e.Meter,     &e.NewReading};
  Packed p{};
  size_t total = 0;
  // Running ends: lengths 3 and 19 give 3 and 22, so the second text spans bytes 3 to 22.
  for (int f = 0; f < kOwnCount; ++f) {
    total += own[f]->size();
    p.ownEnd[f] = static_cast<uint32_t>(total);
  }
  char* text = text_.Allocate(total);
  for (int f = 0; f < kOwnCount; ++f) {
    std::copy(own[f]->begin(), own[f]->end(), text + (f == 0 ? 0 : p.ownEnd[f - 1]));
  }
  p.text = text;
  // Must follow the order of enum Shared.
  const std::string_view shared[kSharedCount] = {e.MachineName, e.Operator,      e.FileName,
                                                 e.SheetName,   e.Service,       e.Month,
                                                 e.Reason,      e.Status.Text(), e.Message};
  for (int f = 0; f < kSharedCount; ++f) p.shared[f] = strings_.Intern(shared[f]);
  p.createdAt = e.CreatedAt;
  p.excelRow = e.ExcelRow;
  packed_.push_back(p);
  return static_cast<uint32_t>(packed_.size() - 1);
}

void EntryTable::Get(uint32_t i, AuditEntry* out) const {
  const Packed& p = packed_[i];
  out->ID.assign(own(i, kID));
  out->Timestamp.assign(own(i, kTimestamp));
  out->Key.assign(own(i, kKey));
  out->MeterKey.assign(own(i, kMeterKey));
  out->Meter.assign(own(i, kMeter));
  out->NewReading.assign(own(i, kNewReading));
  out->MachineName.assign(shared(i, kMachineName));
  out->Operator.assign(shared(i, kOperator));
  out->FileName.assign(shared(i, kFileName));
  out->SheetName.assign(shared(i, kSheetName));
  out->Service.assign(shared(i, kService));
  out->Month.assign(shared(i, kMonth));
  out->Reason.assign(shared(i, kReason));
  out->Status = RecordedStatus::FromText(shared(i, kStatus));
  out->Message.assign(shared(i, kMessage));
  out->ExcelRow = p.excelRow;
  out->CreatedAt = p.createdAt;
}

AuditEntry EntryTable::Get(uint32_t i) const {
  AuditEntry e;
  Get(i, &e);
  return e;
}

}  // namespace tarvo
