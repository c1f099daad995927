// Inflating one ZIP entry into an XML parser, inline or through a ring of
// buffers filled by a second thread.
#include "ingest/inflate_ring.h"

#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tarvo::xlsx {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBigChunk = 256 * 1024;
constexpr size_t kRing = 4;

struct Slot {
  std::unique_ptr<char[]> data{new char[kBigChunk]};
  size_t len = 0;
};

// The slots go round: the inflater fills slot i while fewer than kRing are
// filled, the parser reads them in the same order.
struct Ring {
  Mutex mu;
  CondVar cv;
  // The slots ready for the parser (its current slot included).
  size_t filled GUARDED_BY(mu) = 0;
  // Set once by the inflater: no more slots come, and why.
  bool done GUARDED_BY(mu) = false;
  InflateEnd end GUARDED_BY(mu) = InflateEnd::kDone;
  // Set by the parser: the inflater stops.
  bool stop GUARDED_BY(mu) = false;
  // A slot belongs to the inflater until counted in filled, then to the
  // parser until it gives it back; neither touches the other's.
  Slot slots[kRing];
};

void inflateInto(zip_file_t* f, uint64_t limit, uint64_t* got, Ring* ring) {
  uint64_t& total = *got;
  for (size_t i = 0;; i = (i + 1) % kRing) {
    {
      MutexLock lock(ring->mu);
      while (ring->filled >= kRing && !ring->stop) ring->cv.Wait(ring->mu);
      if (ring->stop) return;
    }
    Slot& slot = ring->slots[i];
    size_t n = 0;
    InflateEnd e = InflateEnd::kDone;
    bool eof = false;
    while (n < kBigChunk) {
      zip_int64_t r = zip_fread(f, slot.data.get() + n, kBigChunk - n);
      if (r < 0) {
        e = InflateEnd::kReadError;
        break;
      }
      if (r == 0) {
        eof = true;
        break;
      }
      n += static_cast<size_t>(r);
      total += static_cast<uint64_t>(r);
      if (total > limit) {
        e = InflateEnd::kTooLarge;
        break;
      }
    }
    MutexLock lock(ring->mu);
    if (e != InflateEnd::kDone) {
      ring->end = e;
      ring->done = true;
      ring->cv.NotifyAll();
      return;
    }
    slot.len = n;
    if (n > 0) ++ring->filled;
    if (eof) ring->done = true;
    ring->cv.NotifyAll();
    if (eof) return;
  }
}

}  // namespace

InflateEnd InflateInline(zip_file_t* f, uint64_t limit, XmlStream* xml, uint64_t* got) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t& total = *got;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.get(), kChunk);
    if (n < 0) return InflateEnd::kReadError;
    if (n == 0) return InflateEnd::kDone;
    total += static_cast<uint64_t>(n);
    if (total > limit) return InflateEnd::kTooLarge;
    if (!xml->Feed(buf.get(), static_cast<size_t>(n))) return InflateEnd::kDone;
  }
}

InflateEnd InflateThreaded(zip_file_t* f, uint64_t limit, XmlStream* xml, uint64_t* got) {
  Ring ring;
  // Thread creation is the one call here that throws; without a thread the
  // part is read inline.
  std::thread inflater;
  try {
    inflater = std::thread([&] { inflateInto(f, limit, got, &ring); });
  } catch (...) {
    return InflateInline(f, limit, xml, got);
  }

  bool xmlFailed = false;
  for (size_t i = 0;; i = (i + 1) % kRing) {
    {
      MutexLock lock(ring.mu);
      while (ring.filled == 0 && !ring.done) ring.cv.Wait(ring.mu);
      if (ring.filled == 0 || ring.end != InflateEnd::kDone) break;
    }
    xmlFailed = !xml->Feed(ring.slots[i].data.get(), ring.slots[i].len);
    MutexLock lock(ring.mu);
    --ring.filled;
    if (xmlFailed) ring.stop = true;
    ring.cv.NotifyAll();
    if (xmlFailed) break;
  }
  inflater.join();
  if (xmlFailed) return InflateEnd::kDone;
  MutexLock lock(ring.mu);
  return ring.end;
}

}  // namespace tarvo::xlsx
