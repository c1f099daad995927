// An open-addressing index from text to a record number. The index holds no
// text of its own: KeyOf gives the key of a record number, so the records
// must outlive the index and keep their keys. Nothing is ever removed; eight
// bytes a slot, one probe sequence per lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// KeyOf: a copyable callable, std::string_view(uint32_t record).
template <typename KeyOf>
class StringIndex {
 public:
  explicit StringIndex(KeyOf keyOf) : keyOf_(std::move(keyOf)) {}

  // Makes room for n keys without growing.
  void Reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  std::optional<uint32_t> Find(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    uint32_t h = hashOf(key);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.recordPlusOne == 0) return std::nullopt;
      if (s.hash == h && keyOf_(s.recordPlusOne - 1) == key) return s.recordPlusOne - 1;
    }
  }

  // Adds the record under its key when the key is absent; false (the old
  // record kept) when present.
  bool Insert(uint32_t record) { return put(record, false); }
  // Points the record's key at the record, adding the key when absent.
  void Assign(uint32_t record) { put(record, true); }

  size_t size() const { return size_; }

  // Calls f(record) for every key's record, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& s : slots_) {
      if (s.recordPlusOne != 0) f(s.recordPlusOne - 1);
    }
  }

 private:
  struct Slot {
    uint32_t recordPlusOne = 0;  // zero marks an empty slot
    uint32_t hash = 0;
  };

  static uint32_t hashOf(std::string_view key) {
    size_t h = std::hash<std::string_view>()(key);
    return static_cast<uint32_t>(h ^ (static_cast<uint64_t>(h) >> 32));
  }
  size_t mask() const { return slots_.size() - 1; }

  bool put(uint32_t record, bool replace) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::string_view key = keyOf_(record);
    uint32_t h = hashOf(key);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.recordPlusOne == 0) {
        s = Slot{record + 1, h};
        ++size_;
        return true;
      }
      if (s.hash == h && keyOf_(s.recordPlusOne - 1) == key) {
        if (replace) s.recordPlusOne = record + 1;
        return false;
      }
    }
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& s : old) {
      if (s.recordPlusOne == 0) continue;
      for (size_t i = s.hash & mask();; i = (i + 1) & mask()) {
        if (slots_[i].recordPlusOne == 0) {
          slots_[i] = s;
          break;
        }
      }
    }
  }

  KeyOf keyOf_;
  std::vector<Slot> slots_;  // size is zero or a power of two
  size_t size_ = 0;
};

}  // namespace tarvo
