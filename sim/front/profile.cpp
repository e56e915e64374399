/*
 * Divides the simulated processor's cycles between the foreground and each interrupt handler, and
 * measures the worst interrupt latency and the depth of each stack. The machine calls onBlock()
 * with each block start; changes in the exception counts push a frame, and exception returns pop
 * it. Time is booked in stretches to the innermost frame, so a nested handler's cycles are not
 * also charged to the one it interrupted. report() works on copies and can be taken during a run.
 * The run extension wires this to --profile, from the start of a run to its end.
 */
#include "front/profile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "core/elf.h"
#include "front/run.h"

namespace zs {

namespace {

// Blocks at these addresses are the exception vectors, not the handlers they lead to.
constexpr uint32_t kIrqVector = 0x18, kFiqVector = 0x1C;

// One call of a handler in progress.
struct Frame {
  uint32_t handler = 0;  // 0 until the first code after the vector is seen
  bool identified = false;
  uint64_t cycles = 0, instructions = 0;  // its own so far
};

// The stacks the firmware's symbols give; none, with the reason in `why`, when a symbol is
// missing or they do not fit.
std::vector<Profiler::Stack> stackRegions(const ElfImage& elf, std::string& why) {
  // The order matters: v[] is unpacked by position below. The two size symbols carry their value
  // in the address field.
  const char* const names[] = {"Top_Stack", "FIQ_Stack_Size", "IRQ_Stack_Size", "__bss_end__"};
  uint32_t v[4];
  for (int i = 0; i < 4; ++i) {
    const ElfImage::Symbol* s = elf.symbol(names[i]);
    if (!s) {
      why = std::string("not found: the ELF has no symbol ") + names[i] +
            " (the stacks are given by Top_Stack, FIQ_Stack_Size, IRQ_Stack_Size and __bss_end__)";
      return {};
    }
    v[i] = s->addr;
  }
  const uint32_t top = v[0], fiq = v[1], irq = v[2], bssEnd = v[3];
  // Each test subtracts only what the earlier ones proved to fit, so the unsigned arithmetic
  // cannot wrap.
  if (bssEnd > top || fiq > top - bssEnd || irq > top - bssEnd - fiq) {
    why = "not found: the stacks from the ELF's symbols overlap its data";
    return {};
  }
  // Laid out downwards from the top: with top 0x210000, FIQ size 0x100 and IRQ size 0x400, FIQ
  // starts at 0x20FF00, IRQ at 0x20FB00, and System takes the rest down to the end of the data.
  // onBlock() picks stacks by this order.
  return {{"FIQ", top - fiq, top, 0}, {"IRQ", top - fiq - irq, top - fiq, 0},
          {"System", bssEnd, top - fiq - irq, 0}};
}

std::string nameOf(const ElfImage& elf, uint32_t addr) {
  const ElfImage::Symbol* s = elf.symbolAt(addr);
  // symbolAt() may return a symbol that starts elsewhere, so only an exact start gives the name;
  // otherwise the address is printed.
  if (s && s->addr == addr) return s->name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08X", addr);
  return buf;
}

}  // namespace

// The state behind a Profiler. It is shared with the machine's callbacks and so can outlive the
// Profiler; it holds references to the machine and the ELF, which must stay valid while it is
// used.
struct Profiler::Impl {
  const ElfImage& elf;
  Machine& m;
  // Cleared by ~Profiler(); the reset and interrupt line callbacks then return without touching
  // anything.
  bool alive = true;

  Context foreground;
  std::map<uint32_t, Context> handlers;
  std::vector<Frame> frames;
  uint64_t segStart = 0, segInsns = 0;  // the running stretch of the innermost context
  uint64_t lastEntries = 0;             // IRQ + FIQ entries seen
  // Set while the innermost frame was entered at a vector and its handler's address is not yet
  // known.
  bool identifyNext = false;
  // An exception return has been seen at the end of a block, but the next block has not yet
  // confirmed that it took place.
  bool returnPending = false;
  uint64_t returnAt = 0, returnInsns = 0;

