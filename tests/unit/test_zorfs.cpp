// The flash file reader against images made by the virtual brick's flash writer (and then
// damaged on purpose): enumeration, lookup, getters, reading across sectors and continuation
// pages, and damaged headers that must neither fault nor run outside the flash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_flash.h"
#include "host/flashfs.h"
#include "zorfs.h"

namespace {

using zs::FlashFile;
using zs::flashfs::kTableAddress;
using zs::flashfs::sectorAddress;

// Erased flash reads as all ones, and a table entry with this value is free, just as an entry of 0
// is.
constexpr uint32_t kErased = 0xFFFFFFFF;

// 131 x 256 is a multiple of 256, so without the i / 256 term all sectors would hold the same
// bytes and a read from the wrong one could go unnoticed. With it, byte 256 is one more than byte
// 0. The pattern repeats only after 256 sectors.
std::vector<uint8_t> bytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + i / 256) & 0xFF);
  return v;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t entryAddress(int i) { return kTableAddress + 4 * static_cast<uint32_t>(i); }
// Reads the flash as it is now, including later damage, whereas image_ keeps the state in which it
// was built.
uint32_t flashWord(uint32_t a) { return *reinterpret_cast<const uint32_t*>(flashPtr(a)); }
uint16_t flashHalf(uint32_t a) { return *reinterpret_cast<const uint16_t*>(flashPtr(a)); }

// Each test stores files through the image writer, may alter single flash words, and then runs the
// reader on the result. The table, the headers and the data all live in the one simulated flash,
// so a test that stores several times erases it first.
class Zorfs : public ::testing::Test {
 protected:
  // Runs after each test, so a read outside the flash fails even a test whose own expectations all
  // hold.
  void TearDown() override {
    EXPECT_EQ(fake::flashFaults(), 0u)
        << "read outside the flash at 0x" << std::hex << fake::firstFlashFault();
  }
  // Writes the files (table entries 0, 1, ...) and loads the image.
  void store(const std::vector<FlashFile>& files) {
    image_ = zs::buildFlashImage(files);
    fake::loadFlash(image_);
  }
  // Reads the whole file one byte per call, as the demonstration does.
  std::vector<uint8_t> readAll(int32_t index, zorfs_handle_t* last = nullptr) {
    zorfs_handle_t h;
    zorfsOpenRead(index, &h);
    std::vector<uint8_t> out;
    for (;;) {
      uint8_t c = 0;
      const uint32_t before = h.pos;
      zorfsRead(&h, &c, 1);
      // The position is the only sign of progress used here: a read that leaves it unchanged means
      // the end of the file, or a place where the sector chain broke off.
      if (h.pos == before) break;
      out.push_back(c);
    }
    // Hands out the handle after the failed last read, so callers can check where it came to rest.
    if (last) *last = h;
    return out;
  }
  // Moves the table so that only the given entries hold these values.
  void setTable(const std::map<int, uint32_t>& entries, uint32_t filler) {
    // Rewrites the whole table, including the entries made by store(), so header addresses must be
    // fetched before this call.
    for (int i = 0; i < ZORFS_FILE_ENTRIES; ++i) {
      auto it = entries.find(i);
      fake::flashWrite32(entryAddress(i), it != entries.end() ? it->second : filler);
    }
  }
  uint32_t header(int i) const { return flashWord(entryAddress(i)); }
  std::vector<uint8_t> image_;
};

// ---------------------------------------------------------------------------------------------
// Enumeration and lookup

struct EnumCase {
  const char* what;
  std::map<int, int> used;  // table entry -> which stored header it points at (0..2)
  uint32_t filler;          // every other entry
  std::vector<int32_t> expected;
};

