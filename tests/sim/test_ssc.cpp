// The SSC transmitter and its PDC channel by direct register calls: word timing from the
// divider, bit order, the idle level on TD, the status flags and interrupt line, the PDC's
// end-of-buffer chaining as the sound handler uses it, and the access rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"
#include "soc/pdc.h"
#include "soc/ssc.h"

using namespace zs;

namespace {

// Drives the transmitter on a bare scheduler and records its output: words and idle starts from
// the TD listener, levels from the pin callback, and rule breaches in Reports. A value written to
// THR moves to the shifter once the transmitter is enabled and has a bit clock; the PDC can supply
// the words instead, from the bench's memory. Tests call setUp before sending, then let time pass
// with runTo or runFor and compare start times, bits and flags.
constexpr uint32_t kMemBase = 0x00200000;
constexpr uint32_t kSoundTfmr = 0x7BF;  // DATLEN 31, DATDEF 1, MSBF, DATNB 7

struct Reports : Diagnostics {
  std::vector<std::string> forbiddenList;
  std::vector<uint32_t> unmodelledList;
  void unmodelled(const std::string&, uint32_t address, bool, uint32_t) override {
    unmodelledList.push_back(address);
  }
  void forbidden(const std::string&, uint32_t, const std::string& what) override {
    forbiddenList.push_back(what);
  }
};

struct SscBench {
  Scheduler sched;
  bool clock = true;
  std::vector<uint32_t> mem = std::vector<uint32_t>(0x100);
  std::vector<Ssc::TdWord> words;
  std::vector<std::pair<Cycles, bool>> idles;
  std::vector<bool> pin;  // every level given to the TD pin
  Reports reports;
  Ssc ssc{sched, [this] { return clock; },
          [this](uint32_t a, unsigned size) -> uint32_t {
            // The subtraction is unsigned, so an address below kMemBase wraps to a huge index and
            // reads as 0, like one past the end.
            const uint32_t i = (a - kMemBase) / 4;
            const uint32_t w = i < mem.size() ? mem[i] : 0;
            // Narrow reads pick little-endian lanes: with 0x44332211 in memory, one byte at offset
            // 1 gives 0x22.
            return size == 4 ? w : (w >> (8 * (a & 3))) & (size == 1 ? 0xFFu : 0xFFFFu);
          },
          [this](bool level) { pin.push_back(level); }};