  Cycles startCycles = 0;
  double startSeconds = 0;
  // The interrupt line was raised at requestAt and no IRQ entry has answered it yet.
  bool requestPending = false;
  bool irqSeen = false;
  Cycles requestAt = 0;
  uint64_t worstLatency = 0;
  Cycles worstAt = 0;
  uint32_t worstFrameIndex = ~0u;  // the frame entered with the worst latency, until named
  std::string worstHandler;

  std::vector<Stack> stacks;
  std::string stacksMissing;
  std::vector<uint32_t> lowestSp;           // per stack
  // Each stack's bytes when the program first ran in System mode: its start-up has set the
  // stacks by then (before it, the hand-over's own stack may lie in one of them).
  std::vector<std::vector<uint8_t>> before;
  bool watching = false;

  Impl(Machine& machine, const ElfImage& e) : elf(e), m(machine) {
    foreground.name = "foreground";
    stacks = stackRegions(elf, stacksMissing);
    // Starting at the top means a stack that is never touched reports 0 bytes used.
    for (const Stack& s : stacks) lowestSp.push_back(s.top);
    startCycles = m.now();
    startSeconds = m.seconds();
    lastEntries = entries();
  }

  uint64_t entries() const {
    return m.stats().exceptionCount(ExceptionKind::Irq) + m.stats().exceptionCount(ExceptionKind::Fiq);
  }

  // Ends the running stretch at (t, insns): its cycles go to the innermost context.
  void closeSegment(uint64_t t, uint64_t insns) {
    // With an outer handler entered at 100, a nested one running from 130 to 150 and the outer
    // return at 170, the outer frame gets 30 + 20 = 50 cycles and the nested one 20. Each call
    // moves the start forward, so no cycle is booked twice.
    const uint64_t c = t - segStart, n = insns - segInsns;
    if (frames.empty()) {
      foreground.cycles += c;
      foreground.instructions += n;
    } else {
      frames.back().cycles += c;
      frames.back().instructions += n;
    }
    segStart = t;
    segInsns = insns;
  }

  Context& handlerContext(uint32_t addr) {
    auto it = handlers.find(addr);
    if (it != handlers.end()) return it->second;
    Context c;
    c.address = addr;
    c.name = nameOf(elf, addr);
    // References into a std::map survive later insertions, so callers may keep this one while
    // other handlers are added.
    return handlers.emplace(addr, c).first->second;
  }

  // The order of steps matters: name the waiting frame, finish a pending return, note a new
  // return, then look for a new entry. A handler that returns straight into another interrupt is
  // thus popped before the next frame is pushed.
  void onBlock(const BlockStart& b) {
    const uint32_t mode = b.cpsr & cpu_mode::kModeMask;
    // Stack depth: the mode's stack pointer, inside its stack (full descending: SP at the top
    // is an empty stack).
    if (!watching && mode == cpu_mode::kSys) {
      watching = true;
      for (const Stack& s : stacks) {
        std::vector<uint8_t> bytes(s.size());
        m.readBytes(s.low, bytes.data(), bytes.size());
        before.push_back(std::move(bytes));
      }
    }
    if (watching) {
      // Indexes follow stackRegions(). Other modes get stacks.size(), which the test below
      // rejects, as it does every index when no stacks were found.
      const std::size_t i = mode == cpu_mode::kFiq   ? 0
                            : mode == cpu_mode::kIrq ? 1
                            : (mode == cpu_mode::kSys || mode == cpu_mode::kUsr) ? 2
                                                                                 : stacks.size();
      // A stack pointer below the region is ignored, so the recorded depth never exceeds the
      // stack's size.
      if (i < stacks.size() && b.sp >= stacks[i].low && b.sp < lowestSp[i]) lowestSp[i] = b.sp;
    }

    if (identifyNext && b.pc != kIrqVector && b.pc != kFiqVector) {
      identifyNext = false;
      if (!frames.empty() && !frames.back().identified) {
        frames.back().handler = b.pc;
        frames.back().identified = true;
        // The frame with the worst latency was still unnamed when it was entered; its handler is
        // known now.
        if (worstFrameIndex == frames.size() - 1) {
          worstHandler = handlerContext(b.pc).name;
          worstFrameIndex = ~0u;
        }
      }
    }
    // A handler's exception return ends its call where its block ends; it is taken as done
    // once the next block starts no earlier (a block stopped short runs again).
    if (returnPending) {
      returnPending = false;
      // The start is compared with the expected end because a block cut short has not executed its
      // return. The test also keeps the stretch from ending before it began.
      if (b.start >= returnAt) popFrame(returnAt, returnInsns);
    }
    if (b.exceptionReturn && !frames.empty() && (mode == cpu_mode::kIrq || mode == cpu_mode::kFiq)) {
      returnPending = true;
      returnAt = b.start + b.cycles;
      returnInsns = b.instructionsBefore + b.instructions;
    }
    const uint64_t n = entries();
    // Counters are compared because an entry need not show its vector as a block of its own. The
    // mode test then confirms that this block runs in the handler.
    if (n != lastEntries) {
      lastEntries = n;
      if (mode == cpu_mode::kIrq || mode == cpu_mode::kFiq) entry(b, mode);
    }
  }