TEST_F(Zorfs, EnumerationYieldsUsedEntriesInOrderAndSkipsFreeOnes) {
  const std::vector<EnumCase> cases = {
      {"erased flash table", {}, kErased, {}},
      {"zeroed table", {}, 0, {}},
      {"files at 3 and 40, erased gaps", {{3, 0}, {40, 1}}, kErased, {3, 40}},
      {"files at 3 and 40, zero gaps", {{3, 0}, {40, 1}}, 0, {3, 40}},
      {"first and last entry", {{0, 2}, {62, 0}}, kErased, {0, 62}},
      {"every entry", {}, 0, {}},  // filled below
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake::eraseFlash();
    store({{"a", text("A")}, {"b", text("B")}, {"c", text("C")}});
    // Saved now because setTable overwrites entries 0 to 2, the only place these addresses can be
    // looked up.
    const uint32_t headers[] = {header(0), header(1), header(2)};
    std::map<int, uint32_t> entries;
    std::vector<int32_t> expected = c.expected;
    // Fills this case's table in code: entry i points at header i % 3, so entry 4 shares header 1,
    // and shared headers must not make the iterator skip an entry.
    if (std::string(c.what) == "every entry") {
      for (int i = 0; i < ZORFS_FILE_ENTRIES; ++i) {
        entries[i] = headers[i % 3];
        expected.push_back(i);
      }
    }
    for (auto [entry, which] : c.used) entries[entry] = headers[which];
    setTable(entries, c.filler);

    // Starting from -1 yields the first used entry. The cap of 100 lies above the number of
    // entries, so an iterator that went round in circles would end in a failed comparison and not
    // in a hang.
    std::vector<int32_t> got;
    for (int32_t i = zorfsIteratorNext(-1); i != ZORFS_END && got.size() < 100;
         i = zorfsIteratorNext(i))
      got.push_back(i);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(zorfsIteratorNext(62), ZORFS_END);
    // With no used entry even the empty name finds nothing; free entries must not be taken for
    // files without a name.
    if (expected.empty()) {
      for (const char* n : {"a", "b", "", "foo.bar"})
        EXPECT_EQ(zorfsFindFile(reinterpret_cast<const uint8_t*>(n)), ZORFS_NOT_FOUND) << n;
    }
  }
}

TEST_F(Zorfs, AnEntryOfFFFFFFFEIsAFileThatReadsEmpty) {
  store({{"a", text("A")}});
  // Only 0 and all ones mark a free entry. 0xFFFFFFFE differs from an erased word in one bit and
  // therefore counts as used, though it leads to no header.
  setTable({{5, 0xFFFFFFFE}, {9, header(0)}}, kErased);
  EXPECT_EQ(zorfsIteratorNext(-1), 5);
  EXPECT_EQ(zorfsIteratorNext(5), 9);
  // Its header lies outside the flash: an empty, unnamed, unreadable file.
  EXPECT_STREQ(reinterpret_cast<const char*>(zorfsGetName(5)), "");
  EXPECT_EQ(zorfsGetFileSize(5), 0u);
  EXPECT_EQ(zorfsGetDataSize(5), 0u);
  EXPECT_EQ(zorfsIsLinear(5), 0u);
  EXPECT_TRUE(readAll(5).empty());
  // The search has to get past the unreadable entry 5 to reach the real file at 9.
  EXPECT_EQ(zorfsFindFile(reinterpret_cast<const uint8_t*>("a")), 9);
}

TEST_F(Zorfs, FindFileMatchesWholeNamesOnlyAndTheLowestDuplicate) {
  store({{"foo.bar", text("1")},
         {"foo", text("2")},
         {"foo.barx", text("3")},
         {"data.txt", text("4")},
         {"dup", text("5")},
         {"dupe", text("6")},
         {"\x80high", text("7")}});
  // Two headers with one name: rename "dupe" to "dup" in its header, and point entry 20 at the
  // first "dup" as well.
  fake::flashWrite8(header(5) + 3, 0);
  // Now entries 4, 5 and 20 all carry the name dup, and the lookup must return 4.
  fake::flashWrite32(entryAddress(20), header(4));

  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"foo.bar", 0}, {"foo", 1},      {"foo.barx", 2}, {"data.txt", 3},
      {"dup", 4},     {"fo", -3},      {"foo.ba", -3},  {"foo.barxy", -3},
      {"", -3},       {"FOO.BAR", -3}, {"dupe", -3},    {"\x80high", 6},
      {"data.txt ", -3},
  };
  for (auto [name, index] : cases)
    EXPECT_EQ(zorfsFindFile(reinterpret_cast<const uint8_t*>(name)), index) << "'" << name << "'";
}

