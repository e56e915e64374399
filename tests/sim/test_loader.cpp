// Program file checks, finding a program in flash, the hand-over state and the run loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "front/run.h"
#include "host/flashfs.h"
#include "host/loader.h"
#include "soc/sysregs.h"

namespace zs {
namespace {

// The offset field counts words from pc, which reads 8 bytes ahead in ARM state. 0xFFFFFE is -2
// words, so the target is address + 8 - 8, the instruction itself.
constexpr uint32_t kBranchSelf = 0xEAFFFFFE;
constexpr uint32_t kPushR0 = 0xE52D0004;  // str r0, [sp, #-4]!
constexpr uint32_t kPopR0 = 0xE49D0004;   // ldr r0, [sp], #4

// Header, a vector table of branches to self, then `code` at the entry.
std::vector<uint8_t> programFile(const std::vector<uint32_t>& code) {
  // The last four bytes are the entry offset, low byte first: 0x30 = 48, which is the 16 header
  // bytes plus eight 4-byte vectors. The code therefore starts at the entry only as long as
  // exactly eight vectors follow the header.
  std::vector<uint8_t> f = {'Z', 'O', 'R', 'B', 'I', 'N', 'A', 'R', 'Y', 0, 0, 0, 0x30, 0, 0, 0};
  auto word = [&](uint32_t w) {
    // Words go out low byte first, as the little-endian CPU reads them back.
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(w >> (8 * i)));
  };
  for (int i = 0; i < 8; ++i) word(kBranchSelf);
  for (uint32_t w : code) word(w);
  return f;
}

// Pushes and pops r0 (the stack must be valid), then writes `value` to `reg` and spins.
std::vector<uint8_t> storeProgram(uint32_t reg, uint32_t value) {
  // The loads count from their own address + 8. The first is at code offset 8 and reads 8 + 8 + 8
  // = 24, which is `reg`; the second is at 12 and reads 28, which is `value`. Adding or removing
  // an instruction between the loads and these two words means changing both offsets.
  return programFile({kPushR0, kPopR0,
                      0xE59F2008,  // ldr r2, [pc, #8]
                      0xE59F3008,  // ldr r3, [pc, #8]
                      0xE5823000,  // str r3, [r2]
                      kBranchSelf, reg, value});
}

// The file is 16 + 32 + 12 = 60 bytes long, a length the size cases of the checks below start
// from.
std::vector<uint8_t> spinProgram() { return programFile({kPushR0, kPopR0, kBranchSelf}); }

struct BadProgram {
  const char* what;
  std::vector<uint8_t> file;
  // Only a part of the expected text; it is searched for within the whole message.
  const char* message;
};

// Takes the file by value, so the caller's good copy stays intact for the next case.
std::vector<uint8_t> edited(std::vector<uint8_t> f, std::size_t at, uint8_t v) {
  f[at] = v;
  return f;
}
std::vector<uint8_t> resized(std::vector<uint8_t> f, std::size_t n) {
  // Cuts the tail off or pads with zero bytes, depending on which side of the present size n lies.
  f.resize(n, 0);
  return f;
}

TEST(LoaderCheck, RejectsFilesThatCannotBeStarted) {
  const std::vector<uint8_t> good = spinProgram();
  // Each bad file is meant to trip one rule. 48 bytes end just where the code would begin; 60 + 2
  // = 62 is not a multiple of four; 16 + 65536 + 4 is a whole number of words, so only the RAM
  // limit is left to refuse it.
  const std::vector<BadProgram> cases = {
      {"empty", {}, "0 bytes, too short for the 16-byte header"},
      {"header cut short", resized(good, 15), "15 bytes, too short for the 16-byte header"},
      {"wrong magic", edited(good, 0, 'X'), "does not start with \"ZORBINARY\""},
      {"magic not followed by zeros", edited(good, 10, 1), "does not start with \"ZORBINARY\""},
      {"entry offset 0x34", edited(good, 12, 0x34), "entry offset is 0x00000034"},
      {"entry offset in the high byte", edited(good, 15, 1), "entry offset is 0x01000030"},
      {"no code at the entry", resized(good, 48), "is truncated: 48 bytes"},
      {"not whole words", resized(good, good.size() + 2), "not a whole number of 32-bit words"},
      {"larger than RAM", resized(good, 16 + 64 * 1024 + 4), "more than the 65536 bytes of RAM"},
  };
  for (const BadProgram& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      checkProgram(c.file, "'p.zor'");
      ADD_FAILURE() << "accepted";
    } catch (const ProgramError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
      // The label passed in by the caller has to turn up in the message, so that a user can tell
      // which file was refused.
      EXPECT_NE(m.find("'p.zor'"), std::string::npos) << m;
    }
  }
  // Both ends of the size range are inclusive: kMinSize bytes pass, and so do 16 + 65536 = 65552
  // bytes, four fewer than the case refused above.
  EXPECT_NO_THROW(checkProgram(resized(good, program::kMinSize), "x"));
  EXPECT_NO_THROW(checkProgram(resized(good, 16 + 64 * 1024), "x"));  // fills RAM exactly
}