  void popFrame(uint64_t t, uint64_t insns) {
    closeSegment(t, insns);
    const Frame f = frames.back();
    frames.pop_back();
    // A call that ended before its handler was seen is booked under the IRQ vector's address.
    Context& c = handlerContext(f.identified ? f.handler : kIrqVector);
    ++c.calls;
    // Cycles are added once, at the end of the call, so maxCycles compares whole calls, without
    // the handlers nested in them.
    c.cycles += f.cycles;
    c.instructions += f.instructions;
    c.maxCycles = std::max(c.maxCycles, f.cycles);
  }

  // The first block of an exception entry (the vector, or further if it ran on at once).
  void entry(const BlockStart& b, uint32_t mode) {
    // The interrupted context is charged up to this point; this must precede the push, or the new
    // frame would receive that time.
    closeSegment(b.start, b.instructionsBefore);
    Frame f;
    if (b.pc != kIrqVector && b.pc != kFiqVector) {
      f.handler = b.pc;
      f.identified = true;
    }
    frames.push_back(f);
    identifyNext = !f.identified;
    // The first interrupt waited for the start-up to unmask interrupts: not a latency.
    const bool first = !irqSeen;
    if (mode == cpu_mode::kIrq) irqSeen = true;
    if (mode == cpu_mode::kIrq && requestPending && first) requestPending = false;
    if (mode == cpu_mode::kIrq && requestPending) {
      requestPending = false;
      const uint64_t lat = b.start >= requestAt ? b.start - requestAt : 0;
      // The second condition records the first measured interrupt even when its latency is 0.
      if (lat > worstLatency || worstAt == 0) {
        worstLatency = lat;
        worstAt = b.start;
        if (f.identified) {
          worstHandler = handlerContext(f.handler).name;
          worstFrameIndex = ~0u;
        } else {
          // The vector block does not tell the handler, so the frame's index is kept until
          // onBlock() learns the name.
          worstHandler = "?";
          worstFrameIndex = static_cast<uint32_t>(frames.size() - 1);
        }
      }
    }
  }

  // The processor was reset (the program started again): calls in progress are dropped, their
  // time so far counted as theirs.
  void onReset() {
    if (!alive) return;
    // Must run before the frames are emptied, so that the running stretch still reaches the
    // innermost one. The dropped calls add cycles but are not counted as calls.
    closeSegment(m.now(), m.stats().instructions);
    while (!frames.empty()) {
      Context& c = handlerContext(frames.back().identified ? frames.back().handler : kIrqVector);
      c.cycles += frames.back().cycles;
      c.instructions += frames.back().instructions;
      frames.pop_back();
    }
    identifyNext = returnPending = requestPending = false;
    lastEntries = entries();
  }