TEST_F(Zorfs, GettersReportTheHeader) {
  FlashFile prog{"firmware.zor", bytes(5000, 1), true};
  FlashFile textFile{"notes.txt", bytes(700, 2), false, 0x40};
  FlashFile empty{"empty", {}, false};
  store({prog, textFile, empty});
  // The reference reader parses the image on its own, so the expected values do not come from the
  // code under test.
  const zs::FlashReader reader(image_);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const zs::FileInfo fi = reader.info(i);
    EXPECT_EQ(reinterpret_cast<const char*>(zorfsGetName(i)), fi.name);
    EXPECT_EQ(zorfsGetName(i), flashPtr(fi.headerAddress)) << "the name is read in place";
    EXPECT_EQ(zorfsGetFileSize(i), fi.fileSize);
    EXPECT_EQ(zorfsGetDataSize(i), fi.dataSize);
    EXPECT_EQ(zorfsIsLinear(i), fi.linear() ? 1u : 0u);
  }
  EXPECT_EQ(zorfsGetDataSize(1), 700u);
  // The two sizes differ for this file, so a getter that returned the wrong one would be caught.
  EXPECT_NE(zorfsGetFileSize(1), zorfsGetDataSize(1));
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadCase {
  const char* what;
  std::size_t size;
  uint32_t startOffset;
};

// Every file reads back byte for byte, and the handle ends where the virtual brick's own
// reader (the same rules, bounds-checked) ends.
TEST_F(Zorfs, FilesReadBackWholeAcrossSectorsAndContinuationPages) {
  // The data start's own sector needs no table entry. The header page lists 109 sectors, at
  // offsets 36 to 252, and each further page 127, with offset 254 kept for the link. 490 listed
  // sectors are 109 + 3 x 127, so 490 x 256 + 1 bytes use the last entry of the fourth page, and
  // 491 x 256 + 100 bytes need one more.
  const std::vector<ReadCase> cases = {
      {"empty", 0, 0},
      {"one byte", 1, 0},
      {"one sector exactly", 256, 0},
      {"one sector and a byte", 257, 0},
      {"starts at 0xF0", 300, 0xF0},
      {"ends at a sector end from 0xF0", 16 + 512, 0xF0},
      {"490 sectors: table fills the header", 490 * 256 + 1, 0},
      {"continues on another page", 491 * 256 + 100, 0},
      {"two continuation pages", (490 + 127 + 20) * 256, 0x10},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake::eraseFlash();
    const std::vector<uint8_t> data = bytes(c.size, static_cast<uint32_t>(c.size));
    store({{"f", data, false, c.startOffset}});
    const zs::FlashReader reader(image_);
    zorfs_handle_t h;
    EXPECT_EQ(readAll(0, &h), data);
    zs::FlashReader::Handle ref = reader.open(0);
    // One byte larger than the file, so that the reference read also runs into the end, as readAll
    // does.
    std::vector<uint8_t> sink(c.size + 1);
    reader.read(ref, sink.data(), sink.size());
    EXPECT_EQ(h.index, 0);
    EXPECT_EQ(h.pos, c.size);
    // One handle moved byte by byte and the other in a single call, so equal pointers show that
    // the size of the reads does not affect where sectors are changed.
    EXPECT_EQ(addr(h.ptr), ref.ptr);
    EXPECT_EQ(addr(h.nextsector), ref.nextSector);
  }
}

