// The versions of the state snapshot handed to the page, so that a poll can
// be answered with only what changed since the version it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// A 64-bit FNV-1a hash of text.
uint64_t TextHash(std::string_view text);

// One version: the queue's generation (a count of rebuilds) and change
// count at the time, and a hash of the text of every other member.
struct SnapshotVersion {
  uint64_t id = 0;
  uint64_t queueGen = 0;
  uint64_t changeSeq = 0;
  std::vector<std::pair<std::string, uint64_t>> members;  // in name order
};

// The most recent versions, newest last. Not thread-safe: its owner's lock
// guards it.
class SnapshotVersions {
 public:
  static constexpr size_t kKept = 256;

  // The version of that id, or null when it was never handed out or has
  // been let go.
  const SnapshotVersion* Find(uint64_t id) const;
  // The id of a version with these values: the newest when it has the same,
  // otherwise a new one, the oldest let go beyond kKept.
  uint64_t Register(uint64_t queueGen, uint64_t changeSeq,
                    std::vector<std::pair<std::string, uint64_t>> members);

 private:
  std::deque<SnapshotVersion> kept_;
  uint64_t next_ = 1;
};

}  // namespace tarvo