  void onIrqLine(bool level) {
    if (!alive) return;
    // A line already pending keeps its first time, so latency counts from the earliest unanswered
    // request. If the line drops first, the request is forgotten.
    if (level && !requestPending) {
      requestPending = true;
      requestAt = m.now();
    } else if (!level) {
      requestPending = false;
    }
  }
};

double Profiler::Report::background() const {
  if (!cycles) return 0;
  uint64_t h = 0;
  // Entry 0 is the foreground, so the sum starts at 1: handlers with 150 and 50 of 1000 cycles
  // give 0.2.
  for (std::size_t i = 1; i < contexts.size(); ++i) h += contexts[i].cycles;
  return static_cast<double>(h) / static_cast<double>(cycles);
}

Profiler::Profiler(Machine& m, const ElfImage& elf) : impl_(std::make_shared<Impl>(m, elf)) {
  Impl* p = impl_.get();
  // The line and reset callbacks hold a share of the state, so a call after the Profiler is gone
  // still finds it. The block observer takes a plain pointer, which is why the destructor has to
  // remove it.
  std::shared_ptr<Impl> keep = impl_;
  m.nirq().subscribe([keep](bool level) { keep->onIrqLine(level); });
  m.onReset([keep] { keep->onReset(); });
  p->segStart = m.now();
  p->segInsns = m.stats().instructions;
  m.setBlockObserver([p](const BlockStart& b) { p->onBlock(b); });
}

Profiler::~Profiler() {
  impl_->alive = false;
  impl_->m.setBlockObserver({});
}

Profiler::Report Profiler::report() const {
  const Impl& s = *impl_;
  Report r;
  r.mckHz = s.m.mckHz();
  // The stretch still running, and calls not yet returned, count as far as they went.
  const uint64_t now = s.m.now(), insns = s.m.stats().instructions;
  // Copies, so that adding the unfinished time leaves the real counters alone and a later report
  // does not count it twice.
  Context fg = s.foreground;
  std::map<uint32_t, Context> hs = s.handlers;
  uint64_t open = now - s.segStart, openInsns = insns - s.segInsns;
  if (s.frames.empty()) {
    fg.cycles += open;
    fg.instructions += openInsns;
  }
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const Frame& f = s.frames[i];
    uint64_t c = f.cycles, n = f.instructions;
    // Only the innermost call is running; the outer ones are suspended and have had their time
    // booked already. Unfinished calls add cycles and instructions here, but not to the call count
    // or the maximum.
    if (i + 1 == s.frames.size()) {
      c += open;
      n += openInsns;
    }
    const uint32_t a = f.identified ? f.handler : kIrqVector;
    auto it = hs.find(a);
    if (it == hs.end()) {
      Context ctx;
      ctx.address = a;
      ctx.name = nameOf(s.elf, a);
      it = hs.emplace(a, ctx).first;
    }
    it->second.cycles += c;
    it->second.instructions += n;
  }
  r.contexts.push_back(fg);
  // The map is ordered by address, so handlers are listed in that order after the foreground.
  for (auto& [a, c] : hs) r.contexts.push_back(c);
  r.cycles = now - s.startCycles;
  r.seconds = s.m.seconds() - s.startSeconds;
  r.worstLatency = s.worstLatency;
  // Cycles divided by the clock rate: 96 cycles at 48,000,000 Hz are 2 microseconds.
  r.worstLatencySeconds = r.mckHz > 0 ? static_cast<double>(s.worstLatency) / r.mckHz : 0;
  r.worstLatencyAt = s.worstAt ? s.m.secondsAt(s.worstAt) : 0;
  r.worstLatencyHandler = s.worstHandler;
  r.stacksMissing = s.stacksMissing;
  for (std::size_t i = 0; i < s.stacks.size(); ++i) {
    Stack st = s.stacks[i];
    uint32_t low = s.lowestSp[i];
    std::vector<uint8_t> nowBytes(st.size());
    s.m.readBytes(st.low, nowBytes.data(), nowBytes.size());
    // Scanning up from the low end, the first changed byte is the deepest one written; a change at
    // offset 0x40 of a stack starting at 0x200100 gives 0x200140. This finds use between block
    // starts, where the stack pointer is not sampled. Without `watching` there is no earlier copy
    // to compare, and the loop does not run.
    for (uint32_t off = 0; s.watching && off < st.size(); ++off) {
      if (nowBytes[off] != s.before[i][off]) {
        low = std::min(low, st.low + off);
        break;
      }
    }
    st.used = st.top - low;
    r.stacks.push_back(st);
  }
  return r;
}

