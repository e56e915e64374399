/*
 * Speaks the GDB remote protocol for one debugger connection, with no socket code of its own:
 * bytes come in through receive() and answers leave through the writer given at construction.
 * Incoming bytes collect in one buffer, are cut into checked packets and are handled only while
 * the session is halted; a command that resumes the brick leaves the rest of the buffer for the
 * next stop. Stops are reported from outside, through debugStopped() and programEnded(), or come
 * from a Ctrl-C or a single step done here. Once the session is closed, nothing more is sent or
 * handled.
 */
#include "front/gdb_session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "board/brick.h"
#include "core/elf.h"
#include "front/link_names.h"
#include "front/run.h"
#include "front/screen.h"
#include "front/screen_output.h"

namespace zs {

namespace {

constexpr std::size_t kMaxPacket = GdbSession::kMaxPacket;
// The most memory one 'm' answers: two hex digits a byte, inside kMaxPacket.
constexpr std::size_t kMaxMemory = (kMaxPacket - 16) / 2;
// What a session keeps of the bytes a client sends while the brick runs.
constexpr std::size_t kMaxPending = 4 * (kMaxPacket + 4);

// Signal numbers for the stop replies, sent as two hex digits: kSigSegv goes out as 0b.
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

// ---- register table ----

// The registers gdb sees, by the number of the target description. `mode` 0: the current
// mode's register `index` (0-15, 16 = CPSR, 17 = SPSR); otherwise that mode's banked register.
struct RegDef {
  const char* name;
  unsigned regnum;
  uint32_t mode;
  unsigned index;
};
using namespace cpu_mode;
constexpr unsigned kCpsrIndex = 16, kSpsrIndex = 17;
// The row order is also the order of the values in 'g' and 'G' packets, and it must agree with the
// ascending register numbers. Numbers 16 to 24 are left out, so a row's position is not its
// number: cpsr is row 16 but register 25.
const RegDef kRegs[] = {
    {"r0", 0, 0, 0},          {"r1", 1, 0, 1},          {"r2", 2, 0, 2},
    {"r3", 3, 0, 3},          {"r4", 4, 0, 4},          {"r5", 5, 0, 5},
    {"r6", 6, 0, 6},          {"r7", 7, 0, 7},          {"r8", 8, 0, 8},
    {"r9", 9, 0, 9},          {"r10", 10, 0, 10},       {"r11", 11, 0, 11},
    {"r12", 12, 0, 12},       {"sp", 13, 0, 13},        {"lr", 14, 0, 14},
    {"pc", 15, 0, 15},        {"cpsr", 25, 0, kCpsrIndex},
    {"spsr", 26, 0, kSpsrIndex},
    {"r8_usr", 27, kSys, 8},  {"r9_usr", 28, kSys, 9},  {"r10_usr", 29, kSys, 10},
    {"r11_usr", 30, kSys, 11}, {"r12_usr", 31, kSys, 12}, {"r13_usr", 32, kSys, 13},
    {"r14_usr", 33, kSys, 14},
    {"r8_fiq", 34, kFiq, 8},  {"r9_fiq", 35, kFiq, 9},  {"r10_fiq", 36, kFiq, 10},
    {"r11_fiq", 37, kFiq, 11}, {"r12_fiq", 38, kFiq, 12}, {"r13_fiq", 39, kFiq, 13},
    {"r14_fiq", 40, kFiq, 14}, {"spsr_fiq", 41, kFiq, kSpsrIndex},
    {"r13_irq", 42, kIrq, 13}, {"r14_irq", 43, kIrq, 14}, {"spsr_irq", 44, kIrq, kSpsrIndex},
    {"r13_svc", 45, kSvc, 13}, {"r14_svc", 46, kSvc, 14}, {"spsr_svc", 47, kSvc, kSpsrIndex},
    {"r13_abt", 48, kAbt, 13}, {"r14_abt", 49, kAbt, 14}, {"spsr_abt", 50, kAbt, kSpsrIndex},
    {"r13_und", 51, kUnd, 13}, {"r14_und", 52, kUnd, 14}, {"spsr_und", 53, kUnd, kSpsrIndex},
};

// Searches instead of indexing because the numbers have a gap; nullptr for a number without a row.
const RegDef* regByNumber(unsigned n) {
  for (const RegDef& r : kRegs)
    if (r.regnum == n) return &r;
  return nullptr;
}

std::string targetXml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n<architecture>armv4t</architecture>\n"
      "<feature name=\"org.gnu.gdb.arm.core\">\n";
  bool banked = false;
  for (const RegDef& r : kRegs) {
    // gdb knows the contents of its own arm.core feature, so everything from spsr on goes into a
    // second feature. This relies on the row with number 26 coming right after the core ones.
    if (r.regnum == 26 && !banked) {
      x += "</feature>\n<feature name=\"org.zorbrick.arm.banked\">\n";
      banked = true;
    }
    x += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"32\" regnum=\"" +
         std::to_string(r.regnum) + "\"";
    if (r.regnum == 13) x += " type=\"data_ptr\"";
    if (r.regnum == 15) x += " type=\"code_ptr\"";
    if (banked) x += " group=\"banked\"";
    x += "/>\n";
  }
  x += "</feature>\n</target>\n";
  return x;
}

// User and System mode share one set of registers, so the two count as the same bank.
bool sameBank(uint32_t a, uint32_t b) {
  auto norm = [](uint32_t m) { return m == kUsr ? kSys : m; };
  return norm(a) == norm(b);
}

// r8-r12 are banked only in FIQ mode: every other mode shares the User ones.
uint32_t bankOf(uint32_t mode, unsigned index) {
  if (index >= 8 && index <= 12 && mode != kFiq) return kSys;
  return mode;
}

// Gets a banked register by switching the CPSR to the owning mode, reading, and putting the old
// CPSR back. When the current mode already sees that register, no switch is made.
uint32_t readReg(Machine& m, const RegDef& r) {
  if (r.mode == 0) {
    if (r.index == kCpsrIndex) return m.cpsr();
    if (r.index == kSpsrIndex) return m.spsr();
    // Bit 0 is not part of an instruction address, so it is kept out of what gdb sees.
    if (r.index == 15) return m.pc() & ~1u;
    return m.reg(r.index);
  }
  const uint32_t cur = m.cpsr();
  const uint32_t curMode = cur & kModeMask;
  const uint32_t bank = bankOf(r.mode, r.index);
  // In IRQ mode, r8_usr maps to the User bank on both sides and is read directly, while r13_svc
  // differs and needs the switch below.
  if (sameBank(bankOf(curMode, r.index), bank))
    return r.index == kSpsrIndex ? m.spsr() : m.reg(r.index);
  if (r.index == kSpsrIndex && bank == kSys) return 0;
  // Replaces only the mode bits; the flags and the other state bits stay as they are during the
  // detour.
  m.setCpsr((cur & ~kModeMask) | bank);
  const uint32_t v = r.index == kSpsrIndex ? m.spsr() : m.reg(r.index);
  m.setCpsr(cur);
  return v;
}

// Chooses the bank as readReg does, with the same temporary mode switch. Writing cpsr itself
// changes the mode for good, and with it which registers the mode 0 rows mean.
void writeReg(Machine& m, const RegDef& r, uint32_t v) {
  if (r.mode == 0) {
    if (r.index == kCpsrIndex) m.setCpsr(v);
    else if (r.index == kSpsrIndex) m.setSpsr(v);
    else m.setReg(r.index, v);
    return;
  }
  const uint32_t cur = m.cpsr();
  const uint32_t bank = bankOf(r.mode, r.index);
  if (sameBank(bankOf(cur & kModeMask, r.index), bank)) {
    if (r.index == kSpsrIndex) m.setSpsr(v);
    else m.setReg(r.index, v);
    return;
  }
  if (r.index == kSpsrIndex && bank == kSys) return;
  m.setCpsr((cur & ~kModeMask) | bank);
  if (r.index == kSpsrIndex) m.setSpsr(v);
  else m.setReg(r.index, v);
  // Without this the program would go on in the mode that was only borrowed for the write.
  m.setCpsr(cur);
}

// ---- encoding ----

const char kHex[] = "0123456789abcdef";

void hexByte(std::string& s, uint8_t b) {
  s += kHex[b >> 4];
  s += kHex[b & 15];
}
// 0x12345678 becomes "78563412".
std::string hexWord(uint32_t v) {  // target byte order: little-endian
  std::string s;
  for (int i = 0; i < 4; ++i) hexByte(s, static_cast<uint8_t>(v >> (8 * i)));
  return s;
}
std::string hexText(const std::string& t) {
  std::string s;
  for (char c : t) hexByte(s, static_cast<uint8_t>(c));
  return s;
}
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Hex digits to bytes; false on an odd length or a non-hex character.
bool unhex(const std::string& h, std::string& out) {
  if (h.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < h.size(); i += 2) {
    const int a = hexDigit(h[i]), b = hexDigit(h[i + 1]);
    // `out` then holds the bytes decoded so far, so callers use it only after a true result.
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}
// A hex number of 1-8 digits, the whole string.
bool parseHex(const std::string& s, uint32_t& v) {
  // Eight digits fill 32 bits exactly; a ninth would push the top ones out of `v` unnoticed.
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}
// "ADDR,LEN" (hex each).
bool parseAddrLen(const std::string& s, uint32_t& addr, uint32_t& len) {
  const auto comma = s.find(',');
  return comma != std::string::npos && parseHex(s.substr(0, comma), addr) &&
         parseHex(s.substr(comma + 1), len);
}
// Escapes the bytes a binary reply cannot carry as they are.
std::string escapeBinary(const std::string& d) {
  std::string s;
  for (char c : d) {
    // '*' is escaped as well because in a reply it marks a run-length count. A '}' (0x7d) leaves
    // as "}]", since 0x7d ^ 0x20 is 0x5d.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      s += '}';
      s += static_cast<char>(c ^ 0x20);
    } else {
      s += c;
    }
  }
  return s;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

constexpr double kDefaultFaultSeconds = 0.1;
constexpr double kMaxBatteryVolts = 14.16;  // a battery reading of 1023

const char kMonitorHelp[] =
    "monitor commands:\n"
    "  press ok|cancel|left|right   hold a button (until release)\n"
    "  release                      let go of the button\n"
    "  sensor PORT VALUE            sensor port 0-3, raw value 0-1023\n"
    "  battery VOLTS                battery voltage, 0-14.16\n"
    "  fault KIND [SECONDS]         a link fault from now (0.1 s): nack, nack-write, corrupt,\n"
    "                               corrupt-all, corrupt-command, silent, sda-low, scl-low,\n"
    "                               overrun\n"
    "  screen                       the panel as text\n"
    "  reset                        start the program again, as at the hand-over\n"
    "  time                         simulated time and cycles\n";

// Accepts a number only when it is the whole string. strtod also takes "inf" and "nan" and reports
// out-of-range values through errno, hence the last two tests.
bool number(const std::string& s, double& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return !s.empty() && end && *end == 0 && errno == 0 && std::isfinite(v);
}

}  // namespace


// Starting with a trap gives '?' a valid answer, T05, even before the first stop.
GdbSession::GdbSession(RunContext& ctx, Writer write)
    : ctx_(ctx), write_(std::move(write)), last_{kSigTrap, ""} {}

Machine& GdbSession::machine() { return ctx_.brick.machine(); }

// Ends only the conversation. It changes neither state_ nor the machine's debug state, so callers
// that let the brick go on do that themselves.
void GdbSession::close() {
  open_ = false;
  in_.clear();
}

// The debugger detached or went away: the brick runs on by itself.
void GdbSession::detach() {
  close();
  machine().clearDebug();
  state_ = State::Running;
  detached_ = true;
}

// A session already closed, by a kill for instance, is left alone and so does not also count as
// detached.
void GdbSession::hangUp() {
  if (open_) detach();
}

// A failed write is treated as the debugger leaving, so any send may close the session and set it
// running; code after a send cannot assume it is still halted.
void GdbSession::sendRaw(const std::string& bytes) {
  if (open_ && !write_(bytes)) detach();
}

// The checksum is the sum of the payload bytes modulo 256: "OK" is 0x4F + 0x4B = 0x9A, sent as
// "$OK#9a". The payload is not escaped here, so binary data must be escaped by the caller.
void GdbSession::send(const std::string& payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<uint8_t>(c);
  std::string p = "$" + payload + "#";
  hexByte(p, static_cast<uint8_t>(sum));
  // Kept for a '-' from the debugger. Acknowledgements go through sendRaw and so never replace it.
  lastPacket_ = p;
  sendRaw(p);
}

// An 'O' packet carries text for gdb to print, as hex: "hi" is sent as "O6869".
void GdbSession::console(const std::string& text) { send("O" + hexText(text)); }

void GdbSession::receive(const char* data, std::size_t size) {
  if (!open_) return;
  in_.append(data, size);
  if (state_ == State::Running) {
    // While running, the debugger sends only Ctrl-C: anything else waits for a stop, and what
    // came before a Ctrl-C is dropped with it. A client that keeps sending meanwhile is kept to
    // its latest bytes (room for a few whole packets), not to all it ever sent.
    const auto brk = in_.find('\x03');
    if (brk == std::string::npos) {
      if (in_.size() > kMaxPending) in_.erase(0, in_.size() - kMaxPending);
      return;
    }
    in_.erase(0, brk + 1);
    stopped(kSigInt, "");
  }
  // Also reached right after a Ctrl-C, so packets that arrived behind it are answered at once.
  answerWaiting();
}

void GdbSession::answerWaiting() {
  // Both conditions are tested again after every packet, because handling one may resume the brick
  // or close the session. What is left in in_ then waits.
  while (open_ && state_ == State::Halted) {
    std::string pkt;
    const int got = nextPacket(pkt);
    if (got < 0) continue;
    if (got == 0) return;
    try {
      handle(pkt);
    } catch (const std::exception&) {  // nothing a client sends may end the run
      send("E01");
    }
  }
}

void GdbSession::runEnded(bool ok) {
  if (!open_) return;
  // A running debugger is waiting for a stop reply, and the exit status is that reply. A halted
  // one has had its reply, so its session just closes.
  if (state_ == State::Running) send(ok ? "W00" : "W02");
  close();
}

// Does not send anything itself: the text goes to the machine with a request to break, and
// debugStopped() prints the text of a requested stop.
void GdbSession::abortStop(const AbortInfo& f) {
  if (!armed()) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s abort at pc=0x%08X, address 0x%08X (%s)",
                f.fetch ? "prefetch" : "data", f.pc, f.address,
                f.fetch ? "fetch" : f.write ? "write" : "read");
  machine().debugBreak(buf);
}

