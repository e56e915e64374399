#include "front/vcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "core/version.h"
#include "front/output_file.h"
#include "front/run.h"

namespace zs {

namespace {

// Signal numbers: the 32 PIOA pins first, then the bus lines. The LCD's select and
// command/data lines are pins too, but signals of their own (not VCD aliases of the pins'
// codes, which some readers take apart wrongly).
// twi.SDA / twi.SCL are open-drain wires: low when the TWI's own bit pattern (kSdaBits,
// kSclBits: not written to the file) or the pin (a device holding PA3, the TWI holding PA4) is.
// A pin the PIO hands to the peripheral whose line is laid out bit by bit shows that line;
// its level as the board sees it is kept apart (kRaw + the index in kMuxPins).
enum Sig : uint16_t {
  kPin0 = 0, kSck = 32, kMosi = 33, kCs = 34, kCd = 35, kTd = 36, kSda = 37, kScl = 38,
  kDeclared = 39,
  kSdaBits = 39, kSclBits = 40, kRaw = 41, kSignals = kRaw + 5
};
constexpr unsigned kSdaPin = Twi::kSdaPin, kSclPin = Twi::kSclPin;
constexpr unsigned kMosiPin = 13, kSckPin = 14;  // peripheral A: the SPI's MOSI and SPCK
struct MuxPin {
  unsigned pin;
  uint16_t line;
};
constexpr MuxPin kMuxPins[] = {{kSdaPin, kSda}, {kSclPin, kScl}, {kMosiPin, kMosi},
                               {kSckPin, kSck}, {Ssc::kTdPin, kTd}};
constexpr int muxIndex(unsigned pin) {
  for (int i = 0; i < 5; ++i)
    if (kMuxPins[i].pin == pin) return i;
  return -1;
}
constexpr uint16_t raw(unsigned pin) { return static_cast<uint16_t>(kRaw + muxIndex(pin)); }

constexpr unsigned kLcdSelectPin = LcdController::kChipSelectPin;
constexpr unsigned kLcdCommandDataPin = LcdController::kCommandDataPin;

// VCD identifier codes: printable characters '!' to '~', base 94.
std::string code(unsigned n) {
  std::string s;
  do {
    s += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n);
  return s;
}

constexpr uint32_t cpolOf(uint32_t csr) { return csr & 1u; }
constexpr uint32_t ncphaOf(uint32_t csr) { return (csr >> 1) & 1u; }
constexpr uint32_t scbrOf(uint32_t csr) { return (csr >> 8) & 0xFF; }
constexpr uint32_t dlybsOf(uint32_t csr) { return (csr >> 16) & 0xFF; }
constexpr uint32_t bitsOf(uint32_t csr) { return (csr >> 4) & 0xF; }

}  // namespace

struct VcdWriter::Impl {
  struct Change {
    uint64_t time;  // ns since power-on
    uint16_t sig;
    bool level;
  };

  Brick& brick;
  std::ostream& out;
  bool alive = true;
  std::vector<Change> pending;  // recorded, not yet written; in time order once sorted
  std::vector<int8_t> written;  // the level last written per signal
  std::vector<bool> state;      // every signal's level as of the changes written
  std::vector<std::string> codes;
  uint64_t lastTime = 0;  // of the last timestamp written
  bool timeWritten = false;
  std::string buf;
  uint64_t count = 0;

  Impl(Brick& b, std::ostream& o) : brick(b), out(o), written(kSignals, -1), state(kSignals, false) {
    for (unsigned i = 0; i < kDeclared; ++i) codes.push_back(code(i));
  }

  // MCK cycle `c` (shortly before or after now) in ns since power-on, at the present MCK.
  uint64_t nsAt(Cycles c) const {
    const Machine& m = const_cast<Brick&>(brick).machine();
    const Cycles now = m.now();
    double ns = m.seconds() * 1e9;
    if (c < now) ns -= static_cast<double>(now - c) * 1e9 / m.mckHz();
    else ns += static_cast<double>(c - now) * 1e9 / m.mckHz();
    return ns <= 0 ? 0 : static_cast<uint64_t>(std::llround(ns));
  }
  uint64_t nsNow() const { return nsAt(const_cast<Brick&>(brick).machine().now()); }