void Profiler::print(std::ostream& os, const Report& r) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "profile: %.6f s simulated, %llu cycles (estimated)\n", r.seconds,
                static_cast<unsigned long long>(r.cycles));
  os << buf;
  std::snprintf(buf, sizeof buf, "  %-24s %9s %13s %11s %9s %8s\n", "context", "calls",
                "instructions", "cycles mean", "max", "CPU");
  os << buf;
  // Guards against a report over no cycles, which would divide by zero.
  auto share = [&](uint64_t c) { return r.cycles ? 100.0 * static_cast<double>(c) / r.cycles : 0.0; };
  for (std::size_t i = 0; i < r.contexts.size(); ++i) {
    const Context& c = r.contexts[i];
    if (i == 0) {
      std::snprintf(buf, sizeof buf, "  %-24s %9s %13llu %11s %9s %7.3f%%\n", c.name.c_str(), "-",
                    static_cast<unsigned long long>(c.instructions), "-", "-", share(c.cycles));
    } else {
      std::snprintf(buf, sizeof buf, "  %-24s %9llu %13llu %11.1f %9llu %7.3f%%\n",
                    c.name.c_str(), static_cast<unsigned long long>(c.calls),
                    static_cast<unsigned long long>(c.instructions), c.meanCycles(),
                    static_cast<unsigned long long>(c.maxCycles), share(c.cycles));
    }
    os << buf;
  }
  std::snprintf(buf, sizeof buf, "  %-24s %9s %13s %11s %9s %7.3f%%\n", "interrupts together", "",
                "", "", "", 100.0 * r.background());
  os << buf;
  if (r.worstLatencyAt > 0) {
    std::snprintf(buf, sizeof buf,
                  "  worst interrupt latency: %llu cycles (%.2f us), at %.6f s, for %s\n",
                  static_cast<unsigned long long>(r.worstLatency), r.worstLatencySeconds * 1e6,
                  r.worstLatencyAt, r.worstLatencyHandler.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "  worst interrupt latency: no interrupt was taken\n");
  }
  os << buf;
  if (r.stacks.empty()) {
    os << "  stacks " << r.stacksMissing << "\n";
    return;
  }
  std::snprintf(buf, sizeof buf, "  %-8s %11s %8s %10s\n", "stack", "range", "size", "deepest");
  os << buf;
  for (const Stack& s : r.stacks) {
    char range[32];
    // top is one past the stack, so the printed range ends at top - 1.
    std::snprintf(range, sizeof range, "0x%06X-0x%06X", s.low, s.top - 1);
    std::snprintf(buf, sizeof buf, "  %-8s %s %8u %8u bytes (%.1f%%)\n", s.name.c_str(), range,
                  s.size(), s.used, 100.0 * s.fraction());
    os << buf;
  }
}

namespace {

class ProfileObserver : public RunObserver {
 public:
  // attach() has already refused a run without an ELF, so the pointer can be dereferenced.
  void onStart(RunContext& ctx) override { profiler_ = std::make_unique<Profiler>(ctx.brick.machine(), *ctx.elf); }
  void onEnd(RunContext& ctx, const RunSummary&) override {
    if (!profiler_) return;
    Profiler::print(ctx.out, profiler_->report());
    // Destroying the profiler detaches its block observer from the machine.
    profiler_.reset();
  }

 private:
  std::unique_ptr<Profiler> profiler_;
};

class ProfileExtension : public RunExtension {
 public:
  void addOptions(CLI::App& app) override {
    // CLI11 keeps a reference to on_ and sets it while parsing, so this object must still exist
    // then, and attach() must come afterwards.
    app.add_flag("--profile", on_,
                 "Print where the CPU time went (per interrupt handler and the foreground), the "
                 "worst interrupt latency and each stack's deepest use (needs the ELF)");
  }
  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    if (!on_) return nullptr;
    if (!ctx.elf)
      throw std::runtime_error("--profile needs the program's ELF (--elf): handlers are named and "
                               "stacks found by its symbols");
    return std::make_unique<ProfileObserver>();
  }

 private:
  bool on_ = false;
};

}  // namespace

std::unique_ptr<RunExtension> makeProfileExtension() { return std::make_unique<ProfileExtension>(); }

}  // namespace zs