  SscBench() {
    ssc.setBase(Ssc::kBase);
    ssc.attachDiagnostics(&reports);
    ssc.setTdListener({[this](const Ssc::TdWord& w) { words.push_back(w); },
                       [this](Cycles t, bool level) { idles.emplace_back(t, level); }});
  }
  // What soundInit does, then a divider.
  void setUp(uint32_t div, uint32_t tfmr = kSoundTfmr) {
    ssc.write(Ssc::IDR, 0xFFFFFFFF);
    // The software reset has to come before the mode writes and the enable, since it clears DATDEF
    // and the interrupt mask.
    ssc.write(Ssc::CR, Ssc::kSwRst);
    ssc.write(Ssc::TCMR, 0x4);
    ssc.write(Ssc::TFMR, tfmr);
    ssc.write(Ssc::CR, Ssc::kTxEn);
    ssc.write(Ssc::CMR, div);
  }
  void runTo(Cycles t) {
    // Stops at every due time, including `t` itself, so that an event which schedules another one
    // is handled at its own cycle and not late at `t`.
    while (sched.nextDue() <= t) {
      sched.advanceTo(sched.nextDue());
      sched.runDue();
    }
    sched.advanceTo(t);
  }
  void runFor(Cycles d) { runTo(sched.now() + d); }
  // True only if all of `bits` are set. A false result for several bits doesn't mean that all are
  // clear; for that, mask SR directly.
  bool has(uint32_t bits) { return (ssc.peek(Ssc::SR) & bits) == bits; }
};

struct WordCase {
  const char* what;
  uint32_t div;
  uint32_t tfmr;
  uint32_t value;
  unsigned count;     // bits per word
  // Right-aligned in `count` bits, so bit 0 is the last one sent whatever the word length.
  uint32_t sent;      // the bits in sending order, first at the top
  bool firstBit;
};

class SscWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(SscWords, ShiftsAtMckOverTwoDivMsbOrLsbFirst) {
  const WordCase c = GetParam();
  SscBench b;
  b.setUp(c.div, c.tfmr);
  // Drops the levels that setUp may have put on the pin, so that front() is the word's first bit.
  b.pin.clear();
  const Cycles start = b.sched.now();
  b.ssc.write(Ssc::THR, c.value);
  // The listener gets a word when it starts, not when it ends, so the entry is there before any
  // time has passed.
  ASSERT_EQ(b.words.size(), 1u);
  EXPECT_EQ(b.words[0].start, start);
  EXPECT_EQ(b.words[0].bitCycles, 2u * c.div);
  EXPECT_EQ(b.words[0].count, c.count);
  EXPECT_EQ(b.words[0].bits, c.sent);
  ASSERT_FALSE(b.pin.empty());
  EXPECT_EQ(b.pin.front(), c.firstBit) << "TD takes the first bit as the word starts";
  EXPECT_TRUE(b.has(Ssc::kTxRdy)) << "THR moved to the shifter at once";
  EXPECT_FALSE(b.has(Ssc::kTxEmpty));
  const Cycles wordCycles = 2u * c.div * c.count;
  // Part-way, TD shows the bit being sent.
  b.runTo(start + 2u * c.div * (c.count - 1) + 1);
  // The time is now one cycle into the last bit. For "byte", bits last 2 cycles, so the eighth
  // starts at 14 and is sampled at 15.
  EXPECT_EQ(b.ssc.tdLevel(), (c.sent & 1u) != 0) << "last bit";
  b.runTo(start + wordCycles - 1);
  EXPECT_TRUE(b.ssc.busy());
  b.runTo(start + wordCycles);
  EXPECT_FALSE(b.ssc.busy());
  EXPECT_TRUE(b.has(Ssc::kTxEmpty));
  EXPECT_EQ(b.ssc.tdLevel(), (c.tfmr & Ssc::kDatDef) != 0) << "DATDEF between words";
  EXPECT_EQ(b.pin.back(), (c.tfmr & Ssc::kDatDef) != 0);
}

// Bits 0 to 4 of the TFMR value are the word length less one, 0x20 is DATDEF and 0x80 is MSB
// first. 0x3F lacks 0x80, so the value 1 goes out as 0x80000000; 0x87 has length field 7, so 0x1A5
// is cut to its low byte 0xA5.
INSTANTIATE_TEST_SUITE_P(
    Formats, SscWords,
    ::testing::Values(WordCase{"sound", 107, kSoundTfmr, 0xF0F0C080, 32, 0xF0F0C080, true},
                      WordCase{"lsbfirst", 3, 0x3F, 0x00000001, 32, 0x80000000, true},
                      WordCase{"byte", 1, 0x87, 0x1A5, 8, 0xA5, true},
                      WordCase{"idlelow", 2, 0x9F, 0x7FFFFFFF, 32, 0x7FFFFFFF, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SscTransmit, WordsFollowBackToBackAndNothingShiftsWithoutClock) {
  SscBench b;
  b.setUp(0);  // DIV = 0: no bit clock
  b.ssc.write(Ssc::THR, 1);
  b.runFor(100000);
  EXPECT_TRUE(b.words.empty());
  EXPECT_FALSE(b.has(Ssc::kTxRdy)) << "the word waits in THR";

  b.clock = false;  // peripheral clock off: no word starts either
  b.ssc.write(Ssc::CMR, 10);
  b.runFor(100000);
  EXPECT_TRUE(b.words.empty());
  b.clock = true;
  // The bench's flag is a plain bool that the transmitter can't watch; this call makes it look
  // again and start the waiting word.
  b.ssc.clockChanged();
  ASSERT_EQ(b.words.size(), 1u);
  b.ssc.write(Ssc::THR, 2);  // into THR while the first shifts
  EXPECT_FALSE(b.has(Ssc::kTxRdy));
  b.runFor(20 * 32 * 3);
  ASSERT_EQ(b.words.size(), 2u);
  EXPECT_EQ(b.words[1].start, b.words[0].start + 20 * 32) << "no gap between words";
  EXPECT_TRUE(b.has(Ssc::kTxEmpty));
}

TEST(SscTransmit, DisabledTransmitterFinishesItsWordAndStartsNoOther) {
  SscBench b;
  b.setUp(4);
  b.ssc.write(Ssc::THR, 1);
  b.ssc.write(Ssc::THR, 2);
  b.ssc.write(Ssc::CR, Ssc::kTxDis | Ssc::kTxEn);  // disable wins
  // Word 2 is still held in THR, yet TXRDY reads clear because the transmitter is disabled.
  EXPECT_EQ(b.ssc.peek(Ssc::SR) & (Ssc::kTxEnS | Ssc::kTxRdy), 0u);
  b.runFor(10000);
  EXPECT_EQ(b.words.size(), 1u);
  b.ssc.write(Ssc::CR, Ssc::kTxEn);
  // The first word took 8 * 32 = 256 cycles and is long done, so enabling sends the held word at
  // once.
  EXPECT_EQ(b.words.size(), 2u);
}

// The sound handler's protocol on the interrupt line: every rise of ENDTX queues the table as
// the next buffer, `more` times, then ENDTX is disabled; the words end after the buffers.
TEST(SscPdc, EndOfBufferInterruptChainsBuffersGaplessly) {
  for (uint32_t more : {0u, 1u, 3u}) {
    SscBench b;
    for (uint32_t i = 0; i < 16; ++i) b.mem[i] = 0x1000 + i;
    b.setUp(2);
    uint32_t left = more;
    int rises = 0;
    b.ssc.irq().subscribe([&](bool level) {
      // Falling edges are ignored: the TNCR write below clears ENDTX and so lowers this same line.
      if (!level) return;
      ++rises;
      EXPECT_TRUE(b.has(Ssc::kEndTx));
      if (left > 0) {
        --left;
        b.ssc.write(Pdc::TNPR, kMemBase);
        b.ssc.write(Pdc::TNCR, 16);
        EXPECT_FALSE(b.has(Ssc::kEndTx)) << "a TNCR write clears ENDTX";
      } else {
        b.ssc.write(Ssc::IDR, Ssc::kEndTx);
      }
    });
    EXPECT_TRUE(b.has(Ssc::kEndTx | Ssc::kTxBufE)) << "both counters at 0 after reset";
    b.ssc.write(Pdc::TPR, kMemBase);
    b.ssc.write(Pdc::TCR, 16);
    b.ssc.write(Pdc::TNPR, kMemBase);
    b.ssc.write(Pdc::TNCR, 16);
    EXPECT_FALSE(b.has(Ssc::kEndTx));
    b.ssc.write(Pdc::PTCR, Pdc::kTxTEn);
    // Enabled only after the buffers are loaded. With both counters at 0 ENDTX is already set, and
    // the line would rise before a word was sent.
    b.ssc.write(Ssc::IER, Ssc::kEndTx);
    b.runFor(200000);
    // The first rise comes when the first buffer runs out and the second takes over. Each of the
    // `more` refills brings one further rise, and the last rise masks the source, so the final
    // buffer ends without one.
    EXPECT_EQ(rises, static_cast<int>(more) + 1) << more;
    // Two buffers are queued up front and `more` by the handler: for 3 that is 5 * 16 = 80 words,
    // or 10240 cycles at 128 each, well inside the run.
    ASSERT_EQ(b.words.size(), 16u * (2 + more)) << more;
    for (std::size_t i = 0; i < b.words.size(); ++i) {
      EXPECT_EQ(b.words[i].bits, 0x1000 + i % 16);
      EXPECT_EQ(b.words[i].start, b.words[0].start + i * 4 * 32);
    }
    EXPECT_TRUE(b.has(Ssc::kEndTx | Ssc::kTxBufE | Ssc::kTxEmpty));
    // ENDTX itself is still set; the line is low because the handler disabled the source.
    EXPECT_FALSE(b.ssc.irq().get());
    ASSERT_FALSE(b.idles.empty());
    EXPECT_EQ(b.idles.back().first, b.words.back().start + 4 * 32);
    EXPECT_TRUE(b.idles.back().second) << "TD rests high (DATDEF)";
  }
}

TEST(SscRegisters, NamesAndAccessRules) {
  SscBench b;
  EXPECT_STREQ(b.ssc.regName(Ssc::TFMR), "SSC_TFMR");
  EXPECT_STREQ(b.ssc.regName(Pdc::TNCR), "SSC_TNCR");
  EXPECT_EQ(b.ssc.regName(0x50), nullptr);
  b.ssc.read(Ssc::THR);
  b.ssc.write(Ssc::SR, 0);
  EXPECT_EQ(b.reports.forbiddenList,
            (std::vector<std::string>{"read of write-only SSC_THR", "write to read-only SSC_SR"}));
  b.ssc.write(Ssc::TCMR, 0x4);  // divided clock, continuous: modelled
  EXPECT_TRUE(b.reports.unmodelledList.empty());
  b.ssc.write(Ssc::TCMR, 0x104);  // start on a receive event
  b.ssc.write(Ssc::CR, Ssc::kRxEn);
  // The reports carry absolute addresses, which is why the bench calls setBase.
  EXPECT_EQ(b.reports.unmodelledList, (std::vector<uint32_t>{Ssc::kBase + Ssc::TCMR, Ssc::kBase + Ssc::CR}));

  b.setUp(5);
  b.ssc.write(Ssc::IER, Ssc::kTxEmpty);
  EXPECT_EQ(b.ssc.peek(Ssc::IMR), Ssc::kTxEmpty);
  // Nothing has been sent since setUp, so TXEMPTY is set and enabling it raises the line at once.
  EXPECT_TRUE(b.ssc.irq().get());
  b.ssc.write(Ssc::THR, 1);
  EXPECT_FALSE(b.ssc.irq().get()) << "a word on the wire";
  b.ssc.write(Ssc::CR, Ssc::kSwRst);  // cuts it off
  EXPECT_FALSE(b.ssc.busy());
  EXPECT_EQ(b.ssc.peek(Ssc::IMR), 0u);
  // setUp had set DATDEF, so an idle TD would rest high if the reset had kept TFMR.
  EXPECT_FALSE(b.ssc.tdLevel()) << "DATDEF back to 0";
}

}  // namespace
