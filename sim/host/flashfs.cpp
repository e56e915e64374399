/*
 * Turns a list of host files into a flash image and walks such an image back byte by byte.
 * Building first checks the whole list, then gives each file a run of sectors counted upward by
 * one running sector number, so a later file starts where the one before it ended. Reading goes
 * from a file table entry to the header, then through a handle that holds the data position and
 * the next sector table slot. Both sides must agree on when a slot is a link and on the extra
 * entry after data that ends at a sector end, so a change to one needs the same change in the
 * other. Bad input on either side ends in a FlashError.
 */
#include "host/flashfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace zs {

using namespace flashfs;

namespace {

// In quotes, control bytes as \xNN so that the message stays readable.
std::string quoted(const std::string& s) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 names stay legible; a newline becomes \x0A. The
  // loop variable is unsigned so that these bytes do not compare as negative and get escaped.
  std::string q = "'";
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7F) {
      q += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      q += buf;
    }
  }
  return q + "'";
}

// Takes a flash address, not an image offset, and does no bounds check: the caller must keep addr
// and addr + 1 inside the flash.
void put16(std::vector<uint8_t>& img, uint32_t addr, uint16_t v) {
  const uint32_t o = addr - kFlashBase;
  img[o] = static_cast<uint8_t>(v);
  img[o + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& img, uint32_t addr, uint32_t v) {
  put16(img, addr, static_cast<uint16_t>(v));
  put16(img, addr + 2, static_cast<uint16_t>(v >> 16));
}

void checkName(const std::string& name) {
  if (name.empty()) throw FlashError("file name is empty");
  if (name.find('\0') != std::string::npos)
    throw FlashError("file name " + quoted(name) + " holds a zero byte");
  // 19 bytes is the limit because the 20-byte field must keep a zero at its end.
  if (name.size() > kMaxNameLength)
    throw FlashError("file name " + quoted(name) + " is " + std::to_string(name.size()) +
                     " bytes long; at most " + std::to_string(kMaxNameLength) + " fit");
}

// How a file's table is laid out: its data sectors and the number of continuation pages.
struct Plan {
  uint32_t dataSectors = 0;
  uint32_t slots = 0;      // table entries the reader uses (data + the trailing one)
  uint32_t contPages = 0;  // continuation pages after the header
};

// Data entries the header holds before its last link (offset 1022).
constexpr uint32_t kHeaderEntries = (kHeaderSectors * kSectorSize - kSectorTableOffset) / 2 -
                                    kHeaderSectors;  // 490
constexpr uint32_t kPageEntries = kSectorSize / 2 - 1;  // 127

// Relies on the caller having limited the data size, since the sector count is narrowed to 32
// bits. An empty file gets no data sectors and no table entries, which also keeps dataSectors - 1
// below from wrapping.
Plan plan(const FlashFile& f) {
  Plan p;
  const uint64_t n = f.data.size();
  if (n == 0) return p;
  const uint64_t span = f.startOffset + n;
  p.dataSectors = static_cast<uint32_t>((span + kSectorSize - 1) / kSectorSize);
  // At offset 0, 600 bytes take 3 sectors and need 2 entries. 512 bytes take 2 sectors and need 2
  // entries as well, the second being the one for the reader's last step.
  p.slots = p.dataSectors - 1 + (span % kSectorSize == 0 ? 1 : 0);
  if (p.slots > kHeaderEntries)
    p.contPages = (p.slots - kHeaderEntries + kPageEntries - 1) / kPageEntries;
  return p;
}

}  // namespace

