// One clock for the whole machine: MCK cycles since power-on, and one event queue on it.
// Events due at the same cycle run in the order they were scheduled, so runs are deterministic.
//
// The queue allocates nothing once it has grown to the number of events pending at once: actions
// live in a small inline buffer of a slot table, ordered by a binary heap of (time, sequence).
//
// Two kinds of event: ordinary ones, and quiet ones (atQuiet / afterQuiet) for steps that change
// nothing the CPU can see by itself (a byte moving inside a transfer, a bit on a bus): they may
// change registers, which the machine brings up to date before every register access, but must
// not raise an interrupt line. The machine runs a quiet event at the next block boundary or
// register access after its time, never stopping the CPU for it. An ordinary event that falls
// inside a block of straight-line code while interrupts are enabled is run at its own time
// ahead of the CPU where the instructions before it cannot see it; if it makes an interrupt
// deliverable, the block ends after the instruction in flight and the interrupt is entered
// there. Either way the CPU sees every event at its own cycle.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zs {

using Cycles = uint64_t;
constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

// A callable without arguments, stored inline when it is small (a lambda capturing a few
// pointers), so scheduling does not allocate.
class EventAction {
 public:
  static constexpr std::size_t kInline = 48;

  EventAction() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, EventAction>::value>>
  EventAction(F&& f) {  // NOLINT: implicit, as std::function
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible<T>::value) {
      new (buf_) T(std::forward<F>(f));
      ops_ = &inlineOps<T>;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
      ops_ = &heapOps<T>;
    }
  }
  EventAction(EventAction&& o) noexcept { take(o); }
  EventAction& operator=(EventAction&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  EventAction(const EventAction&) = delete;
  EventAction& operator=(const EventAction&) = delete;
  ~EventAction() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->invoke(buf_); }
  void reset() {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    void (*invoke)(void*);
    void (*move)(void* from, void* to);
    void (*destroy)(void*);
  };
  template <typename T>
  static constexpr Ops inlineOps = {
      [](void* p) { (*static_cast<T*>(p))(); },
      [](void* from, void* to) {
        new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      },
      [](void* p) { static_cast<T*>(p)->~T(); }};
  template <typename T>
  static constexpr Ops heapOps = {
      [](void* p) { (**static_cast<T**>(p))(); },
      [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
      [](void* p) { delete *static_cast<T**>(p); }};

  void take(EventAction& o) {
    ops_ = o.ops_;
    if (ops_) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

class Scheduler {
 public:
  using EventId = uint64_t;
  using Action = EventAction;

  Cycles now() const { return now_; }

  // Runs `action` once the clock reaches `when` (at once on the next runDue if already past).
  EventId at(Cycles when, Action action) { return add(when, std::move(action), false); }
  EventId after(Cycles delay, Action action) { return at(now_ + delay, std::move(action)); }
  // The same for an event that raises no interrupt line and changes nothing the CPU sees
  // except through register reads (see the top of this file).
  EventId atQuiet(Cycles when, Action action) { return add(when, std::move(action), true); }
  EventId afterQuiet(Cycles delay, Action action) { return atQuiet(now_ + delay, std::move(action)); }

  // Cancels a pending event; unknown or already-run ids are ignored.
  void cancel(EventId id) {
    const uint32_t slot = static_cast<uint32_t>(id & 0xFFFFFFFFu);
    if (slot == 0 || slot > slots_.size()) return;
    Slot& s = slots_[slot - 1];
    if (!s.live || s.gen != static_cast<uint32_t>(id >> 32)) return;
    release(slot - 1);
  }

  // The time of the earliest pending event (kNever if none), and of the earliest ordinary one.
  Cycles nextDue() const {
    const Cycles a = top(0), b = top(1);
    return a < b ? a : b;
  }
  Cycles nextLoudDue() const { return top(0); }
  bool empty() const { return live_ == 0; }
  std::size_t pending() const { return live_; }

  // Moves the clock forward (never back).
  void advanceTo(Cycles t) { if (t > now_) now_ = t; }

  // Runs every event due at or before now(), including ones those events schedule for now.
  // Returns the number run.
  unsigned runDue() {
    unsigned n = 0;
    for (;;) {
      const int q = earliest();
      if (q < 0 || heap_[q].front().when > now_) break;
      const Entry e = pop(q);
      EventAction a = std::move(slots_[e.slot].action);
      release(e.slot);
      a();
      ++n;
    }
    return n;
  }

 private:
  struct Slot {
    EventAction action;
    uint32_t gen = 1;
    bool live = false;
  };
  struct Entry {
    Cycles when;
    uint64_t seq;
    uint32_t slot;
    uint32_t gen;
  };
  static bool later(const Entry& a, const Entry& b) {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }

  EventId add(Cycles when, EventAction action, bool quiet) {
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.action = std::move(action);
    s.live = true;
    ++live_;
    auto& h = heap_[quiet ? 1 : 0];
    h.push_back(Entry{when, ++seq_, slot, s.gen});
    siftUp(h, h.size() - 1);
    topValid_[quiet ? 1 : 0] = false;
    return (static_cast<uint64_t>(s.gen) << 32) | (slot + 1);
  }
  void release(uint32_t slot) {
    topValid_[0] = topValid_[1] = false;
    Slot& s = slots_[slot];
    s.action.reset();
    s.live = false;
    ++s.gen;
    --live_;
    free_.push_back(slot);
  }
  bool stale(const Entry& e) const { return !slots_[e.slot].live || slots_[e.slot].gen != e.gen; }
  // Drops cancelled entries from the top of heap q.
  void clean(int q) const {
    auto& h = heap_[q];
    while (!h.empty() && stale(h.front())) const_cast<Scheduler*>(this)->pop(q);
  }
  // The earliest time in heap q, kept until the heap changes (asked for after every register
  // access, so worth keeping).
  Cycles top(int q) const {
    if (topValid_[q]) return top_[q];
    clean(q);
    top_[q] = heap_[q].empty() ? kNever : heap_[q].front().when;
    topValid_[q] = true;
    return top_[q];
  }
  int earliest() {
    clean(0);
    clean(1);
    if (heap_[0].empty()) return heap_[1].empty() ? -1 : 1;
    if (heap_[1].empty()) return 0;
    return later(heap_[0].front(), heap_[1].front()) ? 1 : 0;
  }
  Entry pop(int q) {
    topValid_[q] = false;
    auto& h = heap_[q];
    const Entry e = h.front();
    h.front() = h.back();
    h.pop_back();
    if (!h.empty()) siftDown(h, 0);
    return e;
  }
  static void siftUp(std::vector<Entry>& h, std::size_t i) {
    while (i > 0) {
      const std::size_t p = (i - 1) / 2;
      if (!later(h[p], h[i])) break;
      std::swap(h[p], h[i]);
      i = p;
    }
  }
  static void siftDown(std::vector<Entry>& h, std::size_t i) {
    for (;;) {
      const std::size_t l = 2 * i + 1, r = l + 1;
      std::size_t m = i;
      if (l < h.size() && later(h[m], h[l])) m = l;
      if (r < h.size() && later(h[m], h[r])) m = r;
      if (m == i) break;
      std::swap(h[m], h[i]);
      i = m;
    }
  }

  Cycles now_ = 0;
  uint64_t seq_ = 0;
  std::size_t live_ = 0;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  mutable std::vector<Entry> heap_[2];
  mutable Cycles top_[2] = {kNever, kNever};
  mutable bool topValid_[2] = {false, false};
};

}  // namespace zs