  void record(uint64_t t, uint16_t sig, bool level) { pending.push_back({t, sig, level}); }

  // The serial clock rests at CPOL of the chip select register in use; it follows a change of
  // CPOL before the next transfer (looked at whenever something happens on the bus).
  bool sckIdle = false, sckKnown = false;
  // When CPOL was last looked at, and the look before at an earlier time (within one block of
  // instructions every access has the same time, so only earlier looks bound the change).
  uint64_t lastLook = 0, earlierLook = 0;
  void settleClock(uint64_t t) {
    const uint32_t csr = brick.spi().peek(Spi::CSR0);
    const bool idle = cpolOf(csr) != 0;
    if (t != lastLook) {
      earlierLook = lastLook;
      lastLook = t;
    }
    const uint64_t since = earlierLook;
    if (sckKnown && idle == sckIdle) return;
    if (brick.spi().busy() && sckKnown) return;  // not in the middle of a byte
    sckIdle = idle;
    sckKnown = true;
    // The register was written before whatever is happening now (a chip select going low in
    // the same block of instructions): the clock settles a little before it, after the last
    // look, so that no clock edge falls on the chip select's.
    uint64_t at = t > kSettleNs ? t - kSettleNs : 0;
    if (at <= since) at = since + 1 < t ? since + 1 : t;
    record(at, kSck, idle);
  }
  static constexpr uint64_t kSettleNs = 100;

  void onPin(unsigned pin, bool level) {
    if (!alive) return;
    const uint64_t t = nsNow();
    if (pin == kLcdSelectPin) settleClock(t);
    record(t, muxIndex(pin) >= 0 ? raw(pin) : static_cast<uint16_t>(kPin0 + pin), level);
    if (pin == kLcdSelectPin) record(t, kCs, level);
    if (pin == kLcdCommandDataPin) record(t, kCd, level);
  }

  // Lays out the bits of a byte the SPI has just clocked out: MSB first, SCBR MCK cycles a
  // bit, the first clock edge DLYBS after the start (half a bit when DLYBS is 0). With NCPHA
  // = 1 data is valid before the leading edge and taken on it; with NCPHA = 0 it changes on
  // the leading edge and is taken on the trailing one.
  void onTransfer(const Spi::Transfer& x) {
    if (!alive) return;
    const Cycles scbr = scbrOf(x.csr) ? scbrOf(x.csr) : 1;
    const unsigned bits = 8 + (bitsOf(x.csr) <= 8 ? bitsOf(x.csr) : 0);
    const Cycles dlybs = dlybsOf(x.csr) ? dlybsOf(x.csr) : scbr / 2;
    const Cycles start = x.end - Spi::bitPhaseCycles(x.csr);
    const bool idle = cpolOf(x.csr) != 0, capturesOnLeading = ncphaOf(x.csr) != 0;
    if (!sckKnown || sckIdle != idle) {
      sckIdle = idle;
      sckKnown = true;
      record(nsAt(start), kSck, idle);
    }
    const Cycles half = scbr / 2 ? scbr / 2 : 1;
    for (unsigned i = 0; i < bits; ++i) {
      const bool bit = (x.data >> (bits - 1 - i)) & 1u;
      const Cycles leading = start + dlybs + i * scbr;
      const Cycles trailing = leading + half;
      // Data for bit i: on the leading edge (NCPHA 0), or before it: at the start for the
      // first bit, on the previous trailing edge for the others (NCPHA 1).
      const Cycles dataAt = capturesOnLeading ? (i == 0 ? start : leading - scbr + half) : leading;
      record(nsAt(dataAt), kMosi, bit);
      record(nsAt(leading), kSck, !idle);
      record(nsAt(trailing), kSck, idle);
    }
  }