// Takes the next complete packet out of in_. Returns 1 with `pkt` set, 0 if more bytes are
// needed, -1 for a packet that was refused (its answer already sent).
int GdbSession::nextPacket(std::string& pkt) {
  // '+', a stray Ctrl-C while halted, and noise between packets are dropped; a '-' asks for
  // the last answer again.
  const std::size_t start = in_.find('$');
  const std::size_t noise = start == std::string::npos ? in_.size() : start;
  // Only a '-' in front of the next '$' counts; one inside a packet is data.
  const bool resend = in_.find('-') < noise;
  in_.erase(0, noise);
  if (resend && !noAck_ && !lastPacket_.empty()) sendRaw(lastPacket_);
  if (in_.empty()) return 0;
  const auto hash = in_.find('#');
  if (hash == std::string::npos) {
    // Only the '$' is kept, so a packet without end cannot grow the buffer. overlong_ remembers
    // the loss until the '#' turns up.
    if (in_.size() > kMaxPacket + 3) {  // too long: drop what is there, answer at its end
      overlong_ = true;
      in_.resize(1);
    }
    return 0;
  }
  // The two checksum digits may still be on their way; nothing is removed until they are there.
  if (in_.size() < hash + 3) return 0;
  const std::string body = in_.substr(1, hash - 1);
  const int h1 = hexDigit(in_[hash + 1]), h2 = hexDigit(in_[hash + 2]);
  // Taken out before the checks, so that a refused packet is not met again on the next call.
  in_.erase(0, hash + 3);
  if (overlong_ || body.size() > kMaxPacket) {
    overlong_ = false;
    // Acknowledged although refused: a '-' would make the debugger send the same oversized packet
    // again. The checksum is not looked at, as part of the data may have been dropped.
    if (!noAck_) sendRaw("+");
    send("E01");
    return -1;
  }
  // Summed over the bytes as they were sent, so this has to come before the escapes are undone.
  unsigned sum = 0;
  for (char ch : body) sum += static_cast<uint8_t>(ch);
  if (h1 < 0 || h2 < 0 || static_cast<unsigned>(h1 * 16 + h2) != (sum & 0xFF)) {
    // Without acknowledgements there is no way to ask for a repeat, so the debugger gets an error
    // answer instead.
    if (!noAck_) sendRaw("-");
    else send("E01");
    return -1;
  }
  if (!noAck_) sendRaw("+");
  // Binary data (X packets) escapes '#', '$', '}' and '*' as '}' and the byte ^ 0x20.
  pkt.clear();
  // '}' followed by 0x03 gives '#'. A '}' as the last byte has nothing to escape and stays as it
  // is.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '}' && i + 1 < body.size()) pkt += static_cast<char>(body[++i] ^ 0x20);
    else pkt += body[i];
  }
  return 1;
}

