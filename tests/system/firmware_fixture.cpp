/*
 * Builds a flash image in memory, loads it into a strict-mode Brick and hands control to the
 * program in it; the helpers then run the brick to a symbol, for a time or through a direct call.
 * start() replaces the brick, so m(), symbol look-ups and now() refer to the latest one, with time
 * counted from its hand-over. image_ follows what was last loaded, damage included, so tests can
 * derive their expectations from it.
 */
#include "firmware_fixture.h"

#include "host/flashfs.h"
#include "host/loader.h"
#include "front/screen_output.h"

namespace zs::test {

namespace {
const std::string kDir = ZOR_FIRMWARE_DIR;
const std::string kSamplesDir = ZOR_SAMPLES_DIR;
const std::string kProgramsDir = ZOR_PROGRAMS_DIR;
}

const ElfImage& FirmwareTest::elf() {
  // Kept until the process ends, so the pointer given to setSymbols outlives each brick.
  static const ElfImage image(kDir + "/firmware.elf");
  return image;
}

const std::vector<uint8_t>& FirmwareTest::programFile() {
  static const std::vector<uint8_t> file = readHostFile(kDir + "/firmware.zor");
  return file;
}

void FirmwareTest::SetUp() { start({}); }

void FirmwareTest::start(const std::vector<FlashFile>& others,
                         const std::function<void(std::vector<uint8_t>&)>& damage) {
  BrickOptions options;
  options.strict = true;
  options.reports = &reports_;
  // start() may run again within one test: the old brick goes before the new one is built.
  brick_.reset();
  brick_ = std::make_unique<Brick>(options);
  m().setSymbols(&elf());
  std::vector<FlashFile> files{{"firmware.zor", programFile(), true}};
  files.insert(files.end(), others.begin(), others.end());
  image_ = buildFlashImage(files);
  // Located before the damage is applied, so a broken table or header cannot spoil the hand-over
  // itself.
  const ProgramLocation program = locateProgram(FlashReader(image_), "firmware.zor");
  if (damage) damage(image_);
  loadFlash(*brick_, image_);
  handOver(*brick_, program);
  handOverSeconds_ = m().seconds();
}

std::vector<FlashFile> FirmwareTest::samples() {
  std::vector<FlashFile> files;
  // The order matters to callers: one test drops foo.bar by its index, 1.
  for (const char* name : {"data.txt", "foo.bar", "readme.txt"})
    files.push_back(flashFileFromHost(kSamplesDir + "/" + name));
  return files;
}

void FirmwareTest::eraseFileTable() {
  runTo("c_startup");
  // The whole flash is wiped, program included, hence the run to c_startup first.
  image_.assign(flashfs::kFlashSize, 0xFF);
  loadFlash(*brick_, image_);
}

std::vector<Shown> FirmwareTest::watchScreens(double seconds) {
  constexpr double kStep = 0.005, kSettle = 0.040;
  const Font f(fontFromElf(elf()));  // RAM holds it only once the start-up has copied it
  std::vector<Shown> all;
  auto look = [&] {
    ScreenText text = decode(brick().lcd().panel(), f);
    if (!brick().lcd().displayOn()) text.fill(std::string(kScreenColumns, ' '));
    if (!all.empty() && all.back().text == text) return;
    // The panel's own change time is finer than the 5 ms polling step.
    const double at = all.empty() ? now()
                                  : m().secondsAt(brick().lcd().changedAt()) - handOverSeconds_;
    if (!all.empty()) all.back().until = at;
    all.push_back({text, at, at});
  };
  look();
  const double end = now() + seconds;
  while (now() < end - 1e-9) {
    runSeconds(std::min(kStep, end - now()));
    // A failed ASSERT in runSeconds returns only from runSeconds, so the loop has to check for
    // itself.
    if (::testing::Test::HasFatalFailure()) break;
    look();
  }
  all.back().until = now();
  std::vector<Shown> out;
  // Drops half-drawn screens: of A for 900 ms, B for 10 ms and A again, both A entries remain. The
  // last one stays however short, as only the end of the watch cut it off.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].until - all[i].from >= kSettle || i + 1 == all.size()) out.push_back(all[i]);
  return out;
}

void FirmwareTest::runTo(const std::string& fn, double maxSeconds) {
  RunResult r = m().runUntilPc(sym(fn), m().cyclesForSeconds(maxSeconds) + 100000000);
  ASSERT_EQ(r.reason, StopReason::Breakpoint) << toString(r.reason) << " " << r.detail << "\n"
                                              << reports_.str();
}

void FirmwareTest::boot() {
  // The bring-up's waits (clock start-up, LCD reset) take some 60 ms of simulated time.
  runTo("zorfsDemo");
  m().jumpTo(sym("exit"));  // ARM code, from the Thumb of zorfsDemo's entry
  runSeconds(0.04);
  // With the background busy (the coprocessor link moves a byte every 24 us), the time may
  // have run out inside a handler: go on to the foreground, System mode with IRQ unmasked.
  RunResult r = m().runUntil(
      [this] { return (m().cpsr() & (cpu_mode::kModeMask | cpu_mode::kI)) == cpu_mode::kSys; },
      m().cyclesForSeconds(0.01));
  ASSERT_EQ(r.reason, StopReason::Condition) << toString(r.reason) << " " << r.detail << "\n"
                                             << reports_.str();
}

void FirmwareTest::runSeconds(double s) {
  RunResult r = m().runFor(s);
  ASSERT_EQ(r.reason, StopReason::TimeReached) << toString(r.reason) << " " << r.detail << "\n"
                                               << reports_.str();
}

uint32_t FirmwareTest::call(const std::string& fn, std::initializer_list<uint32_t> args) {
  // From a foreground point, so that a call at a fixed time never lands inside a handler.
  return m().callFromForeground(fn, args, m().cyclesForSeconds(5.0));
}

const ElfImage& FirmwareTest::placeScratch(const std::string& name) {
  scratch_ = std::make_unique<ElfImage>(kProgramsDir + "/scratch_" + name + ".elf");
  for (const auto& seg : scratch_->segments()) {
    EXPECT_GE(seg.paddr, kScratch) << name << ": a segment below the scratch RAM";
    // The end is exclusive: 0x100 bytes at 0x00209F00 end exactly at kScratchEnd and fit.
    EXPECT_LE(seg.paddr + seg.memSize, kScratchEnd) << name << ": a segment past the scratch RAM";
  }
  EXPECT_TRUE(m().loadElf(*scratch_)) << reports_.str();
  return *scratch_;
}

void FirmwareTest::poke(uint32_t addr, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    m().write32(addr, w);
    addr += 4;
  }
}

void FirmwareTest::pokeString(uint32_t addr, const std::string& s) {
  // The extra byte is the terminator: "HELLO, BRICK" writes 13 bytes.
  m().writeBytes(addr, s.c_str(), s.size() + 1);
}

std::vector<uint8_t> FirmwareTest::font() const {
  // Without the symbol the result is empty. The bytes come from RAM, so the start-up must have
  // copied them first.
  const ElfImage::Symbol* f = elf().symbol("font_data");
  std::vector<uint8_t> bytes(f ? f->size : 0);
  if (f) m().readBytes(f->addr, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace zs::test