TEST(LoaderLocate, FindsOnlyAStartableLinearFile) {
  const std::vector<uint8_t> prog = spinProgram();
  // "text" holds the same valid program as "p.zor" and differs only in the linear flag, so its
  // refusal must come from the flag. "bad.zor" is linear, so its refusal must come from the
  // contents.
  const std::vector<uint8_t> img = buildFlashImage({FlashFile{"text", prog, false},
                                                    FlashFile{"bad.zor", {1, 2, 3, 4}, true},
                                                    FlashFile{"p.zor", prog, true}});
  FlashReader r(img);
  const ProgramLocation p = locateProgram(r, "p.zor");
  // Files are numbered in the order they were given to buildFlashImage, so index 2 is "p.zor".
  EXPECT_EQ(p.address, r.info(2).startAddress);
  EXPECT_EQ(p.length, prog.size());
  // ARM instructions are fetched from word addresses and the program runs where it lies in flash.
  EXPECT_EQ(p.address % 4, 0u);

  // Turns either outcome into a string. A file taken by mistake yields "accepted", which then
  // fails the comparison with the expected message.
  auto message = [&](const FlashReader& fr, const std::string& name) {
    try {
      locateProgram(fr, name);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(r, "none"), "no file named 'none' in the flash image");
  EXPECT_EQ(message(r, "text"), "file 'text' is not linear; only a linear file can be started");
  EXPECT_NE(message(r, "bad.zor").find("too short for the 16-byte header"), std::string::npos);

  // Marked linear, but the second sector is listed elsewhere.
  std::vector<uint8_t> split = buildFlashImage({FlashFile{"p.zor", resized(prog, 16 + 512), true}});
  // headerAddress is an address as the CPU sees it; taking off the flash base gives the index into
  // the image vector.
  const uint32_t h = FlashReader(split).info(0).headerAddress - flashfs::kFlashBase;
  split[h + flashfs::kSectorTableOffset] = 0x00;  // FileSectorTable[0]: sector 0 (the header)
  split[h + flashfs::kSectorTableOffset + 1] = 0x00;
  EXPECT_NE(message(FlashReader(split), "p.zor").find("is marked linear but its data does not lie"),
            std::string::npos);
}

// A test calls start() before it looks at the brick: until then `loc` is not filled in and no
// program has been loaded.
class LoaderHandOver : public ::testing::Test {
 protected:
  // Builds the flash with `prog` as "p.zor" after a text file, and hands over to it.
  void start(const std::vector<uint8_t>& prog) {
    // The text file comes first so that the program does not sit at the very start of the file
    // data, and a wrong address would show.
    image = buildFlashImage({FlashFile{"notes.txt", std::vector<uint8_t>(300, 'n'), false},
                             FlashFile{"p.zor", prog, true}});
    // The flash contents go in first, because handOver points the CPU at an address inside them.
    loadFlash(brick, image);
    loc = locateProgram(FlashReader(image), "p.zor");
    handOver(brick, loc);
  }
  Machine& m() { return brick.machine(); }

  std::ostringstream reports;
  // `reports` is declared above the brick, which holds a pointer to it: it is built earlier and
  // destroyed later.
  Brick brick{BrickOptions{true, nullptr, &reports}};
  std::vector<uint8_t> image;
  ProgramLocation loc;
};

TEST_F(LoaderHandOver, LeavesTheBrickAsTheResidentFirmwareDoes) {
  const std::vector<uint8_t> prog = spinProgram();
  start(prog);
  // The CPU at the entry, in SVC mode with interrupts unmasked.
  EXPECT_EQ(m().pc(), loc.address + 0x30);
  EXPECT_EQ(m().reg(0), loc.address);
  EXPECT_EQ(m().reg(1), prog.size());
  // The low byte holds the mode and the mask bits. 0x13 is SVC mode with I (0x80), F (0x40) and
  // the Thumb bit (0x20) clear.
  EXPECT_EQ(m().cpsr() & 0xFF, 0x13u);
  const uint32_t sp = m().reg(13);
  EXPECT_GE(sp, Machine::kRamBase + 0xF000);
  // The end of RAM itself is a valid value: a push lowers sp before it stores, so the first word
  // lands inside RAM.
  EXPECT_LE(sp, Machine::kRamBase + Machine::kRamSize);
  // The file lies in flash at that address.
  std::vector<uint8_t> inFlash(prog.size());
  ASSERT_TRUE(m().readBytes(loc.address, inFlash.data(), inFlash.size()));
  EXPECT_EQ(inFlash, prog);
  // Clock, remap, tick, watchdog, pins; no interrupt source enabled.
  EXPECT_NEAR(m().mckHz(), 48054857.0, 1.0);
  // The machine and the memory controller each report the remap state, and the two have to agree.
  EXPECT_TRUE(m().remapped());
  EXPECT_TRUE(brick.mc().remapped());
  EXPECT_TRUE(brick.pit().running());
  EXPECT_EQ(m().read32(base::kPit + Pit::MR), handover::kPitMr);
  EXPECT_TRUE(brick.wdt().disabled());
  EXPECT_TRUE(brick.wdt().modeWritten());
  // With every source masked here, the unmasked CPU cannot take an interrupt through the
  // controller before the program has enabled one, even though the tick already runs.
  EXPECT_EQ(m().read32(base::kAic + Aic::IMR), 0u);
  EXPECT_TRUE(brick.pmc().peripheralClockEnabled(pid::kPioa));
  EXPECT_TRUE(brick.pio().outputEnabled(10));
  EXPECT_TRUE(brick.pio().level(10));
  EXPECT_FALSE(brick.pio().level(23));
  // RAM holds leftovers, also at address 0.
  EXPECT_EQ(m().read32(Machine::kRamBase + 0x100), handover::kRamFill);
  // After the remap the same RAM word shows at address 0, so both reads give the fill value.
  EXPECT_EQ(m().read32(0x100), handover::kRamFill);
  // Nothing the hand-over does to the registers may itself cause an access report.
  EXPECT_EQ(reports.str(), "");
}

TEST_F(LoaderHandOver, APeripheralResetUndoesWhatTheResidentFirmwareSetUp) {
  // RSTC_RCR = key | PERRST, then spin.
  start(storeProgram(base::kRstc, 0xA5000004));
  // A peripheral reset leaves the CPU running, so the program reaches its final branch and the
  // time runs out. It survives the loss of the remap because it executes at its flash address, not
  // at address 0.
  ASSERT_EQ(m().runFor(0.001).reason, StopReason::TimeReached) << reports.str();
  EXPECT_FALSE(brick.pit().running());
  EXPECT_FALSE(m().remapped());
  EXPECT_FALSE(brick.pmc().peripheralClockEnabled(pid::kPioa));
  EXPECT_FALSE(brick.pio().outputEnabled(10));
  EXPECT_NEAR(m().mckHz(), 48054857.0, 1.0);  // the clock generator stays
  EXPECT_EQ(m().stats().faults, 0u);
}

// Records the times of its onSlice calls and asks for one at an exact time.
struct Recorder : RunObserver {
  // A time that is already past asks for nothing. With the initial 0 only the regular slices
  // occur, and a wish that has been met can stay in place.
  double want = 0;
  std::vector<double> slices;
  int starts = 0, ends = 0;
  RunSummary last;
  void onStart(RunContext&) override { ++starts; }
  void onSlice(RunContext& c) override { slices.push_back(c.time()); }
  void onEnd(RunContext&, const RunSummary& s) override {
    ++ends;
    last = s;
  }
  double nextTime(const RunContext&) override { return want; }
};

TEST_F(LoaderHandOver, RunEndsWhenTheProgramResetsTheProcessor) {
  start(storeProgram(base::kRstc, 0xA5000001));  // key | PROCRST
  std::ostringstream out;
  RunContext ctx{brick, nullptr, out};
  Recorder rec;
  const RunSummary s = runBrick(ctx, RunConfig{}, {&rec});
  EXPECT_EQ(s.end, RunEnd::ProgramEnded) << s.detail;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.stats.resets, 1u);
  // Five is push, pop, two loads and the store that triggers the reset.
  EXPECT_GE(s.stats.instructions, 5u);  // the rest of the block may run too
  EXPECT_LT(s.simSeconds, 0.001);
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(rec.ends, 1);
  // The run ends long before a full slice is over, yet observers still get one onSlice call.
  EXPECT_EQ(rec.slices.size(), 1u);
  EXPECT_EQ(rec.last.end, RunEnd::ProgramEnded);
}