uint16_t flashChecksum(const std::vector<uint8_t>& data) {
  // Truncating at the end gives the sum modulo 0x10000: 300 bytes of 0xFF add up to 76500, stored
  // as 0x2AD4.
  uint32_t sum = 0;
  for (uint8_t b : data) sum += b;
  return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> buildFlashImage(const std::vector<FlashFile>& files) {
  if (files.size() > kTableEntries)
    throw FlashError("too many files: " + std::to_string(files.size()) + "; the file table holds " +
                     std::to_string(kTableEntries));
  std::set<std::string> names;
  for (const FlashFile& f : files) {
    checkName(f.name);
    if (!names.insert(f.name).second) throw FlashError("two files are named " + quoted(f.name));
    if (f.startOffset % 4 != 0 || f.startOffset > kSectorSize - 4)
      throw FlashError("file " + quoted(f.name) + ": start offset " +
                       std::to_string(f.startOffset) + " is not a multiple of 4 below 256");
    // Checked before plan() runs, so its 32-bit sector counts cannot overflow.
    if (f.data.size() > kFlashSize)
      throw FlashError("flash image full: file " + quoted(f.name) + " has " +
                       std::to_string(f.data.size()) + " bytes, more than the whole flash");
  }

  std::vector<uint8_t> img(kFlashSize, 0xFF);
  const uint32_t usable = kSectors - 1;  // the last sector holds the file table
  uint32_t next = 0;

  for (std::size_t i = 0; i < files.size(); ++i) {
    const FlashFile& f = files[i];
    const Plan p = plan(f);
    const uint32_t need = kHeaderSectors + p.dataSectors + p.contPages;
    // next never exceeds usable, because this test passes before next grows, so the unsigned
    // subtraction cannot wrap. It also keeps the data and the file table from overlapping.
    if (need > usable - next)
      throw FlashError("flash image full: file " + quoted(f.name) + " needs " +
                       std::to_string(need) + " sectors of 256 bytes, " +
                       std::to_string(usable - next) + " are left");

    const uint32_t header = next;
    const uint32_t firstData = header + kHeaderSectors;
    const uint32_t firstCont = firstData + p.dataSectors;
    next += need;

    const uint32_t h = sectorAddress(header);
    // Clears the name field first: what the name does not fill must be zero rather than erased
    // 0xFF, or the reader would run past its end.
    std::memset(&img[h - kFlashBase], 0, 20);
    std::memcpy(&img[h - kFlashBase], f.name.data(), f.name.size());
    const uint32_t start = sectorAddress(firstData) + f.startOffset;
    put32(img, h + 20, start);
    // For 600 bytes at offset 8 this is 3 * 256 - 8 = 760. An empty file reserves nothing,
    // whatever its offset.
    put32(img, h + 24, p.dataSectors * kSectorSize - (p.dataSectors ? f.startOffset : 0));
    put32(img, h + 28, static_cast<uint32_t>(f.data.size()));
    put16(img, h + 32, flashChecksum(f.data));
    // The data is placed contiguously for every file; the linear flag changes only this field.
    put16(img, h + 34, f.linear ? kLinear : 0);
    if (!f.data.empty()) std::memcpy(&img[start - kFlashBase], f.data.data(), f.data.size());

    // The sector table: data sectors after the first, then (data ending at a sector end) the
    // sector after the data for the reader's last step. Links only where the table goes on.
    uint32_t slot = h + kSectorTableOffset;
    // The next continuation page to hand out. plan() has counted these pages, so this stays within
    // the sectors reserved for the file.
    uint32_t cont = firstCont;
    for (uint32_t e = 0; e < p.slots; ++e) {
      // Tested before an entry is written, so a link appears only when another entry follows it.
      // With the header in sector 0, the first page takes 109 entries at offsets 36 to 252, then
      // the link at 254 leads to sector 1.
      if (slot % kSectorSize == kLinkOffset) {
        const uint32_t page = (slot - kFlashBase) / kSectorSize;
        // The first three header sectors link to their neighbour. The fourth, and each
        // continuation page, whose number lies above firstData, takes the next continuation page.
        const uint32_t to = page + 1 < firstData ? page + 1 : cont++;
        put16(img, slot, static_cast<uint16_t>(to));
        slot = sectorAddress(to);
      }
      // Entry 0 is the second data sector, as the header's start address already gives the first.
      // The trailing entry can at most name sector 1023, which is still inside the flash.
      put16(img, slot, static_cast<uint16_t>(firstData + 1 + e));
      slot += 2;
    }
    put32(img, kTableAddress + 4 * static_cast<uint32_t>(i), h);
  }
  return img;
}

std::vector<uint8_t> readHostFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw FlashError("cannot read " + quoted(path) + ": it is a directory");
  // Cleared so that an old error code is not reported as the reason for this failure.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw FlashError("cannot read " + quoted(path) + ": " +
                     (err ? std::strerror(err) : "cannot open"));
  }
  // Chunk by chunk up to a limit far above anything the flash holds, so that a device or an
  // endless pipe given as a file ends in a message instead of filling the memory.
  std::vector<uint8_t> data;
  char chunk[64 * 1024];
  // The last, short chunk makes read() fail although it delivered bytes; gcount() keeps those. The
  // following read on the failed stream delivers none and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.insert(data.end(), chunk, chunk + in.gcount());
    if (data.size() > kMaxHostFileSize)
      throw FlashError("cannot read " + quoted(path) + ": more than " +
                       std::to_string(kMaxHostFileSize >> 20) +
                       " MiB, far more than the flash holds");
  }
  if (in.bad()) throw FlashError("cannot read " + quoted(path) + ": read error");
  return data;
}

FlashFile flashFileFromHost(const std::string& path, const std::string& name, bool linear) {
  FlashFile f;
  f.name = name.empty() ? std::filesystem::path(path).filename().string() : name;
  f.data = readHostFile(path);
  f.linear = linear;
  return f;
}

// ---- reader ----

FlashReader::FlashReader(std::vector<uint8_t> image) : image_(std::move(image)) {
  if (image_.size() != kFlashSize)
    throw FlashError("a flash image is " + std::to_string(kFlashSize) + " bytes; this one has " +
                     std::to_string(image_.size()));
}