  // A word the SSC starts on TD: its bits are all known now, laid out ahead of time.
  void onTdWord(const Ssc::TdWord& w) {
    if (!alive) return;
    for (unsigned i = 0; i < w.count; ++i)
      record(nsAt(w.start + i * w.bitCycles), kTd, (w.bits >> (w.count - 1 - i)) & 1u);
  }
  void onTdIdle(Cycles from, bool level) {
    if (alive) record(nsAt(from), kTd, level);
  }

  // A step the TWI has just finished on the wires, laid out bit by bit: each bit time starts
  // with the clock low (the data changes in the middle of that), then high for the rest;
  // START and STOP move the data line while the clock is high. After a byte the clock stays
  // low until the next step: the master holds it.
  void onTwiStep(const Twi::WireStep& w) {
    if (!alive) return;
    const Cycles b = w.bitCycles ? w.bitCycles : 1;
    const Cycles low = std::min<Cycles>(b - 1, ((w.cwgr & 0xFF) << ((w.cwgr >> 16) & 7)) + 3);
    const Cycles start = w.end - w.bits * b;
    auto at = [&](Cycles c, uint16_t sig, bool level) { record(nsAt(c), sig, level); };
    switch (w.kind) {
      case Twi::WireStep::Kind::Start:
        at(start, kSdaBits, true);
        at(start, kSclBits, true);
        at(start + b / 2, kSdaBits, false);
        at(w.end, kSclBits, false);
        break;
      case Twi::WireStep::Kind::Byte:
        for (unsigned i = 0; i < 9; ++i) {
          const Cycles t = start + i * b;
          const bool bit = i < 8 ? ((w.byte >> (7 - i)) & 1u) != 0 : !w.ack;
          at(t, kSclBits, false);
          at(t + low / 2, kSdaBits, bit);
          at(t + low, kSclBits, true);
        }
        at(w.end, kSclBits, false);
        break;
      case Twi::WireStep::Kind::Stop:
        at(start, kSclBits, false);
        at(start + low / 2, kSdaBits, false);
        at(start + low, kSclBits, true);
        at(start + low + (b - low) / 2, kSdaBits, true);
        break;
    }
  }
  // A frame broken off by a reset lets both lines go.
  void onTwiFrame(const TwiFrame& f) {
    if (!alive || f.result != TwiFrame::End::Reset) return;
    record(nsAt(f.end), kSdaBits, true);
    record(nsAt(f.end), kSclBits, true);
  }

  void header() {
    buf += "$version zorsim ";
    buf += kVersion;
    buf += " $end\n$timescale 1 ns $end\n$scope module brick $end\n$scope module pioa $end\n";
    for (unsigned p = 0; p < Pio::kPins; ++p)
      buf += "$var wire 1 " + codes[kPin0 + p] + " PA" + std::to_string(p) + " $end\n";
    buf += "$upscope $end\n$scope module spi $end\n";
    buf += "$var wire 1 " + codes[kSck] + " SCK $end\n";
    buf += "$var wire 1 " + codes[kMosi] + " MOSI $end\n";
    buf += "$var wire 1 " + codes[kCs] + " CS $end\n";
    buf += "$var wire 1 " + codes[kCd] + " CD $end\n";
    buf += "$upscope $end\n$scope module speaker $end\n";
    buf += "$var wire 1 " + codes[kTd] + " TD $end\n";
    buf += "$upscope $end\n$scope module twi $end\n";
    buf += "$var wire 1 " + codes[kSda] + " SDA $end\n";
    buf += "$var wire 1 " + codes[kScl] + " SCL $end\n";
    buf += "$upscope $end\n$upscope $end\n$enddefinitions $end\n";
  }