TEST_F(Zorfs, OpenReadStartsAtFileStartAdrAndTheFirstTableEntry) {
  store({{"a", text("abc")}, {"b", bytes(600, 3), false, 0xF0}});
  zorfs_handle_t h;
  // The junk pattern shows that opening sets the fields itself and does not rely on a cleared
  // handle.
  std::memset(&h, 0x5A, sizeof h);
  zorfsOpenRead(1, &h);
  EXPECT_EQ(h.index, 1);
  EXPECT_EQ(h.pos, 0u);
  EXPECT_EQ(addr(h.ptr), flashWord(header(1) + 20));
  EXPECT_EQ(addr(h.ptr) % 256, 0xF0u);
  // The sector table begins at header offset 36, and its first entry names the file's second
  // sector, since the first is given by the start address.
  EXPECT_EQ(addr(h.nextsector), header(1) + 36);
}

TEST_F(Zorfs, The17thByteFromOffset0xF0ComesFromTheFirstListedSector) {
  store({{"f", bytes(100, 4), false, 0xF0}});
  // The first listed sector is moved away from the one after the data start: the reader must
  // follow the table, not the flash order.
  const uint32_t moved = 600;
  const uint16_t listed = flashHalf(header(0) + 36);
  // The copy is taken from image_, whose index 0 corresponds to flash address 0x00100000, hence
  // the subtraction.
  for (uint32_t k = 0; k < 256; ++k)
    fake::flashWrite8(sectorAddress(moved) + k, image_[sectorAddress(listed) - 0x00100000 + k]);
  fake::flashWrite8(sectorAddress(listed), 0xEE);  // not read any more
  fake::flashWrite16(header(0) + 36, moved);

  zorfs_handle_t h;
  zorfsOpenRead(0, &h);
  uint8_t buf[17];
  // From 0xF0 to the sector end there are 16 bytes, so this read uses up the first sector exactly.
  zorfsRead(&h, buf, 16);
  EXPECT_EQ(addr(h.ptr), sectorAddress(moved)) << "stepped right after the sector's last byte";
  EXPECT_EQ(addr(h.nextsector), header(0) + 38);
  zorfsRead(&h, buf + 16, 1);
  EXPECT_EQ(buf[16], bytes(100, 4)[16]);
  EXPECT_EQ(h.pos, 17u);
}

TEST_F(Zorfs, AnEntryAtOffset254LeadsToTheContinuationPage) {
  store({{"f", bytes(10, 5)}});
  // Hand-made table: the next entry to use is the one at offset 254 of the header page. It
  // names page 700, whose first entry names data sector 650.
  const uint32_t h = header(0);
  // The stored file has only 10 bytes; without a larger size the 256-byte read below would stop
  // before reaching the sector change.
  fake::flashWrite32(h + 28, 1000);                    // DataSize
  fake::flashWrite16(h + 254, 700);
  fake::flashWrite16(sectorAddress(700), 650);
  fake::flashWrite16(sectorAddress(700) + 2, 651);
  // Byte 0 becomes 0x33, the value expected at the end of the test.
  for (uint32_t k = 0; k < 256; ++k) fake::flashWrite8(sectorAddress(650) + k, static_cast<uint8_t>(k ^ 0x33));

  zorfs_handle_t hd;
  zorfsOpenRead(0, &hd);
  // Puts the handle straight at the link entry, as if the 109 entries before it had been used.
  hd.nextsector = reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(h + 254));
  uint8_t buf[257];
  zorfsRead(&hd, buf, 256);  // the whole first sector
  // One sector change took two lookups: the entry at 254 gave page 700, and that page's first
  // entry gave sector 650.
  EXPECT_EQ(addr(hd.ptr), sectorAddress(650));
  EXPECT_EQ(addr(hd.nextsector), sectorAddress(700) + 2) << "the entry after the page's first";
  zorfsRead(&hd, buf + 256, 1);
  EXPECT_EQ(buf[256], 0x33);
}