FlashReader FlashReader::fromFile(const std::string& path) {
  std::vector<uint8_t> data = readHostFile(path);
  // The constructor checks the size too, but only here can the message name the file.
  if (data.size() != kFlashSize)
    throw FlashError("flash image " + quoted(path) + " has " + std::to_string(data.size()) +
                     " bytes; a flash image is exactly " + std::to_string(kFlashSize) +
                     " (256 KiB)");
  return FlashReader(std::move(data));
}

uint8_t FlashReader::byte(uint32_t addr) const {
  // The lower bound is tested first so that the subtraction cannot wrap. All flash reads through
  // the handle, header and table go through this check.
  if (addr < kFlashBase || addr - kFlashBase >= kFlashSize) {
    std::ostringstream m;
    m << "damaged flash image: read at 0x" << std::hex << std::uppercase << addr
      << " lies outside the flash";
    throw FlashError(m.str());
  }
  return image_[addr - kFlashBase];
}

uint16_t FlashReader::half(uint32_t addr) const {
  return static_cast<uint16_t>(byte(addr) | (byte(addr + 1) << 8));
}

uint32_t FlashReader::word(uint32_t addr) const {
  return half(addr) | (static_cast<uint32_t>(half(addr + 2)) << 16);
}

uint32_t FlashReader::tableEntry(int index) const {
  return word(kTableAddress + 4 * static_cast<uint32_t>(index));
}

int FlashReader::iteratorNext(int index) const {
  // Anything below -1 starts at entry 0, so passing the end value -2 back in would begin the walk
  // again; loops must stop on a negative result.
  for (int j = index < -1 ? 0 : index + 1; j < static_cast<int>(kTableEntries); ++j) {
    const uint32_t e = tableEntry(j);
    if (e != 0 && e != kFree) return j;
  }
  return -2;
}

int FlashReader::findFile(const std::string& name) const {
  // Reads every used header up to the match, so a damaged one before it throws even if the wanted
  // file is intact.
  for (int i = iteratorNext(-1); i >= 0; i = iteratorNext(i))
    if (info(i).name == name) return i;
  return -3;
}

// The index should be a used entry. A free one holds 0 or 0xFFFFFFFF, both outside the flash, so
// the first name byte read throws.
FileInfo FlashReader::info(int index) const {
  FileInfo fi;
  fi.index = index;
  fi.headerAddress = tableEntry(index);
  const uint32_t h = fi.headerAddress;
  for (uint32_t k = 0; k < 20; ++k) {
    const uint8_t c = byte(h + k);
    if (c == 0) break;
    fi.name.push_back(static_cast<char>(c));
  }
  fi.startAddress = word(h + 20);
  fi.fileSize = word(h + 24);
  fi.dataSize = word(h + 28);
  fi.checkSum = half(h + 32);
  fi.fileType = half(h + 34);
  return fi;
}

std::vector<FileInfo> FlashReader::list() const {
  std::vector<FileInfo> v;
  for (int i = iteratorNext(-1); i >= 0; i = iteratorNext(i)) v.push_back(info(i));
  return v;
}

FlashReader::Handle FlashReader::open(int index) const {
  Handle h;
  h.index = index;
  h.pos = 0;
  h.ptr = info(index).startAddress;
  h.nextSector = tableEntry(index) + kSectorTableOffset;
  return h;
}

void FlashReader::nextByte(Handle& h) const {
  h.pos += 1;
  h.ptr += 1;
  // Crossing into a new sector: follow a link if the slot is one, then load the data sector from
  // the slot and advance. A damaged sector number such as 0xFFFF gives an address outside the
  // flash, which byte() rejects when data is read there.
  if (h.ptr % kSectorSize == 0) {
    if (h.nextSector % kSectorSize == kLinkOffset)
      h.nextSector = kFlashBase | (static_cast<uint32_t>(half(h.nextSector)) << 8);
    h.ptr = kFlashBase | (static_cast<uint32_t>(half(h.nextSector)) << 8);
    h.nextSector += 2;
  }
}

std::size_t FlashReader::read(Handle& h, uint8_t* out, std::size_t len) const {
  const uint32_t dataSize = info(h.index).dataSize;
  std::size_t n = 0;
  for (; n < len; ++n) {
    // Tested before the byte is fetched, so the handle may rest just past the data, and a further
    // call returns 0.
    if (h.pos >= dataSize) break;
    out[n] = byte(h.ptr);
    nextByte(h);
  }
  return n;
}

std::vector<uint8_t> FlashReader::readAll(int index) const {
  const FileInfo fi = info(index);
  // Limits the claimed size before memory is reserved for it; an erased size field would ask for 4
  // GiB.
  if (fi.dataSize > kFlashSize)
    throw FlashError("damaged flash image: file " + quoted(fi.name) + " claims " +
                     std::to_string(fi.dataSize) + " data bytes, more than the flash holds");
  std::vector<uint8_t> data(fi.dataSize);
  Handle h = open(index);
  data.resize(read(h, data.data(), data.size()));
  return data;
}

}  // namespace zs
