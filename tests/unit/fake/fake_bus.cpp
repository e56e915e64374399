/*
 * Keeps a single log and a set of per-address answers, and connects the firmware's register
 * accesses to them. The bus functions at the end look up an answer or hook for the address and
 * append an event; the functions in namespace fake set up those answers and search the log.
 * Indexes returned by the searches are positions in that same log, so they can be compared with
 * each other until it is cleared.
 */
#include "fake_bus.h"

#include <deque>
#include <iomanip>
#include <map>

uint32_t fake_cpsr = 0xDF;

namespace fake {
namespace {

struct ReadScript {
  std::deque<uint32_t> queued;
  uint32_t sticky = 0;
  std::function<uint32_t(uint32_t)> handler;
};

struct State {
  std::vector<Event> events;
  std::map<uint32_t, ReadScript> reads;
  std::map<uint32_t, std::function<void(uint32_t)>> writeHooks;
  uint64_t busy = 0;
  size_t unmaskedCalls = 0;
};

// Built on first use, so it is ready even if a static initializer in another source file touches
// the bus first.
State& state() {
  static State s;
  return s;
}

}  // namespace

// Destroys the stored handlers and hooks too, so it must not be called from inside one that is
// running.
void reset() {
  state() = State{};
  fake_cpsr = 0xDF;
}

const std::vector<Event>& events() { return state().events; }
void clearEvents() { state().events.clear(); }

Writes writes() {
  Writes out;
  for (const Event& e : state().events) {
    if (e.kind == Kind::Write) out.push_back({e.addr, e.value});
  }
  return out;
}

std::vector<uint32_t> writesTo(uint32_t addr) {
  std::vector<uint32_t> out;
  for (const Event& e : state().events) {
    if (e.kind == Kind::Write && e.addr == addr) out.push_back(e.value);
  }
  return out;
}

size_t readCount(uint32_t addr) {
  size_t n = 0;
  for (const Event& e : state().events) n += (e.kind == Kind::Read && e.addr == addr);
  return n;
}

void mark(const std::string& name) {
  state().events.push_back({Kind::Mark, 0, 0, name, state().busy});
}

long firstIndex(Kind kind, uint32_t addr) {
  const auto& ev = state().events;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].kind == kind && ev[i].addr == addr) return static_cast<long>(i);
  }
  return -1;
}

long lastIndex(Kind kind, uint32_t addr) {
  const auto& ev = state().events;
  // The test comes before the decrement, so the body sees size - 1 down to 0 and an empty log
  // skips the loop, with no unsigned wrap inside it.
  for (size_t i = ev.size(); i-- > 0;) {
    if (ev[i].kind == kind && ev[i].addr == addr) return static_cast<long>(i);
  }
  return -1;
}

long markIndex(const std::string& name, int occurrence) {
  const auto& ev = state().events;
  for (size_t i = 0; i < ev.size(); ++i) {
    // The count drops only on a name match, since && stops earlier otherwise. With matches at 4
    // and 9 and occurrence 1, index 4 lowers it to 0 and index 9 is returned.
    if (ev[i].kind == Kind::Mark && ev[i].name == name && occurrence-- == 0) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

size_t markCount(const std::string& name) {
  size_t n = 0;
  for (const Event& e : state().events) n += (e.kind == Kind::Mark && e.name == name);
  return n;
}

// Replaces what was queued and the sticky value, but leaves a read handler in place, which still
// wins over both.
void script(uint32_t addr, std::initializer_list<uint32_t> queued, uint32_t sticky) {
  ReadScript& r = state().reads[addr];
  r.queued.assign(queued.begin(), queued.end());
  r.sticky = sticky;
}

void queue(uint32_t addr, uint32_t value) { state().reads[addr].queued.push_back(value); }
void setSticky(uint32_t addr, uint32_t value) { state().reads[addr].sticky = value; }

void onRead(uint32_t addr, std::function<uint32_t(uint32_t)> handler) {
  state().reads[addr].handler = std::move(handler);
}

void onWrite(uint32_t addr, std::function<void(uint32_t)> hook) {
  state().writeHooks[addr] = std::move(hook);
}

uint64_t busyIterations() { return state().busy; }
size_t unmaskedCalls() { return state().unmaskedCalls; }

}  // namespace fake

uint32_t fakeBusRead(uint32_t addr) {
  auto& s = fake::state();
  uint32_t value = 0;
  auto it = s.reads.find(addr);
  if (it != s.reads.end()) {
    fake::ReadScript& r = it->second;
    if (r.handler) {
      value = r.handler(addr);
    } else if (!r.queued.empty()) {
      value = r.queued.front();
      r.queued.pop_front();
    } else {
      value = r.sticky;
    }
  }
  // Logged after the answer is known, so anything a handler logs itself comes before this read.
  s.events.push_back({fake::Kind::Read, addr, value, {}, s.busy});
  return value;
}

void fakeBusWrite(uint32_t addr, uint32_t value) {
  auto& s = fake::state();
  // Logged before the hook runs, so accesses the hook makes come after the write that caused them.
  s.events.push_back({fake::Kind::Write, addr, value, {}, s.busy});
  auto it = s.writeHooks.find(addr);
  // onWrite(addr, nullptr) leaves an empty function in the map, and calling that would throw.
  if (it != s.writeHooks.end() && it->second) it->second(value);
}

void fakeBusyLoopBody() { ++fake::state().busy; }

void fakeCallUnmasked(void (*fn)(void)) {
  ++fake::state().unmaskedCalls;
  fake::mark("callUnmasked");
  const uint32_t saved = fake_cpsr;
  fake_cpsr &= ~0xC0u;
  fn();
  fake_cpsr = (fake_cpsr & ~0xC0u) | (saved & 0xC0u);
}

std::ostream& operator<<(std::ostream& os, const fake::Write& w) {
  std::ios_base::fmtflags f = os.flags();
  // setw lasts for one output only, hence its repetition; hex and uppercase persist, hence the
  // restored flags.
  os << "{0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << w.addr
     << " <- 0x" << std::setw(8) << w.value << "}";
  os.flags(f);
  return os;
}

std::ostream& operator<<(std::ostream& os, const fake::Event& e) {
  std::ios_base::fmtflags f = os.flags();
  switch (e.kind) {
    case fake::Kind::Mark: os << "mark " << e.name; break;
    case fake::Kind::Read:
    case fake::Kind::Write:
      os << (e.kind == fake::Kind::Read ? "R 0x" : "W 0x") << std::hex << std::uppercase
         << std::setw(8) << std::setfill('0') << e.addr << " = 0x" << std::setw(8) << e.value;
      break;
  }
  os.flags(f);
  return os;
}