  void dumpInitial() {
    const uint64_t t = nsNow();
    settleClock(t);
    handedOver();
    stamp(t);
    buf += "$dumpvars\n";
    for (const MuxPin& m : kMuxPins) state[raw(m.pin)] = brick.pio().level(m.pin);
    state[kSdaBits] = state[kSclBits] = true;
    put(kSck, sckIdle);
    put(kMosi, false);
    put(kCs, brick.pio().level(kLcdSelectPin));
    put(kCd, brick.pio().level(kLcdCommandDataPin));
    put(kTd, brick.ssc().tdLevel());
    put(kSda, wire(kSda));
    put(kScl, wire(kScl));
    for (unsigned p = 0; p < Pio::kPins; ++p)
      put(kPin0 + p, muxIndex(p) >= 0 ? pinLevel(p) : brick.pio().level(p));
    buf += "$end\n";
    pending.clear();
  }

  // The open-drain lines from their two drivers.
  bool wire(uint16_t sig) const {
    return sig == kSda ? state[kSdaBits] && state[raw(kSdaPin)]
                       : state[kSclBits] && state[raw(kSclPin)];
  }
  // A pin with a bit-level line: the line while the PIO hands the pin to peripheral A (as
  // it does when the changes are written: see handedOver()).
  uint32_t handed = 0;
  void handedOver() {
    Pio& pio = const_cast<Brick&>(brick).pio();
    handed = ~pio.peek(Pio::PSR) & ~pio.peek(Pio::ABSR);
  }
  bool pinLevel(unsigned pin) const {
    return ((handed >> pin) & 1u) ? state[kMuxPins[muxIndex(pin)].line] : state[raw(pin)];
  }

  void put(uint16_t sig, bool level) {
    written[sig] = level;
    state[sig] = level;
    char line[8];
    std::size_t n = 0;
    line[n++] = level ? '1' : '0';
    for (char c : codes[sig]) line[n++] = c;
    line[n++] = '\n';
    buf.append(line, n);
    ++count;
  }
  void stamp(uint64_t t) {
    char line[24];
    line[0] = '#';
    char* end = std::to_chars(line + 1, line + sizeof line - 1, t).ptr;
    *end++ = '\n';
    buf.append(line, static_cast<std::size_t>(end - line));
    lastTime = t;
    timeWritten = true;
  }

  // Writes the recorded changes up to `horizon` ns in time order, each signal's last level at
  // a time (changes and changes back within one time cancel out). A change recorded for a time
  // already written (which the bus lines' lead time rules out) is written at that time.
  void writeUpTo(uint64_t horizon) {
    handedOver();
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Change& a, const Change& b) { return a.time < b.time; });
    std::size_t n = 0;
    while (n < pending.size() && pending[n].time <= horizon) {
      const uint64_t t = std::max(pending[n].time, lastTime);
      std::size_t end = n;
      while (end < pending.size() && pending[end].time <= horizon &&
             std::max(pending[end].time, lastTime) == t)
        ++end;
      // The last level of each signal in [n, end).
      bool stamped = false;
      auto emit = [&](uint16_t sig, bool level) {
        if (written[sig] == static_cast<int8_t>(level)) return;
        if (!stamped && (!timeWritten || t != lastTime)) stamp(t);
        stamped = true;
        put(sig, level);
      };
      for (std::size_t k = n; k < end; ++k) {
        const Change& c = pending[k];
        bool later = false;
        for (std::size_t j = k + 1; j < end && !later; ++j) later = pending[j].sig == c.sig;
        if (later) continue;
        if (c.sig >= kDeclared) state[c.sig] = c.level;
        else emit(c.sig, c.level);
      }
      // What follows from the drivers: the open-drain lines, then the pins that show lines.
      emit(kSda, wire(kSda));
      emit(kScl, wire(kScl));
      for (const MuxPin& m : kMuxPins) emit(static_cast<uint16_t>(kPin0 + m.pin), pinLevel(m.pin));
      n = end;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (buf.size() >= (1u << 16)) drain();
  }

  void drain() {
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  }