TEST_F(LoaderHandOver, RunGoesInSlicesForTheDurationAndMeetsObserverTimes) {
  start(spinProgram());
  std::ostringstream out;
  RunContext ctx{brick, nullptr, out};
  Recorder rec;
  rec.want = 0.0123;
  RunConfig cfg;
  cfg.duration = 0.05;
  const RunSummary s = runBrick(ctx, cfg, {&rec});
  EXPECT_EQ(s.end, RunEnd::Duration);
  EXPECT_NEAR(s.simSeconds, 0.05, 1e-6);
  EXPECT_NEAR(static_cast<double>(s.cycles), 0.05 * 48054857.0, 100.0);
  // 10 ms slices, one cut at the wished time.
  ASSERT_EQ(rec.slices.size(), 6u);
  EXPECT_NEAR(rec.slices[0], 0.010, 1e-6);
  EXPECT_NEAR(rec.slices[1], 0.0123, 1e-6);
  EXPECT_NEAR(rec.slices[2], 0.0223, 1e-6);
  EXPECT_NEAR(rec.slices.back(), 0.05, 1e-6);
  std::ostringstream summary;
  printSummary(summary, s);
  EXPECT_NE(summary.str().find("simulated time: 0.050000 s"), std::string::npos) << summary.str();
  // The speed ratio depends on the host, so only its label is looked for.
  EXPECT_NE(summary.str().find("x real time"), std::string::npos);
}