void GdbSession::stopped(int sig, const std::string& extra) {
  last_ = {sig, extra};
  // Set before sending: if the write fails, detach() sets the state to Running, and a later
  // assignment here would halt a session that is gone.
  state_ = State::Halted;
  send(stopReplyText());
}

// A breakpoint stop reads "T05swbreak:;", for example. It is built from last_, so '?' can repeat
// it at any time.
std::string GdbSession::stopReplyText() const {
  std::string s = "T";
  hexByte(s, static_cast<uint8_t>(last_.sig));
  return s + last_.extra;
}

// The debugger sees the state where the run ended; resuming ends the run.
void GdbSession::programEnded(const RunResult& r) {
  ended_ = true;
  endedOk_ = r.reason == StopReason::Halted;
  std::string why = r.detail.empty() ? toString(r.reason) : r.detail;
  const char* what = r.reason == StopReason::Halted   ? "the program ended the run"
                     : r.reason == StopReason::Strict ? "strict mode stop"
                                                      : "the run stopped";
  // Sent ahead of the stop reply, since gdb takes console text while it waits for the program to
  // stop.
  console(std::string("zorsim: ") + what + ": " + why + " (continuing ends the run)\n");
  stopped(r.reason == StopReason::Halted ? kSigTrap : kSigSegv, "");
}

