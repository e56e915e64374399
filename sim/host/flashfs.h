// The resident firmware's flash file system: building a 256 KiB flash image from host files,
// and reading one back the way the program's file reader does.
//
// Flash: 0x00100000-0x0013FFFF, 1024 sectors of 256 bytes; sector s starts at
// 0x00100000 | (s << 8). Sector 1023 holds the file table: 63 words at 0x0013FF00, entry i the
// address of file i's header, free entries erased (0xFFFFFFFF; 0 also counts as free).
//
// Header (little-endian), at the start of a sector:
//   0   FileName      20 bytes, zero-terminated (at most 19 name bytes)
//   20  FileStartAdr  flash address of the first data byte
//   24  FileSize      bytes reserved for the data: from FileStartAdr to the end of the last
//                     data sector (DataSize rounded up to whole sectors, less the start offset)
//   28  DataSize      bytes of data
//   32  CheckSum      16-bit sum of the data bytes, modulo 0x10000
//   34  FileType      bit 2: linear (the data lies contiguously from FileStartAdr)
//   36  FileSectorTable: 16-bit sector numbers of the data sectors after the first one (the
//                     first is the sector holding FileStartAdr), in reading order.
//
// Sector table rule: an entry at offset 254 of its page is not a data sector but the number of
// the page where the table continues, at that page's first entry. The header record is 1020
// bytes in 4 sectors; while the table is inside the header its links lead to the header's next
// sector, so the header holds 490 data entries (the last at offset 1020) and its link at offset
// 1022 leads to a continuation page of 127 entries and a link, and so on.
//
// The reader steps to the next listed sector right after the last byte of a sector, even the
// last byte of the data. For data that ends at a sector end the table therefore has one more
// entry, the sector after the data, so that this step reads only the table, follows only real
// links and leaves the handle pointing into flash just past the data.
//
// Writer layout: files take table entries 0, 1, ... in the order given; each file's header
// sectors, then its data sectors (contiguous), then its continuation pages, allocated upward
// from sector 0. Data starts at the first data sector plus the file's start offset (0 unless
// asked for). Unused entries and padding stay erased (0xFF).
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zs {

namespace flashfs {
constexpr uint32_t kFlashBase = 0x00100000;
constexpr uint32_t kFlashSize = 256 * 1024;
constexpr uint32_t kSectorSize = 256;
constexpr uint32_t kSectors = kFlashSize / kSectorSize;
constexpr uint32_t kTableAddress = 0x0013FF00;
constexpr unsigned kTableEntries = 63;
constexpr unsigned kMaxNameLength = 19;  // bytes, plus the terminator
constexpr uint32_t kHeaderSize = 1020;    // the header record as declared
constexpr uint32_t kHeaderSectors = 4;    // sectors a header occupies
constexpr uint32_t kSectorTableOffset = 36;
constexpr uint32_t kLinkOffset = 254;     // a sector table entry here continues the table
constexpr uint16_t kLinear = 0x0004;      // FileType bit
constexpr uint32_t kFree = 0xFFFFFFFF;

// Flash address of sector `s`.
constexpr uint32_t sectorAddress(uint32_t s) { return kFlashBase | (s << 8); }
}  // namespace flashfs

// Bad input to the writer or reader: an unusable name, too many files, a full or malformed
// image. The message says what and which file.
class FlashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FlashFile {
  std::string name;
  std::vector<uint8_t> data;
  bool linear = false;
  // Offset of the first data byte inside its first sector (0-252, a multiple of 4), to lay
  // data out the way a file system that packs headers and data would.
  uint32_t startOffset = 0;
};

// What a header says, as read from an image.
struct FileInfo {
  int index = 0;            // file table entry
  uint32_t headerAddress = 0;
  std::string name;         // up to the terminator (at most 20 bytes)
  uint32_t startAddress = 0;
  uint32_t fileSize = 0;
  uint32_t dataSize = 0;
  uint16_t checkSum = 0;
  uint16_t fileType = 0;
  bool linear() const { return fileType & flashfs::kLinear; }
};

// 16-bit sum of the bytes, as stored in CheckSum.
uint16_t flashChecksum(const std::vector<uint8_t>& data);

// Builds the image. Throws FlashError: empty name, name longer than 19 bytes or holding a zero
// byte, duplicate names, more than 63 files, bad start offset, files that do not fit.
std::vector<uint8_t> buildFlashImage(const std::vector<FlashFile>& files);

// Reads a host file into a FlashFile named after its base name (or `name` if given).
// Throws FlashError if the file cannot be read.
FlashFile flashFileFromHost(const std::string& path, const std::string& name = "",
                            bool linear = false);

// Reads a whole host file; throws FlashError naming it if it cannot, or if it holds more than
// kMaxHostFileSize bytes.
constexpr std::size_t kMaxHostFileSize = std::size_t{16} << 20;
std::vector<uint8_t> readHostFile(const std::string& path);

// A flash image read as the program's file reader reads it: file table entries, headers, and
// data followed through the sector table. Every flash access is bounds-checked, so a damaged
// image gives a FlashError instead of a wild read.
class FlashReader {
 public:
  // The image must be exactly 256 KiB (FlashError otherwise).
  explicit FlashReader(std::vector<uint8_t> image);
  // Reads an image file (FlashError if unreadable or of the wrong size).
  static FlashReader fromFile(const std::string& path);

  const std::vector<uint8_t>& image() const { return image_; }

  // The next used entry after `index` (-1 to start), or -2 at the end.
  int iteratorNext(int index) const;
  // The lowest used entry whose name equals `name` exactly, or -3.
  int findFile(const std::string& name) const;
  FileInfo info(int index) const;
  std::vector<FileInfo> list() const;

  // A file opened for reading: bytes read so far, next byte, next sector table entry.
  struct Handle {
    int index = 0;
    uint32_t pos = 0;
    uint32_t ptr = 0;
    uint32_t nextSector = 0;
  };
  Handle open(int index) const;
  // Copies up to `len` bytes into `out`, stopping at DataSize; returns the number copied.
  std::size_t read(Handle& h, uint8_t* out, std::size_t len) const;
  // The file's whole data.
  std::vector<uint8_t> readAll(int index) const;

  // Bounds-checked little-endian reads at flash addresses.
  uint8_t byte(uint32_t addr) const;
  uint16_t half(uint32_t addr) const;
  uint32_t word(uint32_t addr) const;

 private:
  void nextByte(Handle& h) const;
  uint32_t tableEntry(int index) const;

  std::vector<uint8_t> image_;
};

}  // namespace zs
