// The flash image writer against the reader that follows the program's file reader rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/flashfs.h"

namespace zs {
namespace {

using namespace flashfs;

// Bytes that differ from sector to sector, so a misplaced or repeated sector shows.
std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low byte of such a generator repeats every 256 steps, which
    // is one sector: sectors swapped by mistake would then look alike.
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

FlashFile file(const std::string& name, std::size_t size, bool linear = false, uint32_t offset = 0) {
  FlashFile f;
  f.name = name;
  // Size and offset seed the bytes, so the same arguments give the same data again and a test can
  // rebuild its expected bytes. Two files of equal size and offset hold equal bytes.
  f.data = pattern(size, static_cast<uint32_t>(size) + offset);
  f.linear = linear;
  f.startOffset = offset;
  return f;
}

// Takes a flash address, not an index into the image, and does not check its range.
uint32_t word(const std::vector<uint8_t>& img, uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, &img[addr - kFlashBase], 4);
  return v;
}
uint16_t half(const std::vector<uint8_t>& img, uint32_t addr) {
  return static_cast<uint16_t>(img[addr - kFlashBase] | (img[addr - kFlashBase + 1] << 8));
}

struct RoundTrip {
  const char* what;
  std::size_t size;
  uint32_t offset;
};

// Makes gtest print a case by its name instead of as raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.what; }

class FlashRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Each case lies between two other files, so reading past its own sectors would show.
TEST_P(FlashRoundTrip, ReadsBackByteExact) {
  const RoundTrip c = GetParam();
  for (bool linear : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (linear ? " linear" : " not linear"));
    const std::vector<FlashFile> files = {file("before", 300), file("subject", c.size, linear, c.offset),
                                          file("after", 700)};
    FlashReader r(buildFlashImage(files));
    for (int i = 0; i < 3; ++i) {
      const FileInfo fi = r.info(i);
      EXPECT_EQ(fi.name, files[i].name);
      EXPECT_EQ(fi.dataSize, files[i].data.size());
      EXPECT_EQ(fi.checkSum, flashChecksum(files[i].data));
      EXPECT_EQ(fi.linear(), files[i].linear);
      EXPECT_EQ(r.readAll(i), files[i].data);
    }
    const FileInfo fi = r.info(1);
    EXPECT_EQ(fi.startAddress % kSectorSize, c.offset);
    // FileSize: the room from the start to the end of the last data sector.
    const std::size_t span = c.offset + c.size;
    // For 1000 bytes from offset 0xF0 (240), the span of 1240 rounds up to 1280, and less 240 that
    // gives 1040. An empty file has no data sector and reports 0.
    EXPECT_EQ(fi.fileSize, c.size ? (span + 255) / 256 * 256 - c.offset : 0u);
    // A handle at the end stays there.
    FlashReader::Handle h = r.open(1);
    // Ten spare bytes filled with 0xAA show that a read asking for more than the file holds stops
    // at its end and leaves the rest of the buffer alone.
    std::vector<uint8_t> buf(c.size + 10, 0xAA);
    EXPECT_EQ(r.read(h, buf.data(), buf.size()), c.size);
    EXPECT_EQ(h.pos, c.size);
    EXPECT_EQ(buf[c.size], 0xAA);
    EXPECT_EQ(r.read(h, buf.data(), 1), 0u);
    EXPECT_NO_THROW(r.byte(h.ptr));  // the last step leaves the handle inside the flash
    if (linear) {
      // Contiguous from a word-aligned start.
      EXPECT_EQ(fi.startAddress % 4, 0u);
      const uint32_t o = fi.startAddress - kFlashBase;
      EXPECT_TRUE(std::equal(files[1].data.begin(), files[1].data.end(), r.image().begin() + o));
    }
  }
}