// Continuing only changes the state, and the caller's run loop then moves the brick on. A step is
// executed right here and its stop reported before returning.
void GdbSession::resume(bool step) {
  Machine& m = machine();
  // Nothing is left to run after the program's end, so any resume is answered with the exit status
  // and closes the session.
  if (ended_) {
    send(endedOk_ ? "W00" : "W02");
    close();
    state_ = State::Running;
    return;
  }
  if (!step) {
    // Otherwise the breakpoint at the current pc would stop the brick again before its instruction
    // had run.
    if (m.hasBreakpoint(m.pc())) m.resumeOverBreakpoint();
    state_ = State::Running;
    return;
  }
  // True only around m.step(); both the exception path and the normal one clear it.
  stepping_ = true;
  RunResult r;
  try {
    r = m.step();
  } catch (const std::exception& e) {
    stepping_ = false;
    console(std::string("zorsim: ") + e.what() + "\n");
    stopped(kSigSegv, "");
    return;
  }
  stepping_ = false;
  switch (r.reason) {
    case StopReason::Breakpoint: debugStopped(m.debugStop()); return;
    // The usual outcome of a step: the instruction ran and nothing else stopped the machine.
    case StopReason::TimeReached: stopped(kSigTrap, ""); return;
    default: programEnded(r); return;
  }
}

