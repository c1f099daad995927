// Office compound files (OLE2): what one holds, by its directory.
#include "ingest/compound_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::xlsx {
namespace {

// The lowest byte comes first, and at + 3 must lie inside b. Going through unsigned char keeps
// bytes from 0x80 up from spreading their sign into the higher bits.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

bool IsCompoundFile(const XlsxSource& bytes) {
  char magic[kCompoundFileMagic.size()];
  Result<size_t> head = bytes.ReadAt(0, magic, sizeof magic);
  // A source shorter than the magic, or one that fails to read, is simply no compound file.
  return head.ok() && *head == sizeof magic &&
         std::string_view(magic, sizeof magic) == kCompoundFileMagic;
}

CompoundKind ClassifyCompoundFile(const XlsxSource& bytes) {
  constexpr uint32_t kLastSector = 0xFFFFFFFA;  // higher values end a chain
  constexpr size_t kMaxDirectorySectors = 4096;
  constexpr size_t kMaxFatSectors = 1 << 16;
  std::string header(512, '\0');
  Result<size_t> got = bytes.ReadAt(0, header.data(), header.size());
  if (!got.ok() || *got != header.size()) return CompoundKind::kOther;
  const unsigned shift = static_cast<unsigned char>(header[0x1E]) |
                         static_cast<unsigned>(static_cast<unsigned char>(header[0x1F])) << 8;
  // Only 512-byte and 4096-byte sectors go on, which bounds the shifts and buffers below.
  if (shift != 9 && shift != 12) return CompoundKind::kOther;
  const size_t sectorSize = size_t{1} << shift;
  const size_t perSector = sectorSize / 4;
  auto readSector = [&](uint32_t sector, std::string* out) {
    out->assign(sectorSize, '\0');
    // The header takes the place of one sector, so with shift 9 sector 0 starts at byte 512 and
    // sector 3 at 2048. The 64-bit sum keeps high sector numbers from wrapping.
    Result<size_t> n = bytes.ReadAt((uint64_t{sector} + 1) << shift, out->data(), sectorSize);
    return n.ok() && *n == sectorSize;
  };
  // The FAT's sectors: 109 in the header, the rest in the DIFAT chain.
  std::vector<uint32_t> fat;
  for (size_t i = 0; i < 109; ++i) fat.push_back(le32(header, 0x4C + 4 * i));
  std::string sec;
  // The last four bytes of each sector link to the next. Each pass adds 127 entries for 512-byte
  // sectors, so even a chain that loops back ends at the cap.
  for (uint32_t d = le32(header, 0x44); d <= kLastSector && fat.size() < kMaxFatSectors;) {
    if (!readSector(d, &sec)) return CompoundKind::kOther;
    for (size_t i = 0; i + 1 < perSector; ++i) fat.push_back(le32(sec, 4 * i));
    d = le32(sec, sectorSize - 4);
  }
  auto next = [&](uint32_t sector, uint32_t* out) {
    // With 512-byte sectors, sector 300 has its link in FAT sector 2, entry 44, at byte 176.
    size_t at = sector / perSector;
    if (at >= fat.size() || fat[at] > kLastSector) return false;
    std::string f;
    if (!readSector(fat[at], &f)) return false;
    *out = le32(f, 4 * (sector % perSector));
    return true;
  };
  bool legacy = false;
  uint32_t d = le32(header, 0x30);
  for (size_t walked = 0; d <= kLastSector && walked < kMaxDirectorySectors; ++walked) {
    if (!readSector(d, &sec)) return CompoundKind::kOther;
    for (size_t e = 0; e + 128 <= sectorSize; e += 128) {
      size_t len = static_cast<unsigned char>(sec[e + 0x40]) |
                   static_cast<size_t>(static_cast<unsigned char>(sec[e + 0x41])) << 8;
      // The length counts bytes with the closing NUL: "Workbook" has 18, and the loop below takes
      // its eight characters. The cap of 64 keeps the name inside its field.
      if (len < 2 || len > 64 || sec[e + 0x42] != 2) continue;  // streams only
      std::string name;
      for (size_t i = 0; i + 2 < len; i += 2) {
        char16_t c = static_cast<char16_t>(static_cast<unsigned char>(sec[e + i]) |
                                           static_cast<unsigned char>(sec[e + i + 1]) << 8);
        name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      }
      if (name == "EncryptedPackage") return CompoundKind::kEncryptedPackage;
      // Only noted, because an "EncryptedPackage" entry further on must still win.
      if (name == "Workbook" || name == "Book") legacy = true;
    }
    // A chain that ends or cannot be followed keeps what was found so far, whereas an unreadable
    // directory sector gives kOther.
    if (!next(d, &d)) break;
  }
  return legacy ? CompoundKind::kLegacyWorkbook : CompoundKind::kOther;
}

}  // namespace tarvo::xlsx
