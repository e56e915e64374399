#include "firmware_fixture.h"

#include "host/flashfs.h"
#include "host/loader.h"

namespace zs::test {

namespace {
const std::string kDir = ZOR_FIRMWARE_DIR;
}

const ElfImage& FirmwareTest::elf() {
  static const ElfImage image(kDir + "/firmware.elf");
  return image;
}

const std::vector<uint8_t>& FirmwareTest::programFile() {
  static const std::vector<uint8_t> file = readHostFile(kDir + "/firmware.zor");
  return file;
}

void FirmwareTest::SetUp() {
  BrickOptions options;
  options.strict = true;
  options.reports = &reports_;
  brick_ = std::make_unique<Brick>(options);
  m().setSymbols(&elf());
  FlashFile program{"firmware.zor", programFile(), true};
  std::vector<uint8_t> image = buildFlashImage({program});
  loadFlash(*brick_, image);
  FlashReader reader(image);
  handOver(*brick_, locateProgram(reader, "firmware.zor"));
}

void FirmwareTest::runTo(const std::string& fn, double maxSeconds) {
  RunResult r = m().runUntilPc(sym(fn), m().cyclesForSeconds(maxSeconds) + 100000000);
  ASSERT_EQ(r.reason, StopReason::Breakpoint) << toString(r.reason) << " " << r.detail << "\n"
                                              << reports_.str();
}

void FirmwareTest::boot() {
  // The bring-up's waits (clock start-up, LCD reset) take some 60 ms of simulated time.
  runSeconds(0.1);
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

void FirmwareTest::poke(uint32_t addr, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    m().write32(addr, w);
    addr += 4;
  }
}

void FirmwareTest::pokeString(uint32_t addr, const std::string& s) {
  m().writeBytes(addr, s.c_str(), s.size() + 1);
}

std::vector<uint8_t> FirmwareTest::font() const {
  const ElfImage::Symbol* f = elf().symbol("font_data");
  std::vector<uint8_t> bytes(f ? f->size : 0);
  if (f) m().readBytes(f->addr, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace zs::test