// Answers one unpacked packet. Most commands reply exactly once; resuming ones reply through the
// next stop, and 'k' gets no reply.
void GdbSession::handle(const std::string& pkt) {
  Machine& m = machine();
  if (pkt.empty()) return send("");
  const char cmd = pkt[0];
  const std::string args = pkt.substr(1);
  uint32_t addr = 0, len = 0;
  switch (cmd) {
    case '?': send(stopReplyText()); return;
    case 'g': {
      std::string s;
      for (const RegDef& r : kRegs) s += hexWord(readReg(m, r));
      send(s);
      return;
    }
    case 'G': {
      std::string bytes;
      // A shorter packet is accepted as long as it holds whole registers: 12 bytes set r0 to r2
      // and leave the others alone.
      if (!unhex(args, bytes) || bytes.size() % 4) return send("E01");
      std::size_t i = 0;
      for (const RegDef& r : kRegs) {
        if (i + 4 > bytes.size()) break;
        uint32_t v = 0;
        for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + b])) << (8 * b);
        writeReg(m, r, v);
        i += 4;
      }
      return send("OK");
    }
    case 'p': {
      // The number is hex, so "p19" asks for register 25, the cpsr.
      const RegDef* r = parseHex(args, addr) ? regByNumber(addr) : nullptr;
      if (!r) return send("E01");
      return send(hexWord(readReg(m, *r)));
    }
    case 'P': {
      const auto eq = args.find('=');
      std::string bytes;
      const RegDef* r = eq != std::string::npos && parseHex(args.substr(0, eq), addr)
                            ? regByNumber(addr)
                            : nullptr;
      // Exactly one word in target byte order: "P0=78563412" sets r0 to 0x12345678.
      if (!r || !unhex(args.substr(eq + 1), bytes) || bytes.size() != 4) return send("E01");
      uint32_t v = 0;
      for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[b])) << (8 * b);
      writeReg(m, *r, v);
      return send("OK");
    }
    case 'm': {
      if (!parseAddrLen(args, addr, len)) return send("E01");
      // A reply may be shorter than what was asked for, so a long request is cut to what fits in
      // one packet.
      len = std::min<uint32_t>(len, kMaxMemory);
      std::string data(len, '\0');
      if (len && !m.readBytes(addr, data.data(), len)) {
        // When the whole block cannot be read, goes byte by byte and answers with the readable
        // part at its start. Only an unreadable first byte is an error.
        uint32_t ok = 0;
        char byte;
        while (ok < len && m.readBytes(addr + ok, &byte, 1)) ++ok;
        data.resize(ok);
      }
      if (len && data.empty()) return send("E01");
      std::string s;
      for (char c : data) hexByte(s, static_cast<uint8_t>(c));
      return send(s);
    }
    case 'M':
    case 'X': {
      const auto colon = args.find(':');
      if (colon == std::string::npos || !parseAddrLen(args.substr(0, colon), addr, len))
        return send("E01");
      std::string data = args.substr(colon + 1);
      // 'M' data is hex, while 'X' data is binary that nextPacket has already unescaped. Both must
      // come out at the stated length.
      if (cmd == 'M') {
        std::string bytes;
        if (!unhex(data, bytes)) return send("E01");
        data = std::move(bytes);
      }
      if (data.size() != len) return send("E01");
      return send(writeMemory(addr, data) ? "OK" : "E01");
    }
    case 'c':
    case 'C':
    case 's':
    case 'S': {
      // c [ADDR], s [ADDR]; C SIG[;ADDR], S SIG[;ADDR]: signals are not delivered.
      std::string at = args;
      if (cmd == 'C' || cmd == 'S') {
        const auto semi = args.find(';');
        // "C05;8000" leaves "8000"; "C05" alone leaves nothing and the brick goes on from where it
        // is.
        at = semi == std::string::npos ? "" : args.substr(semi + 1);
      }
      if (!at.empty()) {
        if (!parseHex(at, addr)) return send("E01");
        // Comes before resume(), which looks for a breakpoint at the pc it will start from.
        m.setPc(addr);
      }
      return resume(cmd == 's' || cmd == 'S');
    }
    case 'v': return handleV(pkt);
    case 'q':
    case 'Q': return handleQuery(pkt);
    // There is only one thread, so choosing one or asking whether it lives succeeds for any
    // number.
    case 'H': return send("OK");
    case 'T': return send("OK");
    case 'D': {
      // The answer has to go first, because nothing is sent once the session is closed.
      send("OK");
      detach();
      return;
    }
    case 'k':
      // The server reads this flag and has the run stopped. Setting the state to Running below
      // takes the session out of its halted command loop.
      killed_ = true;
      close();
      m.clearDebug();
      state_ = State::Running;
      return;
    case 'Z':
    case 'z': return handleBreak(cmd == 'Z', args);
    // In this protocol an empty reply means that the command is not supported.
    default: return send("");  // not supported
  }
}

