// The file system demonstration of the real firmware file, as the panel shows it: the listing,
// the text files line by line, their waits, and what a missing file, an empty flash and a
// damaged flash do to it.
#include <cstdio>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "front/screen_output.h"

namespace zs::test {
namespace {

constexpr double kSecond = 1000000.0 / 1048576.0;  // busywait(1000000)
constexpr double kFrame = 0.035;                   // a screen shows up within a refresh frame
// busywait is calibrated to 2 %, and the handlers that cut into it (the coprocessor link's
// bytes above all) stretch it by a few per cent more.
constexpr double kWaitError = 0.07;

std::string row(const std::string& s) { return s + std::string(16 - std::min<std::size_t>(16, s.size()), ' '); }

// The text screen a list of lines makes, each line cut to rows of 16 and padded.
ScreenText screenOf(const std::vector<std::string>& lines) {
  ScreenText t;
  t.fill(std::string(16, ' '));
  std::size_t y = 0;
  for (const std::string& l : lines) {
    for (std::size_t at = 0; at == 0 || at < l.size(); at += 16) {
      if (y < 8) t[y++] = row(l.substr(at, 16));
    }
  }
  return t;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}

std::string show(const ScreenText& t) { return format(0, t); }

class Demo : public FirmwareTest {
 protected:
  // The screens the demonstration is expected to show for the current flash, in order, with
  // how long each stands, up to and including the last text file's final screen.
  struct Expect {
    ScreenText text;
    double seconds;
  };
  std::vector<Expect> expected() const {
    const FlashReader reader(flashImage());
    std::vector<Expect> out;
    const std::vector<FileInfo> files = reader.list();
    for (std::size_t k = 0; k < files.size(); ++k) {
      const FileInfo& f = files[k];
      out.push_back({screenOf({f.name, "fs " + std::to_string(f.fileSize),
                               "ds " + std::to_string(f.dataSize),
                               std::string("linear? ") + (f.linear() ? "1" : "0")}),
                     4 * kSecond + (k + 1 == files.size() ? kSecond : 0)});
    }
    for (const char* name : {"foo.bar", "data.txt"}) {
      const int i = reader.findFile(name);
      if (i < 0) {
        out.push_back({screenOf({std::string("File <") + name + "> not found"}), 5 * kSecond});
        continue;
      }
      FlashReader::Handle h = reader.open(i);
      const std::vector<uint8_t> data = reader.readAll(i);
      std::string line;
      auto header = [&] {
        return std::vector<std::string>{"pos " + std::to_string(h.pos), "ptr " + hex(h.ptr)};
      };
      std::vector<std::string> lines = header();
      for (uint8_t c : data) {
        uint8_t b;
        reader.read(h, &b, 1);
        if (c == '\n') {
          lines.push_back(line);
          out.push_back({screenOf(lines), kSecond});
          line.clear();
          lines = header();
        } else {
          line += static_cast<char>(c);
        }
      }
      lines.push_back(line);
      out.push_back({screenOf(lines), kSecond});
    }
    return out;
  }

