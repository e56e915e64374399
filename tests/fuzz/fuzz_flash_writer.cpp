// The flash image writer's inputs, as `zorsim flash build` and `zorsim run` hand them over:
// any list of names, sizes, start offsets and linear flags. The writer refuses exactly the
// lists that break a rule (count, name, duplicate, offset, space), and every image it writes
// reads back through the reader as written: names in order, sizes, checksums, flags, data,
// linear data in place, and the read handle ending just past the data.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "host/flashfs.h"

namespace {

using namespace zs::flashfs;

// Sectors a file takes: header, data, continuation pages of its sector table.
uint64_t sectorsNeeded(const zs::FlashFile& f) {
  const uint64_t n = f.data.size();
  if (n == 0) return kHeaderSectors;
  const uint64_t span = f.startOffset + n;
  const uint64_t data = (span + kSectorSize - 1) / kSectorSize;
  const uint64_t entries = data - 1 + (span % kSectorSize == 0);  // the trailing entry
  const uint64_t inHeader = 490, perPage = 127;
  const uint64_t pages = entries > inHeader ? (entries - inHeader + perPage - 1) / perPage : 0;
  return kHeaderSectors + data + pages;
}

bool acceptable(const std::vector<zs::FlashFile>& files) {
  if (files.size() > kTableEntries) return false;
  std::set<std::string> names;
  uint64_t sectors = 0;
  for (const zs::FlashFile& f : files) {
    if (f.name.empty() || f.name.size() > kMaxNameLength ||
        f.name.find('\0') != std::string::npos || !names.insert(f.name).second)
      return false;
    if (f.startOffset % 4 != 0 || f.startOffset > kSectorSize - 4) return false;
    if (f.data.size() > kFlashSize) return false;
    sectors += sectorsNeeded(f);
  }
  return sectors <= kSectors - 1;
}

std::vector<zs::FlashFile> filesFrom(FuzzedDataProvider& in) {
  std::vector<zs::FlashFile> files;
  const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, kTableEntries + 2);
  std::size_t total = 0;
  for (unsigned i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    zs::FlashFile f;
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    if ((mode & 1) && !files.empty())
      f.name = files[in.ConsumeIntegralInRange<std::size_t>(0, files.size() - 1)].name;
    else
      f.name = in.ConsumeRandomLengthString(kMaxNameLength + 4);
    f.linear = mode & 0x40;
    f.startOffset = mode & 0x80 ? in.ConsumeIntegralInRange<uint32_t>(0, kSectorSize + 4)
                                : 4 * in.ConsumeIntegralInRange<uint32_t>(0, 63);
    std::size_t n = 0;
    switch ((mode >> 1) & 3) {
      case 0: n = in.ConsumeIntegralInRange<std::size_t>(0, 3 * kSectorSize); break;
      case 1: {  // at a sector end, give or take a byte
        const std::size_t sectors = in.ConsumeIntegralInRange<std::size_t>(1, kSectors);
        const int delta = in.ConsumeIntegralInRange<int>(-1, 1);
        n = sectors * kSectorSize - (f.startOffset % kSectorSize) + delta;
        break;
      }
      default: n = in.ConsumeIntegralInRange<std::size_t>(0, kFlashSize + 16); break;
    }
    if (total > 2 * kFlashSize) n %= kSectorSize;  // enough bytes for one input already
    total += n;
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    f.data.resize(n);
    // Different in every sector, so a sector read out of order shows.
    for (std::size_t k = 0; k < n; ++k)
      f.data[k] = static_cast<uint8_t>(seed + k * 31 + (k >> 8) * 7);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<zs::FlashFile> files = filesFrom(in);
  const bool expected = acceptable(files);
  std::vector<uint8_t> image;
  try {
    image = zs::buildFlashImage(files);
  } catch (const zs::FlashError& e) {
    FUZZ_CHECK(!expected, "refused %zu acceptable files: %s", files.size(), e.what());
    return 0;
  }
  FUZZ_CHECK(expected, "wrote an image of %zu files that break a rule", files.size());
  FUZZ_CHECK(image.size() == kFlashSize, "image of %zu bytes", image.size());

  const zs::FlashReader flash(std::move(image));
  const std::vector<zs::FileInfo> list = flash.list();
  FUZZ_CHECK(list.size() == files.size(), "%zu files read back of %zu", list.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const zs::FlashFile& f = files[i];
    const zs::FileInfo& fi = list[i];
    const uint32_t n = static_cast<uint32_t>(f.data.size());
    FUZZ_CHECK(fi.index == static_cast<int>(i) && fi.name == f.name,
               "file %zu read back as entry %d named '%s'", i, fi.index, fi.name.c_str());
    FUZZ_CHECK(fi.dataSize == n && fi.checkSum == zs::flashChecksum(f.data) &&
                   fi.linear() == f.linear && fi.startAddress % kSectorSize == f.startOffset,
               "header of '%s' says %u bytes, sum %04X, type %04X, start 0x%08X",
               f.name.c_str(), fi.dataSize, fi.checkSum, fi.fileType, fi.startAddress);
    const uint32_t reserved = (f.startOffset + n + kSectorSize - 1) / kSectorSize * kSectorSize;
    FUZZ_CHECK(fi.fileSize == (n ? reserved - f.startOffset : 0),
               "'%s': FileSize %u for %u bytes from offset %u", f.name.c_str(), fi.fileSize, n,
               f.startOffset);
    FUZZ_CHECK(flash.findFile(f.name) == static_cast<int>(i), "'%s' not found", f.name.c_str());

    zs::FlashReader::Handle h = flash.open(fi.index);
    std::vector<uint8_t> back(n + 1);
    FUZZ_CHECK(flash.read(h, back.data(), back.size()) == n, "'%s': short read", f.name.c_str());
    back.resize(n);
    FUZZ_CHECK(back == f.data, "'%s': data differ", f.name.c_str());
    FUZZ_CHECK(h.ptr == fi.startAddress + n, "'%s': handle at 0x%08X after the data, not 0x%08X",
               f.name.c_str(), h.ptr, fi.startAddress + n);
    if (f.linear && n > 0) {
      const uint8_t* at = flash.image().data() + (fi.startAddress - kFlashBase);
      FUZZ_CHECK(std::equal(f.data.begin(), f.data.end(), at),
                 "linear '%s' not in place", f.name.c_str());
    }
  }
  return 0;
}