TEST_F(Zorfs, ReadsPastTheEndCopyOnlyWhatIsLeftAndLeaveTheRestOfTheBuffer) {
  const std::vector<uint8_t> data = bytes(10, 6);
  store({{"f", data}, {"empty", {}}});
  zorfs_handle_t h;
  zorfsOpenRead(0, &h);
  uint8_t buf[16];
  std::memset(buf, 0xA5, sizeof buf);
  zorfsRead(&h, buf, 4);
  // Asks for 12 bytes when 6 are left; the six that do not exist must stay 0xA5 in the buffer.
  zorfsRead(&h, buf + 4, 12);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), data);
  for (int k = 10; k < 16; ++k) EXPECT_EQ(buf[k], 0xA5) << k;
  EXPECT_EQ(h.pos, 10u);
  const zorfs_handle_t atEnd = h;
  zorfsRead(&h, buf, 5);
  EXPECT_EQ(std::memcmp(&h, &atEnd, sizeof h), 0) << "a handle at the end stays put";

  zorfsOpenRead(1, &h);
  const uint8_t* start = h.ptr;
  zorfsRead(&h, buf, 8);
  EXPECT_EQ(h.pos, 0u);
  EXPECT_EQ(h.ptr, start);
  EXPECT_EQ(addr(start), flashWord(header(1) + 20));
  for (int k = 10; k < 16; ++k) EXPECT_EQ(buf[k], 0xA5) << k;
}

// ---------------------------------------------------------------------------------------------
// Damaged headers: never a read outside the flash (TearDown checks), never an endless file.

struct Damage {
  const char* what;
  // Changes the image of one stored file: the header at `h`, its data in `data`.
  void (*apply)(uint32_t h);
  bool listed;         // still a file in the table
  const char* name;    // zorfsGetName
  bool findable;
  uint32_t dataSize;   // zorfsGetDataSize
  uint32_t readable;   // bytes a full read yields
};

// Four sectors of data: 256 bytes from the start address, then the sectors listed at header
// offsets 36, 38 and 40. Breaking the entry at 36 leaves 256 readable bytes, and breaking the one
// at 38 leaves 512.
const std::vector<uint8_t> kBody = bytes(1000, 9);

