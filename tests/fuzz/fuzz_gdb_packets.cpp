// What a debugger sends to `zorsim run --gdb`, to the server's protocol session on a brick
// running a small program (core_debug: a loop with a store, a load, a call and a SWI).
//
// Input: one byte of chunking, then the bytes the debugger sends. The chunking byte's low two
// bits give how many of the bytes after it are chunk lengths (each 1-256, used in turn; none:
// all bytes in one read), so packets arrive split at points the input chooses. A packet whose
// checksum is written "xx" gets its right checksum, so that most packets reach the commands;
// any other checksum is sent as it stands. After each read, a brick the debugger let run runs
// a short while, then stops where it is stopped (breakpoint, watchpoint, fault, the program's
// end) or is interrupted as with Ctrl-C.
//
// What must hold: nothing escapes, everything sent is an ack ('+', '-') or a whole packet
// with its right checksum and nothing unescaped inside, no answer is longer than the
// PacketSize announced, and a session that has ended sends nothing more. With FUZZ_SHOW set
// in the environment, what was sent is printed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "core/elf.h"
#include "front/gdb_session.h"
#include "front/run.h"
#include "fuzz_check.h"

namespace {

// Cycles the brick runs after a `c` before the harness interrupts it.
constexpr zs::Cycles kRunCycles = 3000;
constexpr unsigned kInputsPerBrick = 1000;

std::string hex2(unsigned v) {
  const char* d = "0123456789abcdef";
  return {d[(v >> 4) & 15], d[v & 15]};
}

// Gives every "$...#xx" its right checksum.
std::string fixChecksums(std::string s) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = s.find('$', at);
    if (start == std::string::npos) break;
    const std::size_t hash = s.find('#', start + 1);
    if (hash == std::string::npos || hash + 2 >= s.size()) break;
    if (s.compare(hash + 1, 2, "xx") == 0) {
      unsigned sum = 0;
      for (std::size_t i = start + 1; i < hash; ++i) sum += static_cast<uint8_t>(s[i]);
      s.replace(hash + 1, 2, hex2(sum & 0xFF));
    }
    at = hash + 1;
  }
  return s;
}

// Checks what the session sent: acks and whole, well-formed packets only.
void checkSent(const std::string& out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '+' || c == '-') {
      ++i;
      continue;
    }
    FUZZ_CHECK(c == '$', "sent byte 0x%02x outside a packet at %zu", static_cast<uint8_t>(c), i);
    const std::size_t hash = out.find('#', i + 1);
    FUZZ_CHECK(hash != std::string::npos && hash + 3 <= out.size(),
               "a packet without its end at %zu", i);
    const std::string body = out.substr(i + 1, hash - i - 1);
    FUZZ_CHECK(body.find('$') == std::string::npos, "an unescaped '$' in a packet: %.80s",
               body.c_str());
    FUZZ_CHECK(body.size() <= zs::GdbSession::kMaxPacket, "an answer of %zu bytes", body.size());
    unsigned sum = 0;
    for (char b : body) sum += static_cast<uint8_t>(b);
    FUZZ_CHECK(out.compare(hash + 1, 2, hex2(sum & 0xFF)) == 0, "a wrong checksum on %.80s",
               body.c_str());
    i = hash + 3;
  }
}

// One brick for many inputs (building one takes far longer than an input): each input starts
// from the program as loaded, the memory otherwise erased, debug state cleared, powered on.
// A new brick every kInputsPerBrick inputs bounds what the CPU engine's translation cache
// and the machine's once-only reports carry from one input to the next.
struct Harness {
  Harness() : brick(zs::BrickOptions{true, nullptr, nullptr, true}),
              elf(std::string(ZOR_PROGRAMS_DIR) + "/core_debug.elf") {
    ctx.restart = [this] { brick.powerOn(); };
    brick.machine().onAbort([this](const zs::AbortInfo& f) {
      if (session) session->abortStop(f);
    });
  }
  void reset() {
    zs::Machine& m = brick.machine();
    m.clearDebug();
    static const std::vector<uint8_t> erased(zs::Machine::kFlashSize, 0xFF);
    static const std::vector<uint8_t> zeros(zs::Machine::kRamSize, 0);
    m.writeBytes(zs::Machine::kFlashBase, erased.data(), erased.size());
    m.writeBytes(zs::Machine::kRamBase, zeros.data(), zeros.size());
    m.loadElf(elf);
    brick.powerOn();
  }
  zs::Brick brick;
  zs::ElfImage elf;
  std::ostringstream out;
  zs::RunContext ctx{brick, &elf, out};  // its symbols: `monitor screen` looks for a font there
  zs::GdbSession* session = nullptr;  // the input's
};

}  // namespace

// libFuzzer looks for leaks after every input whose allocations and frees do not match; the CPU
// engine allocates as it translates code, so nearly every input would be followed by a scan of
// the whole heap (about twelve times slower). The leak checker still runs when the target ends,
// and a -detect_leaks=1 given on the command line still wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char noLeakScans[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, noLeakScans);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned lengths = data[0] & 3;
  if (size < 1 + lengths) return 0;
  std::vector<std::size_t> chunks;
  for (unsigned i = 0; i < lengths; ++i) chunks.push_back(std::size_t{data[1 + i]} + 1);
  const char* bytes = reinterpret_cast<const char*>(data) + 1 + lengths;
  const std::string stream = fixChecksums(std::string(bytes, size - 1 - lengths));

  static std::unique_ptr<Harness> harness;
  static unsigned inputs = 0;
  if (!harness || ++inputs % kInputsPerBrick == 0) {
    harness.reset();
    harness = std::make_unique<Harness>();
  }
  Harness& h = *harness;
  h.reset();
  std::string sent;
  bool closed = false;
  zs::GdbSession session(h.ctx, [&](const std::string& bytes) {
    FUZZ_CHECK(!closed, "sent after the session ended: %.80s", bytes.c_str());
    sent += bytes;
    return true;
  });
  zs::Machine& m = h.brick.machine();
  h.session = &session;

  std::size_t at = 0, next = 0;
  while (at < stream.size() && session.open()) {
    const std::size_t n = chunks.empty() ? stream.size() : chunks[next++ % chunks.size()];
    const std::string piece = stream.substr(at, n);
    at += piece.size();
    session.receive(piece);
    if (session.running()) {
      const zs::RunResult r = m.run(m.now() + kRunCycles);
      if (r.reason == zs::StopReason::Breakpoint) session.debugStopped(m.debugStop());
      else if (r.reason == zs::StopReason::TimeReached) session.receive("\x03");
      else session.programEnded(r);
    }
    closed = !session.open();
  }
  session.runEnded(true);
  closed = true;
  h.session = nullptr;
  if (std::getenv("FUZZ_SHOW")) std::fprintf(stderr, "sent: %s\n", sent.c_str());
  checkSent(sent);
  return 0;
}