  // How far back in time a change can still be recorded: the bits of the SPI byte or the TWI
  // byte in flight.
  uint64_t leadNs() const {
    Brick& b = const_cast<Brick&>(brick);
    Cycles longest = 9 * Twi::bitCycles(b.twi().peek(Twi::CWGR));
    for (unsigned cs = 0; cs < Spi::kChipSelects; ++cs)
      longest = std::max(longest, Spi::bitPhaseCycles(b.spi().peek(Spi::CSR0 + 4 * cs)));
    return static_cast<uint64_t>(std::ceil(static_cast<double>(longest) * 1e9 /
                                           const_cast<Brick&>(brick).machine().mckHz())) + 1000;
  }
};

VcdWriter::VcdWriter(Brick& brick, std::ostream& out) : impl_(std::make_shared<Impl>(brick, out)) {
  std::weak_ptr<Impl> weak = impl_;
  for (unsigned p = 0; p < Pio::kPins; ++p) {
    brick.pio().pinSignal(p).subscribe([weak, p](bool level) {
      if (auto i = weak.lock()) i->onPin(p, level);
    });
  }
  brick.spi().addTransferObserver([weak](const Spi::Transfer& x) {
    if (auto i = weak.lock()) i->onTransfer(x);
  });
  Ssc::TdListener td;
  td.word = [weak](const Ssc::TdWord& w) {
    if (auto i = weak.lock()) i->onTdWord(w);
  };
  td.idle = [weak](Cycles from, bool level) {
    if (auto i = weak.lock()) i->onTdIdle(from, level);
  };
  brick.ssc().addTdObserver(std::move(td));
  brick.twi().addWireObserver([weak](const Twi::WireStep& w) {
    if (auto i = weak.lock()) i->onTwiStep(w);
  });
  brick.twi().addFrameObserver([weak](const TwiFrame& f) {
    if (auto i = weak.lock()) i->onTwiFrame(f);
  });
  impl_->header();
  impl_->dumpInitial();
  impl_->drain();
}

VcdWriter::~VcdWriter() { impl_->alive = false; }

void VcdWriter::flush() {
  Impl& i = *impl_;
  const uint64_t now = i.nsNow();
  i.settleClock(now);
  const uint64_t lead = i.leadNs();
  if (now > lead) i.writeUpTo(now - lead);
  written_ = i.count;
}

void VcdWriter::finish() {
  Impl& i = *impl_;
  const uint64_t now = i.nsNow();
  i.writeUpTo(UINT64_MAX);
  // The end of the recording as a timestamp of its own, so that viewers show the last level.
  if (!i.timeWritten || now > i.lastTime) i.stamp(now);
  i.drain();
  i.out.flush();
  written_ = i.count;
}

namespace {

class VcdRecorder : public RunObserver {
 public:
  VcdRecorder(Brick& brick, std::unique_ptr<OutputFile> file)
      : file_(std::move(file)), writer_(brick, file_->stream()) {}

  void onSlice(RunContext&) override { writer_.flush(); }
  void addSummary(RunContext&, RunSummary& s) override {
    writer_.finish();
    try {
      file_->commit();
      s.extra.emplace_back("vcd", std::to_string(writer_.changesWritten()) + " changes to " +
                                      file_->target());
    } catch (const std::exception& e) {
      s.errors.push_back(e.what());
    }
  }

 private:
  std::unique_ptr<OutputFile> file_;
  VcdWriter writer_;
};

class VcdExtension : public RunExtension {
 public:
  void addOptions(CLI::App& app) override {
    app.add_option("--vcd", path_,
                   "Write a logic-analyser trace (VCD): the PIOA pins, and the SPI, TWI and "
                   "speaker lines bit by bit")
        ->type_name("FILE");
  }
  void openOutputs(RunOutputs& outputs) override {
    if (!path_.empty()) file_ = outputs.open(path_, "--vcd");
  }
  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    if (!file_) return nullptr;
    return std::make_unique<VcdRecorder>(ctx.brick, std::move(file_));
  }

 private:
  std::string path_;
  std::unique_ptr<OutputFile> file_;
};

}  // namespace

std::unique_ptr<RunExtension> makeVcdExtension() { return std::make_unique<VcdExtension>(); }

}  // namespace zs