TEST_F(Zorfs, DamagedHeadersNeitherFaultNorRunOutsideTheFlash) {
  // The flash spans 0x00100000 to 0x0013FFFF, or 1024 sectors of 256 bytes, so 1023 is the highest
  // valid sector number and 1024 the first bad one. A bad header address makes the file empty and
  // nameless, while a bad start or sector leaves name and size intact and only shortens the read.
  const std::vector<Damage> cases = {
      {"intact", [](uint32_t) {}, true, "victim", true, 1000, 1000},
      {"header outside the flash",
       [](uint32_t) { fake::flashWrite32(entryAddress(0), 0x00200000); }, true, "", false, 0, 0},
      {"header overlaps the file table",
       [](uint32_t) { fake::flashWrite32(entryAddress(0), 0x0013FE00); }, true, "", false, 0, 0},
      {"header at the last word of the flash",
       [](uint32_t) { fake::flashWrite32(entryAddress(0), 0x0013FFFC); }, true, "", false, 0, 0},
      {"header not word-aligned",
       [](uint32_t h) { fake::flashWrite32(entryAddress(0), h + 2); }, true, "", false, 0, 0},
      {"name fills 20 bytes without terminator",
       [](uint32_t h) {
         // Overwrites all 20 name bytes up to the start address at offset 20, leaving no
         // terminator; the file then counts as unnamed but stays readable.
         for (uint32_t k = 0; k < 20; ++k) fake::flashWrite8(h + k, 'n');
       },
       true, "", false, 1000, 1000},
      {"data start outside the flash",
       [](uint32_t h) { fake::flashWrite32(h + 20, 0x00300000); }, true, "victim", true, 1000, 0},
      {"data start just past the flash",
       [](uint32_t h) { fake::flashWrite32(h + 20, 0x00140000); }, true, "victim", true, 1000, 0},
      {"data start at the last flash byte",
       [](uint32_t h) {
         // The last flash byte is also the last of its sector, so one byte is read and the next
         // step meets the invalid entry 0xFFFF.
         fake::flashWrite32(h + 20, 0x0013FFFF);
         fake::flashWrite16(h + 36, 0xFFFF);
       },
       true, "victim", true, 1000, 1},
      {"first listed sector outside the flash",
       [](uint32_t h) { fake::flashWrite16(h + 36, 1024); }, true, "victim", true, 1000, 256},
      {"a later sector 0xFFFF (erased)",
       [](uint32_t h) { fake::flashWrite16(h + 38, 0xFFFF); }, true, "victim", true, 1000, 512},
      {"continuation link outside the flash",
       [](uint32_t h) {
         fake::flashWrite32(h + 28, 200 * 256);
         for (uint32_t e = h + 36; e < h + 254; e += 2) fake::flashWrite16(e, 10);
         // 0x0400 is sector 1024, just past the end. The start sector and the 109 entries before
         // the link are still readable, which gives 110 x 256 bytes.
         fake::flashWrite16(h + 254, 0x0400);
       },
       true, "victim", true, 200 * 256, 110 * 256},
      {"continuation page links to itself, DataSize erased",
       [](uint32_t h) {
         fake::flashWrite32(h + 28, 0xFFFFFFFF);
         for (uint32_t e = h + 36; e < h + 254; e += 2) fake::flashWrite16(e, 10);
         fake::flashWrite16(h + 254, 700);
         for (uint32_t e = 0; e < 254; e += 2) fake::flashWrite16(sectorAddress(700) + e, 11);
         // The page leads back to itself and the size is all ones, so neither would end the file
         // in reasonable time. The reader gives up after 0x40000 bytes, the size of the whole
         // flash.
         fake::flashWrite16(sectorAddress(700) + 254, 700);
       },
       true, "victim", true, 0xFFFFFFFF, 0x40000},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    fake::eraseFlash();
    store({{"victim", kBody}, {"other", text("fine\n")}});
    c.apply(header(0));

    // Damage does not remove a file from the list: the table entry alone decides, and the header
    // is not consulted.
    EXPECT_EQ(zorfsIteratorNext(-1), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(zorfsGetName(0)), c.name);
    EXPECT_EQ(zorfsFindFile(reinterpret_cast<const uint8_t*>("victim")), c.findable ? 0 : -3);
    // These are the same 20 letters as in the unterminated name, which must not match even so.
    EXPECT_EQ(zorfsFindFile(reinterpret_cast<const uint8_t*>("nnnnnnnnnnnnnnnnnnnn")), -3);
    EXPECT_EQ(zorfsFindFile(reinterpret_cast<const uint8_t*>("other")), 1);
    EXPECT_EQ(zorfsGetDataSize(0), c.dataSize);
    zorfs_handle_t h;
    const std::vector<uint8_t> got = readAll(0, &h);
    EXPECT_EQ(got.size(), c.readable);
    // Contents are compared only for cases that read all 1000 bytes; for the others the length is
    // checked.
    if (c.readable == 1000) {
      EXPECT_EQ(got, kBody);
    }
    EXPECT_EQ(h.pos, c.readable);
    // A file that broke off stays broken off.
    uint8_t b = 0x77;
    // A further read must not pick the chain up again at a later entry that happens to be valid.
    zorfsRead(&h, &b, 1);
    EXPECT_EQ(h.pos, c.readable);
    EXPECT_EQ(readAll(1), text("fine\n")) << "the next file is untouched";
    EXPECT_EQ(fake::flashFaults(), 0u) << std::hex << fake::firstFlashFault();
  }
}

}  // namespace