  // Runs the demonstration and checks every screen and how long it stood; returns them.
  std::vector<Shown> expectDemonstration() {
    const std::vector<Expect> want = expected();
    double total = 0;
    for (const Expect& e : want) total += e.seconds;
    const std::vector<Shown> shown = watchScreens(total * (1 + kWaitError) + 0.3);
    EXPECT_GE(shown.size(), want.size() + 1);
    if (shown.size() < want.size() + 1) return shown;
    EXPECT_EQ(shown[0].text, screenOf({})) << "the blank panel of the bring-up";
    for (std::size_t k = 0; k < want.size(); ++k) {
      SCOPED_TRACE("screen " + std::to_string(k) + "\n" + show(want[k].text));
      EXPECT_EQ(shown[k + 1].text, want[k].text) << show(shown[k + 1].text);
      if (shown[k + 1].text != want[k].text) return shown;
      if (k + 1 < want.size()) {
        EXPECT_NEAR(shown[k + 1].until - shown[k + 1].from, want[k].seconds,
                    kWaitError * want[k].seconds + kFrame);
      }
    }
    // The bring-up's waits come first; the demonstration starts soon after.
    EXPECT_LT(shown[1].from, 0.1);
    return shown;
  }
};

// The expectation is a model of the screens; the tricky ones are also written out, so that
// the test is not only the model agreeing with itself.
TEST_F(Demo, ListsEveryFileThenPagesThroughBothTextFiles) {
  start(samples());
  const std::vector<Shown> shown = expectDemonstration();
  EXPECT_EQ(m().stats().faults, 0u);

  const FlashReader reader(flashImage());
  const FileInfo foo = reader.info(reader.findFile("foo.bar"));
  auto find = [&](const std::string& row0) -> const Shown* {
    for (const Shown& s : shown)
      if (s.text[0] == row(row0)) return &s;
    return nullptr;
  };
  const Shown* first = find("pos 0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text[1], row("ptr " + hex(foo.startAddress)));
  EXPECT_EQ(first->text[2], row("foo.bar"));
  const Shown* wrapped = find("pos 69");
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->text[2], "This line is rat");
  EXPECT_EQ(wrapped->text[3], "her longer than ");
  EXPECT_EQ(wrapped->text[4], "the screen is wi");
  EXPECT_EQ(wrapped->text[5], "de, so it wraps.");
  EXPECT_EQ(wrapped->text[6], row(""));
  const Shown* last = find("pos 226");
  ASSERT_NE(last, nullptr) << "data.txt ends in a line feed: a screen of the header alone";
  EXPECT_EQ(last->text[2], row(""));

  // Then the main loop: its read-outs on rows 1, 3, 4 and 5 over what the last screen left.
  runSeconds(1.5);
  const ScreenText loop = decode(brick().lcd().panel(), fontFromElf(elf()));
  EXPECT_EQ(loop[0], row("pos 226"));
  // Port 0 with nothing connected, over eight blanked cells; the rest of the row stays.
  EXPECT_EQ(loop[1], "1023    " + last->text[1].substr(8));
  EXPECT_EQ(loop[3].rfind("batt: ", 0), 0u) << loop[3];
  EXPECT_EQ(loop[4], row("0"));
  EXPECT_EQ(loop[5], row("0"));
}

TEST_F(Demo, AMissingFooBarShowsNotFoundForFiveSeconds) {
  std::vector<FlashFile> files = samples();
  files.erase(files.begin() + 1);  // foo.bar
  start(files);
  expectDemonstration();
}

TEST_F(Demo, AnEmptyFlashShowsNoListingAndTheDemonstrationEnds) {
  eraseFileTable();
  runTo("zorfsDemo");
  const uint32_t back = m().reg(14);
  const double t0 = now();
  const std::vector<Shown> shown = watchScreens(1.2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, screenOf({"File <foo.bar> not found"}));
  EXPECT_NEAR(shown[1].from - t0, kSecond, kWaitError * kSecond + kFrame)
      << "no listing: only the 1 s wait";
  RunResult r = m().runUntilPc(back, m().cyclesForSeconds(12.0));
  ASSERT_EQ(r.reason, StopReason::Breakpoint) << "zorfsDemo returned";
  EXPECT_NEAR(now() - t0, 11 * kSecond, kWaitError * 11 * kSecond);
  runSeconds(0.5);
  const ScreenText loop = decode(brick().lcd().panel(), fontFromElf(elf()));
  EXPECT_EQ(loop[3].rfind("batt: ", 0), 0u) << "the main loop runs: " << loop[3];
}

// Damaged headers and tables: the demonstration shows what it can, reads nothing outside the
// flash (strict mode stops a run at any such access) and ends.
TEST_F(Demo, ADamagedFlashNeitherFaultsNorHangsTheDemonstration) {
  std::vector<FlashFile> files = {
      {"unterminated", {'x', '\n'}},
      {"placeholder", {}},
      // "one", then "two!" up to the end of the first sector, whose successor lies outside.
      {"foo.bar", {'o', 'n', 'e', '\n', 't', 'w', 'o', '!', 'l', 'o', 's', 't', '\n'}, false, 0xF8},
      {"data.txt", {'h', 'i', '\n'}},
  };
  start(files, [](std::vector<uint8_t>& img) {
    const FlashReader reader(img);
    auto put16 = [&](uint32_t a, uint16_t v) {
      img[a - flashfs::kFlashBase] = static_cast<uint8_t>(v);
      img[a - flashfs::kFlashBase + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](uint32_t a, uint32_t v) {
      put16(a, static_cast<uint16_t>(v));
      put16(a + 2, static_cast<uint16_t>(v >> 16));
    };
    const uint32_t unterminated = reader.info(1).headerAddress;
    for (uint32_t k = 0; k < 20; ++k) img[unterminated - flashfs::kFlashBase + k] = 'n';
    put32(flashfs::kTableAddress + 4 * 2, 0xFFFFFFFE);  // the placeholder's entry
    put16(reader.info(3).headerAddress + 36, 0xFFFF);  // foo.bar's second sector
    // data.txt: a sector table that loops on its own continuation page, DataSize erased.
    const uint32_t h = reader.info(4).headerAddress;
    put32(h + 28, 0xFFFFFFFF);
    for (uint32_t e = h + 36; e < h + 254; e += 2) put16(e, 1000);
    put16(h + 254, 1000);
    for (uint32_t e = 0; e < 256; e += 2) put16(flashfs::sectorAddress(1000) + e, 1000);
  });
  runTo("zorfsDemo");
  const uint32_t back = m().reg(14);
  const std::vector<Shown> shown = watchScreens((5 * 4 + 1 + 2) * kSecond * (1 + kWaitError) + 0.3);
  std::string all;
  for (const Shown& sh : shown) all += format(sh.from, sh.text);
  // The blank panel at the start stood for less than a frame: the listing comes first.
  ASSERT_GE(shown.size(), 8u) << all;
  EXPECT_EQ(shown[1].text, screenOf({"", "fs 256", "ds 2", "linear? 0"})) << "unterminated name";
  EXPECT_EQ(shown[2].text, screenOf({"", "fs 0", "ds 0", "linear? 0"})) << "0xFFFFFFFE";
  const uint32_t fooStart = FlashReader(flashImage()).info(3).startAddress;
  EXPECT_EQ(shown[5].text, screenOf({"pos 0", "ptr " + hex(fooStart), "one"}));
  EXPECT_EQ(shown[6].text, screenOf({"pos 4", "ptr " + hex(fooStart + 4), "two!?"}))
      << "the data broke off after the first sector";
  EXPECT_EQ(shown[7].text, screenOf({"pos 0", "ptr " + hex(FlashReader(flashImage()).info(4).startAddress), "hi"}))
      << "data.txt";
  // data.txt's table loops: it is read up to the flash's size, then the demonstration ends.
  RunResult r = m().runUntilPc(back, m().cyclesForSeconds(60.0));
  ASSERT_EQ(r.reason, StopReason::Breakpoint) << toString(r.reason) << " " << r.detail;
  EXPECT_EQ(m().stats().faults, 0u);
  EXPECT_EQ(m().stats().unmodelled, 0u) << reports_.str();
}

}  // namespace
}  // namespace zs::test