// 490 data entries fit in the header; the first sector is not listed. Sizes at the sector and
// table boundaries, where the reader's step after a sector's last byte reads one entry more.
INSTANTIATE_TEST_SUITE_P(
    FlashSizes, FlashRoundTrip,
    ::testing::Values(RoundTrip{"empty", 0, 0}, RoundTrip{"one byte", 1, 0},
                      RoundTrip{"one sector less one", 255, 0}, RoundTrip{"one sector", 256, 0},
                      RoundTrip{"one sector and one", 257, 0},
                      RoundTrip{"past the header's first page", 111 * 256, 0},
                      RoundTrip{"header table full, ends on a sector", 491 * 256, 0},
                      RoundTrip{"one continuation entry", 491 * 256 + 1, 0},
                      RoundTrip{"several continuation pages", 200000, 0},
                      RoundTrip{"start at 0xF0", 1000, 0xF0}, RoundTrip{"start at 252", 5, 252},
                      RoundTrip{"start offset, ends on a sector", 256 * 3 - 0xF0, 0xF0},
                      RoundTrip{"start offset, long", 150000, 0x40}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) {
      // gtest accepts letters, digits and underscores in these names, so "start at 0xF0" becomes
      // start_at_0xF0.
      std::string s = i.param.what;
      for (char& ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST(FlashLayout, FileTableHoldsHeaderAddressesAndErasedFreeSlots) {
  const std::vector<uint8_t> img = buildFlashImage({file("a", 10), file("b", 5000), file("c", 0)});
  ASSERT_EQ(img.size(), kFlashSize);
  for (unsigned i = 0; i < kTableEntries; ++i) {
    const uint32_t e = word(img, kTableAddress + 4 * i);
    if (i < 3) {
      EXPECT_EQ(e % kSectorSize, 0u) << i;
      EXPECT_GE(e, kFlashBase);
      EXPECT_LT(e, kTableAddress);
    } else {
      EXPECT_EQ(e, kFree) << i;
    }
  }
  // The words after the table stay erased too.
  EXPECT_EQ(word(img, kTableAddress + 4 * kTableEntries), kFree);
  FlashReader r(img);
  EXPECT_EQ(r.iteratorNext(-1), 0);
  EXPECT_EQ(r.iteratorNext(2), -2);
  // 62 is the last index of the 63 entries; a search that went on would read the words behind the
  // table.
  EXPECT_EQ(r.iteratorNext(62), -2);
}

TEST(FlashLayout, NamesAreZeroTerminatedAndFoundOnlyWhole) {
  const std::string longest(kMaxNameLength, 'n');
  FlashReader r(buildFlashImage({file("data.txt", 3), file(longest, 3), file("data", 3)}));
  EXPECT_EQ(r.findFile("data.txt"), 0);
  EXPECT_EQ(r.findFile(longest), 1);
  // "data" is a prefix of the earlier "data.txt", so a comparison that stopped at the shorter
  // length would return 0 here.
  EXPECT_EQ(r.findFile("data"), 2);
  EXPECT_EQ(r.findFile("data.tx"), -3);
  EXPECT_EQ(r.findFile("data.txt2"), -3);
  const uint32_t h = r.info(1).headerAddress;
  // The longest name takes 19 bytes of a 20-byte field, which leaves the last byte for the
  // terminator.
  EXPECT_EQ(r.byte(h + kMaxNameLength), 0);
}

TEST(FlashLayout, LongFileTableRunsThroughHeaderPagesThenContinuationPages) {
  // 1 + 490 + 127 + 5 data sectors: the header's own links, then two continuation pages.
  const std::size_t size = (1 + 490 + 127 + 5) * 256;
  const std::vector<uint8_t> img = buildFlashImage({file("long", size)});
  const uint32_t h = word(img, kTableAddress);
  const uint32_t hs = (h - kFlashBase) / kSectorSize;
  // The last two bytes of each 256-byte header page are a link to the next sector, so 254, 510 and
  // 766 step through the header's four sectors.
  EXPECT_EQ(half(img, h + 254), hs + 1);
  EXPECT_EQ(half(img, h + 510), hs + 2);
  EXPECT_EQ(half(img, h + 766), hs + 3);
  const uint32_t firstData = hs + 4;
  // The first data sector is reached through the start address, so the list begins with the second
  // one. Offsets 36 to 1020 hold 493 halfwords; less the three links, that leaves 490 entries.
  EXPECT_EQ(half(img, h + kSectorTableOffset), firstData + 1);
  EXPECT_EQ(half(img, h + 1020), firstData + 490);  // the header's last data entry
  const uint32_t cont1 = half(img, h + 1022);
  EXPECT_EQ(cont1, firstData + 1 + 490 + 127 + 5);  // after the data
  EXPECT_EQ(half(img, sectorAddress(cont1)), firstData + 491);
  // A continuation page has 127 entries at offsets 0 to 252 and a link at 254, so entry 126 is its
  // last.
  EXPECT_EQ(half(img, sectorAddress(cont1) + 252), firstData + 491 + 126);
  const uint32_t cont2 = half(img, sectorAddress(cont1) + 254);
  EXPECT_EQ(cont2, cont1 + 1);
  EXPECT_EQ(half(img, sectorAddress(cont2)), firstData + 491 + 127);
  // The data ends on a sector end: the reader's last step takes the sector after the data.
  EXPECT_EQ(half(img, sectorAddress(cont2) + 2 * 4), firstData + 491 + 127 + 4);
  // Entry 5 is one more than the data needs. It names the sector after the data, which here is the
  // first continuation page, firstData + 623.
  EXPECT_EQ(half(img, sectorAddress(cont2) + 2 * 5), firstData + 491 + 127 + 5);
  EXPECT_EQ(half(img, sectorAddress(cont2) + 2 * 6), 0xFFFF);
  FlashReader r(img);
  FlashReader::Handle hd = r.open(0);
  std::vector<uint8_t> data(size);
  r.read(hd, data.data(), size);
  EXPECT_EQ(data, file("long", size).data);
  // Reading the last byte already moves the pointer on, so the handle ends at the start of the
  // sector named by the trailing entry.
  EXPECT_EQ(hd.ptr, sectorAddress(firstData + 491 + 127 + 5));
}

TEST(FlashLayout, SeventeenthByteFromAStartAt0xF0ComesFromTheFirstListedSector) {
  const FlashFile f = file("x", 40, false, 0xF0);
  FlashReader r(buildFlashImage({f}));
  const FileInfo fi = r.info(0);
  EXPECT_EQ(fi.startAddress & 0xFF, 0xF0u);
  FlashReader::Handle h = r.open(0);
  uint8_t buf[16];
  r.read(h, buf, 16);
  // 16 bytes fill the room from 0xF0 to the end of the sector, and the step to the next sector is
  // made with the sixteenth byte, not when the seventeenth is asked for.
  EXPECT_EQ(h.ptr, sectorAddress(r.half(fi.headerAddress + kSectorTableOffset)));
  EXPECT_EQ(r.byte(h.ptr), f.data[16]);
}

// An erased image edited by hand, for layouts the writer does not make.
struct HandImage {
  // Erased flash reads 0xFF, so table entries left untouched count as free.
  std::vector<uint8_t> img = std::vector<uint8_t>(kFlashSize, 0xFF);
  void put8(uint32_t a, uint8_t v) { img[a - kFlashBase] = v; }
  void put16(uint32_t a, uint16_t v) {
    put8(a, static_cast<uint8_t>(v));
    put8(a + 1, static_cast<uint8_t>(v >> 8));
  }
  void put32(uint32_t a, uint32_t v) {
    put16(a, static_cast<uint16_t>(v));
    put16(a + 2, static_cast<uint16_t>(v >> 16));
  }
  // A header at `h` (anywhere) in table entry `index`.
  void header(int index, uint32_t h, const char* name, uint32_t start, uint32_t dataSize) {
    // Sets the table entry, the name, the start address (+20) and the data size (+28); the other
    // header fields stay 0xFF. The name must fit in 19 bytes plus its terminator, or the start
    // address overwrites its end.
    put32(kTableAddress + 4 * static_cast<uint32_t>(index), h);
    std::memcpy(&img[h - kFlashBase], name, std::strlen(name) + 1);
    put32(h + 20, start);
    put32(h + 28, dataSize);
  }
};

TEST(FlashLayout, ReaderSkipsFreeEntriesAndFindsTheLowerOfTwoNames) {
  HandImage m;
  m.put32(kTableAddress, 0);  // 0 counts as free as well
  const uint32_t h = sectorAddress(10);
  m.header(3, h, "t", sectorAddress(20) + 254, 3);
  // The second "t" has no data; it is there to show that the lower table index wins the search.
  m.header(40, sectorAddress(14), "t", 0, 0);
  // 2 bytes at the end of sector 20, then sector 30 as FileSectorTable[0] says.
  m.put8(sectorAddress(20) + 254, 'a');
  m.put8(sectorAddress(20) + 255, 'b');
  m.put8(sectorAddress(30), 'c');
  m.put16(h + kSectorTableOffset, 30);
  FlashReader r(m.img);
  EXPECT_EQ(r.iteratorNext(-1), 3);
  EXPECT_EQ(r.iteratorNext(3), 40);
  EXPECT_EQ(r.iteratorNext(40), -2);
  EXPECT_EQ(r.findFile("t"), 3);
  EXPECT_EQ(r.readAll(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(FlashLayout, AnEntryAtOffset254IsFollowedBeforeItIsUsed) {
  HandImage m;
  // The header 218 bytes into sector 12 puts FileSectorTable[0] at offset 254: a link to 50.
  const uint32_t h = sectorAddress(12) + 218;
  m.header(5, h, "u", sectorAddress(20) + 254, 4);
  // The halfword at offset 254 of a sector is a link, so 50 is where the list goes on and not a
  // data sector. A reader that took it as an entry would return the list in sector 50 as file
  // data.
  m.put16(h + kSectorTableOffset, 50);
  m.put16(sectorAddress(50), 30);  // the data sector
  m.put16(sectorAddress(50) + 2, 31);
  m.put8(sectorAddress(20) + 254, 'a');
  m.put8(sectorAddress(20) + 255, 'b');
  m.put8(sectorAddress(30), 'c');
  m.put8(sectorAddress(30) + 1, 'd');
  FlashReader r(m.img);
  FlashReader::Handle hd = r.open(5);
  uint8_t buf[8] = {};
  EXPECT_EQ(r.read(hd, buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  EXPECT_EQ(hd.ptr, sectorAddress(30) + 2);
  // nextSector holds the address of a table entry, not a sector number: it points to the entry
  // with 31, which the four bytes of data do not need.
  EXPECT_EQ(hd.nextSector, sectorAddress(50) + 2);  // the entry after the one used
}

TEST(FlashLayout, EveryFileOfAFullTableFits) {
  std::vector<FlashFile> files;
  // Sizes run from 0 for f0 to 2294 for f62, so the full table includes an empty file as well as
  // files of several sectors.
  for (unsigned i = 0; i < kTableEntries; ++i) files.push_back(file("f" + std::to_string(i), i * 37));
  FlashReader r(buildFlashImage(files));
  int count = 0;
  // The iterator returns table indices, and a negative value at the end, which stops the loop.
  for (int i = r.iteratorNext(-1); i >= 0; i = r.iteratorNext(i), ++count)
    EXPECT_EQ(r.readAll(i), files[static_cast<std::size_t>(i)].data);
  EXPECT_EQ(count, static_cast<int>(kTableEntries));
}

struct BadBuild {
  const char* what;
  std::vector<FlashFile> files;
  const char* message;
};

TEST(FlashErrors, BuildRejectsWhatDoesNotFit) {
  std::vector<FlashFile> tooMany;
  // The <= makes one file more than the table holds, 64 against 63.
  for (unsigned i = 0; i <= kTableEntries; ++i) tooMany.push_back(file("f" + std::to_string(i), 1));
  std::vector<FlashFile> together;
  // 90000 bytes take 352 data sectors and 4 header sectors. Two files use 712 of the 1023 usable
  // sectors; the third would bring that to 1068, so part2 is the one named.
  for (int i = 0; i < 3; ++i) together.push_back(file("part" + std::to_string(i), 90000));
  // The explicit length 3 keeps the zero byte inside the name. 1019 * 256 + 1 bytes need 1020 data
  // sectors, one more than the 1023 usable sectors leave after the 4 for the header.
  const std::vector<BadBuild> cases = {
      {"empty name", {file("", 1)}, "file name is empty"},
      {"name of 20 bytes", {file(std::string(20, 'x'), 1)}, "is 20 bytes long; at most 19 fit"},
      {"zero byte in name", {file(std::string("a\0b", 3), 1)}, "'a\\x00b' holds a zero byte"},
      {"duplicate", {file("same", 1), file("other", 1), file("same", 2)},
       "two files are named 'same'"},
      {"64 files", tooMany, "too many files: 64; the file table holds 63"},
      {"one file too big", {file("big", 1019 * 256 + 1)}, "flash image full: file 'big' needs"},
      {"files too big together", together, "flash image full: file 'part2'"},
      {"larger than the flash", {file("huge", kFlashSize + 1)}, "more than the whole flash"},
      {"odd start offset", {file("o", 1, false, 2)}, "start offset 2 is not a multiple of 4"},
      {"start offset past the sector", {file("o", 1, false, 256)}, "start offset 256"},
  };
  for (const BadBuild& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      buildFlashImage(c.files);
      ADD_FAILURE() << "no error";
    } catch (const FlashError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(FlashErrors, TheLargestSingleFileFitsExactly) {
  // 1023 usable sectors: 4 header, 1014 data, 5 continuation pages (1014 entries with the
  // trailing one: 490 in the header, 524 in the pages).
  const std::size_t size = 1014 * 256;
  FlashReader r(buildFlashImage({file("max", size)}));
  EXPECT_EQ(r.readAll(0), file("max", size).data);
  // One more byte needs a 1015th data sector, which makes 1024 with header and continuation pages,
  // one over the limit.
  EXPECT_THROW(buildFlashImage({file("max", size + 1)}), FlashError);
}

TEST(FlashErrors, ReaderRejectsImagesOfTheWrongSizeAndWildAddresses) {
  for (std::size_t n : {std::size_t{0}, std::size_t{kFlashSize - 1}, std::size_t{kFlashSize + 1}}) {
    try {
      FlashReader r(std::vector<uint8_t>(n, 0xFF));
      ADD_FAILURE() << n;
    } catch (const FlashError& e) {
      EXPECT_NE(std::string(e.what()).find("this one has " + std::to_string(n)), std::string::npos);
    }
  }
  std::vector<uint8_t> img = buildFlashImage({file("a", 10)});
  img[kTableAddress - kFlashBase + 3] = 0x00;  // header address 0x00xxxxxx below flash
  img[kTableAddress - kFlashBase + 2] = 0x01;
  img[kTableAddress - kFlashBase + 1] = 0xFF;
  img[kTableAddress - kFlashBase + 0] = 0xF0;  // 0x0001FFF0
  FlashReader r(img);
  // The size is right, so the constructor accepts the image; the bad header address is noticed
  // when the file is used.
  EXPECT_THROW(r.info(0), FlashError);
  EXPECT_THROW(r.readAll(0), FlashError);
}

TEST(FlashErrors, HostFilesThatCannotBeRead) {
  struct Case { const char* path; const char* why; };
  const Case cases[] = {
      {"/nonexistent/file.txt", "No such file"},
      {"/", "it is a directory"},
      {"/dev/zero", "more than 16 MiB"},  // never ends: read only up to the limit
  };
  for (const Case& c : cases) {
    try {
      flashFileFromHost(c.path);
      ADD_FAILURE() << c.path;
    } catch (const FlashError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("cannot read '") + c.path + "': " + c.why),
                std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(FlashReader::fromFile("/nonexistent/image.bin"), FlashError);
}

}  // namespace
}  // namespace zs
