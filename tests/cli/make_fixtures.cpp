// Writes the small files the command-line tests feed to zorsim into the directory given.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first whatever the host's byte order: 0x30 becomes 30 00 00 00.
void word(Bytes& b, uint32_t w) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// Header, 8 vectors branching to themselves, `code` at the entry.
Bytes program(const std::vector<uint32_t>& code) {
  // Twelve bytes, so the entry word that follows sits at offset 12.
  Bytes b = {'Z', 'O', 'R', 'B', 'I', 'N', 'A', 'R', 'Y', 0, 0, 0};
  // The code's file offset: 16 header bytes + 8 vectors of 4 bytes = 48 = 0x30.
  word(b, 0x30);
  for (int i = 0; i < 8; ++i) word(b, 0xEAFFFFFE);
  for (uint32_t w : code) word(b, w);
  return b;
}

bool write(const std::string& dir, const std::string& name, const Bytes& data) {
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream failed, so it also returns false.
  return static_cast<bool>(out);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fixtures DIR\n");
    return 1;
  }
  const std::string d = argv[1];
  // Writes RSTC_RCR = key | PROCRST: the run ends at once.
  const Bytes reset = program({0xE59F2008, 0xE59F3008, 0xE5823000, 0xEAFFFFFE, 0xFFFFFD00, 0xA5000001});
  const Bytes spin = program({0xEAFFFFFE});
  // Loads from an unmapped address.
  const Bytes fault = program({0xE59F2004, 0xE5923000, 0xEAFFFFFE, 0x00500000});
  // Each damaged copy starts from the 52-byte spin program.
  Bytes badMagic = spin;
  badMagic[0] = 'X';
  Bytes badEntry = spin;
  // The low byte of the entry word: 0x40 = 64 lies past the end of the 52 bytes.
  badEntry[12] = 0x40;
  Bytes truncated = spin;
  // Ends after the sixth vector, before any code.
  truncated.resize(40);
  Bytes oddLength = spin;
  // 53 bytes, no longer a whole number of words.
  oddLength.push_back(0);
  Bytes tooBig = spin;
  // One word more than 64 KiB after the header; the length stays a multiple of 4, so only the size
  // is wrong.
  tooBig.resize(16 + 64 * 1024 + 4, 0);

  // The chain stops at the first failed write, leaving the later files unwritten.
  bool ok = write(d, "reset.zor", reset) && write(d, "spin.zor", spin) &&
            write(d, "fault.zor", fault) && write(d, "badmagic.zor", badMagic) &&
            write(d, "badentry.zor", badEntry) && write(d, "truncated.zor", truncated) &&
            write(d, "oddlength.zor", oddLength) && write(d, "toobig.zor", tooBig) &&
            write(d, "small.bin", Bytes(1000, 0xFF)) &&
            write(d, "big.bin", Bytes(256 * 1024 + 1, 0xFF)) &&
            write(d, "a.txt", text("first file\n")) &&
            write(d, "b.txt", text("second file\nline two\n")) &&
            write(d, "name_longer_than_19.txt", text("x\n"));
  if (!ok) {
    std::fprintf(stderr, "make_fixtures: cannot write into %s\n", d.c_str());
    return 1;
  }
  return 0;
}
