// An open-addressing index from text to a record pointer. Keys are views
// into the records themselves, which must outlive the index; nothing is ever
// removed. One probe sequence per lookup keeps a million-entry load cheap.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

template <typename T>
class StringIndex {
 public:
  // Makes room for n keys without growing.
  void Reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  const T* Find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    size_t h = std::hash<std::string_view>()(key);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.value) return nullptr;
      if (s.hash == h && s.key == key) return s.value;
    }
  }

  // Adds the key when it is absent; false (the old value kept) when present.
  bool Insert(std::string_view key, const T* value) { return put(key, value, false); }
  // Points the key at value, adding it when absent.
  void Assign(std::string_view key, const T* value) { put(key, value, true); }

  size_t size() const { return size_; }

  // Calls f(key, value) for every key, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& s : slots_) {
      if (s.value) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    std::string_view key;
    const T* value = nullptr;  // null marks an empty slot
    size_t hash = 0;
  };

  size_t mask() const { return slots_.size() - 1; }

  bool put(std::string_view key, const T* value, bool replace) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    size_t h = std::hash<std::string_view>()(key);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.value) {
        s = Slot{key, value, h};
        ++size_;
        return true;
      }
      if (s.hash == h && s.key == key) {
        if (replace) s = Slot{key, value, h};
        return false;
      }
    }
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& s : old) {
      if (!s.value) continue;
      for (size_t i = s.hash & mask();; i = (i + 1) & mask()) {
        if (!slots_[i].value) {
          slots_[i] = s;
          break;
        }
      }
    }
  }

  std::vector<Slot> slots_;  // size is zero or a power of two
  size_t size_ = 0;
};

}  // namespace tarvo
