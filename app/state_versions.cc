// The versions of the state snapshot handed to the page.
#include "app/state_versions.h"

namespace tarvo {

uint64_t TextHash(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

const SnapshotVersion* SnapshotVersions::Find(uint64_t id) const {
  if (kept_.empty() || id < kept_.front().id || id > kept_.back().id) return nullptr;
  // Ids are handed out in order without gaps among the kept ones.
  return &kept_[static_cast<size_t>(id - kept_.front().id)];
}

uint64_t SnapshotVersions::Register(uint64_t queueGen, uint64_t changeSeq,
                                    std::vector<std::pair<std::string, uint64_t>> members) {
  if (!kept_.empty()) {
    const SnapshotVersion& last = kept_.back();
    if (last.queueGen == queueGen && last.changeSeq == changeSeq && last.members == members) {
      return last.id;
    }
  }
  kept_.push_back(SnapshotVersion{next_++, queueGen, changeSeq, std::move(members)});
  if (kept_.size() > kKept) kept_.pop_front();
  return kept_.back().id;
}

}  // namespace tarvo