bool GdbSession::writeMemory(uint32_t addr, const std::string& data) {
  Machine& m = machine();
  if (data.empty()) return true;
  // A register write can have side effects, so it is done as a single aligned word access or not
  // at all.
  if (addr >= Machine::kPeriphBase) {  // registers: whole words only
    if (data.size() != 4 || (addr & 3u) || !m.deviceAt(addr)) return false;
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[b])) << (8 * b);
    m.write32(addr, v);
    return true;
  }
  char probe;  // refuse a write that would reach outside memory before changing anything
  for (std::size_t i = 0; i < data.size(); i += 1) {
    if (!m.readBytes(addr + static_cast<uint32_t>(i), &probe, 1)) return false;
    // Refuses a block that starts in memory but runs on into the peripheral registers.
    if (addr + i >= Machine::kPeriphBase) return false;
  }
  return m.writeBytes(addr, data.data(), data.size());
}

void GdbSession::handleBreak(bool set, const std::string& args) {
  Machine& m = machine();
  // TYPE,ADDR,KIND
  const auto c1 = args.find(',');
  // The type is a single character, so the comma must be at index 1 and the address starts at
  // index 2.
  if (c1 != 1) return send("E01");
  const char type = args[0];
  uint32_t addr = 0, kind = 0;
  if (!parseAddrLen(args.substr(2), addr, kind)) {
    // KIND may carry conditions after ';': take the part before.
    const auto semi = args.find(';');
    if (semi == std::string::npos || !parseAddrLen(args.substr(2, semi - 2), addr, kind))
      return send("E01");
  }
  switch (type) {
    case '0':
    case '1':
      if (set) {
        // Software and hardware breakpoints are the same thing to the machine. hwBreaks_ only
        // remembers which were asked for as hardware, for the reason given in the stop reply.
        m.addBreakpoint(addr);
        if (type == '1') hwBreaks_.insert(addr & ~1u);
      } else {
        m.removeBreakpoint(addr);
        hwBreaks_.erase(addr & ~1u);
      }
      return send("OK");
    case '2':
    case '3':
    case '4': {
      const WatchKind k = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read
                                                                        : WatchKind::Access;
      // For watchpoints KIND is the length of the watched range in bytes.
      const bool ok = set ? m.addWatchpoint(addr, kind, k) : m.removeWatchpoint(addr, kind, k);
      // Removing a watchpoint that is not there still answers OK; only a failed insert is an
      // error.
      return send(ok || !set ? "OK" : "E01");
    }
    default: return send("");
  }
}