TEST_F(LoaderHandOver, StrictRunStopsAtAFault) {
  // The first load reads 0 + 8 + 4 = 12, the fourth word, so r2 becomes 0x00500000 and the second
  // load faults there.
  start(programFile({0xE59F2004,  // ldr r2, [pc, #4]
                     0xE5923000,  // ldr r3, [r2]
                     kBranchSelf, 0x00500000}));
  std::ostringstream out;
  RunContext ctx{brick, nullptr, out};
  RunConfig cfg;
  // Only an upper bound: if the fault did not stop the run, it would end by duration and fail the
  // check below instead of hanging.
  cfg.duration = 1;
  const RunSummary s = runBrick(ctx, cfg, {});
  EXPECT_EQ(s.end, RunEnd::Strict);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.stats.faults, 1u);
  EXPECT_NE(s.detail.find("0x00500000"), std::string::npos) << s.detail;
}

TEST_F(LoaderHandOver, RunStopsWhenInterrupted) {
  start(spinProgram());
  std::ostringstream out;
  RunContext ctx{brick, nullptr, out};
  // The flag is set before the run starts, so the test needs no second thread and no timing.
  std::atomic<bool> stop{true};
  RunConfig cfg;
  cfg.interrupt = &stop;
  EXPECT_EQ(runBrick(ctx, cfg, {}).end, RunEnd::Interrupted);
}

}  // namespace
}  // namespace zs