void GdbSession::handleV(const std::string& pkt) {
  if (pkt == "vCont?") return send("vCont;c;C;s;S");
  if (pkt.rfind("vCont;", 0) == 0) {
    // The first action is the one for our single thread.
    const char a = pkt.size() > 6 ? pkt[6] : 0;
    // Signals given with 'C' or 'S' are ignored, as with the plain commands. "vCont;s:1;c" has 's'
    // at index 6 and steps.
    if (a == 'c' || a == 'C') return resume(false);
    if (a == 's' || a == 'S') return resume(true);
    return send("E01");
  }
  if (pkt.rfind("vKill", 0) == 0) {
    // Unlike 'k', this kill expects an answer, which must leave before close().
    send("OK");
    killed_ = true;
    close();
    machine().clearDebug();
    state_ = State::Running;
    return;
  }
  send("");  // vMustReplyEmpty and everything else we do not know
}

void GdbSession::handleQuery(const std::string& pkt) {
  if (pkt.rfind("qSupported", 0) == 0) {
    // Stop reasons are added to stop replies only for a debugger that announced it understands
    // them.
    swBreakStops_ = pkt.find("swbreak+") != std::string::npos;
    hwBreakStops_ = pkt.find("hwbreak+") != std::string::npos;
    return send("PacketSize=" + std::to_string(kMaxPacket) +
                ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+");
  }
  if (pkt == "QStartNoAckMode") {
    send("OK");
    // A '+' that the debugger still sends for this OK is dropped as noise by nextPacket.
    noAck_ = true;
    return;
  }
  const std::string xfer = "qXfer:features:read:";
  if (pkt.rfind(xfer, 0) == 0) {
    const std::string rest = pkt.substr(xfer.size());
    const auto colon = rest.find(':');
    uint32_t off = 0, len = 0;
    if (colon == std::string::npos || !parseAddrLen(rest.substr(colon + 1), off, len))
      return send("E01");
    if (rest.substr(0, colon) != "target.xml") return send("E00");
    static const std::string xml = targetXml();
    // An offset at or past the end gets an empty last part, which ends the transfer.
    if (off >= xml.size()) return send("l");
    // Escaping can double a byte, just as hex does, so the limit for memory reads also keeps this
    // reply inside kMaxPacket.
    len = std::min<uint32_t>(len, kMaxMemory);
    const std::string part = xml.substr(off, len);
    // 'm' tells the debugger to ask again from the next offset, 'l' that this was the last part.
    return send((off + part.size() >= xml.size() ? "l" : "m") + escapeBinary(part));
  }
  if (pkt == "qC") return send("QC1");
  if (pkt == "qfThreadInfo") return send("m1");
  if (pkt == "qsThreadInfo") return send("l");
  // Says the debugger attached to something already running, so that gdb detaches on quitting
  // instead of killing it.
  if (pkt.rfind("qAttached", 0) == 0) return send("1");
  if (pkt.rfind("qSymbol", 0) == 0) return send("OK");
  if (pkt.rfind("qRcmd,", 0) == 0) {
    std::string cmd;
    // The command line arrives as hex: "qRcmd,74696d65" is `time`.
    if (!unhex(pkt.substr(6), cmd)) return send("E01");
    // A command that cannot be done says why and still answers OK: gdb shows the text (an
    // error answer would only make it say "Protocol error").
    std::string out;
    monitor(cmd, out);
    if (!out.empty()) console(out);
    return send("OK");
  }
  send("");
}

// `monitor ...`: false (with the message in `out`) for a command that cannot be done.
bool GdbSession::monitor(const std::string& line, std::string& out) {
  Brick& b = ctx_.brick;
  Coprocessor& cp = b.coprocessor();
  const std::vector<std::string> w = words(line);
  auto fail = [&](const std::string& msg) {
    out = "zorsim: " + msg + "\n";
    return false;
  };
  if (w.empty() || w[0] == "help") {
    out = kMonitorHelp;
    return true;
  }
  const std::string& verb = w[0];
  double v = 0, v2 = 0;
  if (verb == "press") {
    Coprocessor::Button button;
    if (w.size() != 2 || !buttonByName(w[1], button))
      return fail("press: expects a button: ok, cancel, left or right");
    cp.setButton(button);
    out = "button " + w[1] + " held\n";
    return true;
  }
  if (verb == "release") {
    if (w.size() != 1) return fail("release: takes nothing after it");
    cp.setButton(Coprocessor::Button::None);
    out = "button released\n";
    return true;
  }
  if (verb == "sensor") {
    // The numbers are parsed first, so the range tests see real values. Comparing with floor()
    // refuses fractions such as 1.5, which the casts below would silently cut.
    if (w.size() != 3 || !number(w[1], v) || !number(w[2], v2) || v < 0 || v > 3 ||
        v != std::floor(v) || v2 < 0 || v2 > Coprocessor::kSensorMax || v2 != std::floor(v2))
      return fail("sensor: expects a port 0-3 and a raw value 0-1023");
    cp.setSensor(static_cast<unsigned>(v), static_cast<uint16_t>(v2));
    out = "sensor " + w[1] + " = " + w[2] + "\n";
    return true;
  }
  if (verb == "battery") {
    if (w.size() != 2 || !number(w[1], v) || v < 0 || v > kMaxBatteryVolts)
      return fail("battery: expects a voltage from 0 to 14.16");
    cp.setBatteryVolts(v);
    out = "battery " + w[1] + " V\n";
    return true;
  }
  if (verb == "fault") {
    double secs = kDefaultFaultSeconds;
    Coprocessor::Fault kind;
    if (w.size() < 2 || !linkFaultByName(w[1], kind) || w.size() > 3 ||
        (w.size() == 3 && (!number(w[2], secs) || secs <= 0)))
      return fail("fault: expects a kind (" + linkFaultNames() +
                  ") and optionally a duration in seconds");
    Machine& m = b.machine();
    // At least one cycle, so a very short duration does not round down to no fault at all. It
    // counts simulated time, which stands still during a halt, so the fault is still ahead when
    // the brick resumes.
    const Cycles len = std::max<Cycles>(1, m.cyclesForSeconds(secs));
    cp.injectFault(kind, m.now(), len);
    char buf[96];
    std::snprintf(buf, sizeof buf, "fault %s for %g s\n", w[1].c_str(), secs);
    out = buf;
    return true;
  }
  if (verb == "screen") {
    if (!ctx_.elf) return fail("screen: the panel is read with the firmware's font: give --elf");
    try {
      // The font is read from the ELF on first use and kept for the rest of the session.
      if (font_.empty()) font_ = fontFromElf(*ctx_.elf);
      ScreenText text;
      // With the display off the text is blank columns, whatever the panel still holds.
      if (b.lcd().displayOn()) text = decode(b.lcd().panel(), font_);
      else text.fill(std::string(kScreenColumns, ' '));
      out = format(ctx_.time(), text);
    } catch (const std::exception& e) {
      return fail(std::string("screen: ") + e.what());
    }
    return true;
  }
  if (verb == "reset") {
    if (!ctx_.restart) return fail("reset: this run cannot start the program again");
    ctx_.restart();
    // Makes resume() run the brick again instead of answering with an exit status, and tells the
    // server that the run goes on.
    ended_ = false;
    out = "the program starts again\n";
    // Forgets the stop at the old program's end, so '?' reports a plain trap.
    last_ = {kSigTrap, ""};
    return true;
  }
  if (verb == "time") {
    Machine& m = b.machine();
    char buf[96];
    std::snprintf(buf, sizeof buf, "t=%.6f s, cycle %llu\n", ctx_.time(),
                  static_cast<unsigned long long>(m.now()));
    out = buf;
    return true;
  }
  return fail("unknown monitor command '" + verb + "' (monitor help lists them)");
}

// Turns the machine's reason for stopping into a stop reply; used both for stops during a run and
// for those a single step meets.
void GdbSession::debugStopped(const DebugStop& st) {
  switch (st.kind) {
    case DebugStop::Breakpoint:
      if (hwBreaks_.count(st.pc) && hwBreakStops_) stopped(kSigTrap, "hwbreak:;");
      else if (swBreakStops_) stopped(kSigTrap, "swbreak:;");
      else stopped(kSigTrap, "");
      return;
    case DebugStop::Watchpoint: {
      const char* k = st.watch == WatchKind::Write  ? "watch"
                      : st.watch == WatchKind::Read ? "rwatch"
                                                    : "awatch";
      char buf[40];
      // A write to 0x00200100 gives "watch:00200100;". The address is written as a number, highest
      // digit first, unlike register values.
      std::snprintf(buf, sizeof buf, "%s:%08x;", k, st.address);
      stopped(kSigTrap, buf);
      return;
    }
    case DebugStop::Requested:
      // The reason, such as the abort text, can only be shown as console output, so it goes out
      // before the stop reply.
      console("zorsim: " + st.why + "\n");
      stopped(kSigSegv, "");
      return;
    default: stopped(kSigTrap, ""); return;
  }
}

}  // namespace zs
