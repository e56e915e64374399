// One clock for the whole machine: MCK cycles since power-on, and one event queue on it.
// Events due at the same cycle run in the order they were scheduled, so runs are deterministic.
//
// The queue allocates nothing once it has grown to the number of events pending at once: actions
// live in a small inline buffer of a slot table, ordered by (time, sequence) in a sorted array
// (a handful of events are pending at a time: inserting near its end beats a heap). A device
// whose one pending event is always the same call (the end of its current bus phase) keeps an
// EventTimer instead: arming it builds no action and takes no slot, and running it is one call.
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
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zs {

using Cycles = uint64_t;
constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

// A callable without arguments, stored inline when it is small (a lambda capturing a few
// pointers), so scheduling does not allocate. The common case, a small lambda that can be
// copied byte by byte (one capturing `this`), is a plain function pointer and its bytes:
// moving it is a copy and it needs no destructor.
class EventAction {
 public:
  static constexpr std::size_t kInline = 48;

  EventAction() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, EventAction>::value>>
  EventAction(F&& f) {  // NOLINT: implicit, as std::function
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value) {
      new (buf_) T(std::forward<F>(f));
      invoke_ = [](void* p) { (*static_cast<T*>(p))(); };
    } else if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                         std::is_nothrow_move_constructible<T>::value) {
      new (buf_) T(std::forward<F>(f));
      ops_ = &inlineOps<T>;
      invoke_ = ops_->invoke;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
      ops_ = &heapOps<T>;
      invoke_ = ops_->invoke;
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

  // Replaces the callable with `f`, built in place.
  template <typename F>
  void emplace(F&& f) {
    if constexpr (std::is_same<std::decay_t<F>, EventAction>::value) {
      *this = std::move(f);
    } else {
      reset();
      new (this) EventAction(std::forward<F>(f));
    }
  }

  explicit operator bool() const { return invoke_ != nullptr; }
  void operator()() { invoke_(buf_); }
  void reset() {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
    invoke_ = nullptr;
  }

 private:
  // Only for callables that are not plain bytes.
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
    invoke_ = o.invoke_;
    ops_ = o.ops_;
    if (ops_) ops_->move(o.buf_, buf_);
    else if (invoke_) std::memcpy(buf_, o.buf_, kInline);
    o.ops_ = nullptr;
    o.invoke_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  void (*invoke_)(void*) = nullptr;
  const Ops* ops_ = nullptr;
};

class Scheduler;

// One event that is always the same call, `fn(ctx)`, armed for one time at a time (quiet or
// ordinary, see the top of this file). It is disarmed when it runs, and by cancel().
// Converts to true while armed.
class EventTimer {
 public:
  using Fn = void (*)(void* ctx);
  EventTimer(Scheduler& scheduler, Fn fn, void* ctx) : sched_(&scheduler), fn_(fn), ctx_(ctx) {}
  ~EventTimer() { cancel(); }
  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

  // Due at `when`, in place of the time it was armed for (it then counts as scheduled now).
  void arm(Cycles when, bool quiet);
  void cancel();
  bool armed() const { return armed_; }
  explicit operator bool() const { return armed_; }
  Cycles when() const { return when_; }
  bool quiet() const { return quiet_; }

 private:
  friend class Scheduler;
  Scheduler* sched_;
  Fn fn_;
  void* ctx_;
  Cycles when_ = 0;
  bool armed_ = false;
  bool quiet_ = false;
};

class Scheduler {
 public:
  using EventId = uint64_t;
  using Action = EventAction;

  Scheduler() = default;
  // Timers still armed are let go (their owners may outlive the queue).
  ~Scheduler() {
    for (auto& q : queue_)
      for (Entry& e : q) e.timer->armed_ = false;
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Cycles now() const { return now_; }

  // Runs `action` (anything callable without arguments) once the clock reaches `when` (at once
  // on the next runDue if already past).
  template <typename F>
  EventId at(Cycles when, F&& action) { return add(when, std::forward<F>(action), false); }
  template <typename F>
  EventId after(Cycles delay, F&& action) { return add(now_ + delay, std::forward<F>(action), false); }
  // The same for an event that raises no interrupt line and changes nothing the CPU sees
  // except through register reads (see the top of this file).
  template <typename F>
  EventId atQuiet(Cycles when, F&& action) { return add(when, std::forward<F>(action), true); }
  template <typename F>
  EventId afterQuiet(Cycles delay, F&& action) {
    return add(now_ + delay, std::forward<F>(action), true);
  }

  // Cancels a pending event; unknown or already-run ids are ignored.
  void cancel(EventId id) {
    const uint32_t index = static_cast<uint32_t>(id & 0xFFFFFFFFu);
    if (index == 0 || index > slots_.size()) return;
    Slot& s = slots_[index - 1];
    if (!s.timer.armed_ || s.gen != static_cast<uint32_t>(id >> 32)) return;
    disarm(s.timer);
    release(s);
  }

  // The time of the earliest pending event (kNever if none), and of the earliest ordinary one.
  Cycles nextDue() const {
    const Cycles a = top(0), b = top(1);
    return a < b ? a : b;
  }
  Cycles nextLoudDue() const { return top(0); }
  bool empty() const { return queue_[0].empty() && queue_[1].empty(); }
  std::size_t pending() const { return queue_[0].size() + queue_[1].size(); }

  // While the machine advances the CPU through a stretch in which it stores nothing (a loop
  // worked out in one step: an idle loop, a counted loop computing in registers), memory holds
  // still. A device whose events only read memory there may leave them for when the CPU goes
  // on (whenCpuGoesOn) and run them then, each as at its own time; the machine calls
  // cpuGoesOn() before the CPU runs anything after such a stretch.
  bool cpuIdle() const { return cpuIdle_; }
  void setCpuIdle() { cpuIdle_ = true; }
  void cpuGoesOn() {
    cpuIdle_ = false;
    while (!goOn_.empty()) {
      const GoOn g = goOn_.back();
      goOn_.pop_back();
      g.fn(g.ctx);
    }
  }
  // fn(ctx) once, as the CPU goes on (only while cpuIdle()); forgetCpuGoesOn(ctx) drops it.
  void whenCpuGoesOn(void (*fn)(void*), void* ctx) { goOn_.push_back(GoOn{fn, ctx}); }
  void forgetCpuGoesOn(void* ctx) {
    for (std::size_t i = goOn_.size(); i-- > 0;)
      if (goOn_[i].ctx == ctx) goOn_.erase(goOn_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Moves the clock forward (never back).
  void advanceTo(Cycles t) { if (t > now_) now_ = t; }

  // Runs every event due at or before now(), including ones those events schedule for now.
  // Returns the number run.
  unsigned runDue() { return runUntil(now_); }

  // Runs, in their order, every event due at or before `t`, each with the clock at its own time
  // (it never goes back), including ones those events schedule by then; then moves the clock
  // to `t`. Returns the number run. Kept out of line: callers test for a due event first and
  // stay lean when there is none.
  __attribute__((noinline)) unsigned runUntil(Cycles t) {
    unsigned n = 0;
    for (;;) {
      std::vector<Entry>* q = &queue_[0];
      if (queue_[1].empty()) {
        if (q->empty()) break;
      } else if (q->empty() || later(q->back(), queue_[1].back())) {
        q = &queue_[1];
      }
      const Entry e = q->back();
      if (e.when > t) break;
      q->pop_back();
      advanceTo(e.when);
      e.timer->armed_ = false;
      e.timer->fn_(e.timer->ctx_);
      ++n;
    }
    advanceTo(t);
    return n;
  }

 private:
  friend class EventTimer;
  // An event scheduled with an action: a timer that runs the action kept beside it. Slots live
  // in a deque (the timers' addresses stay put) and are reused through the free list.
  struct Slot {
    Slot(Scheduler& s, uint32_t i) : timer(s, &Scheduler::runSlot, this), owner(&s), index(i) {}
    EventTimer timer;
    EventAction action;
    Scheduler* owner;
    uint32_t gen = 1;
    uint32_t index;
  };
  struct Entry {
    Cycles when;
    uint64_t seq;
    EventTimer* timer;
  };
  static bool later(const Entry& a, const Entry& b) {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }

  static void runSlot(void* p) {
    Slot& s = *static_cast<Slot*>(p);
    ++s.gen;  // its id is spent: cancelling it from its own action does nothing
    s.action();
    s.action.reset();
    s.owner->free_.push_back(&s);
  }

  // The action is built right in its slot.
  template <typename F>
  EventId add(Cycles when, F&& action, bool quiet) {
    Slot* s;
    if (!free_.empty()) {
      s = free_.back();
      free_.pop_back();
    } else {
      slots_.emplace_back(*this, static_cast<uint32_t>(slots_.size()));
      s = &slots_.back();
    }
    s->action.emplace(std::forward<F>(action));
    insert(s->timer, when, quiet);
    return (static_cast<uint64_t>(s->gen) << 32) | (s->index + 1);
  }
  void release(Slot& s) {
    s.action.reset();
    ++s.gen;
    free_.push_back(&s);
  }

  void insert(EventTimer& tm, Cycles when, bool quiet) {
    tm.when_ = when;
    tm.quiet_ = quiet;
    tm.armed_ = true;
    // Latest first: the new entry goes in front of every entry due at or before its time (it
    // is the last scheduled), which it finds from the back, where the soonest are.
    std::vector<Entry>& q = queue_[quiet ? 1 : 0];
    const Entry e{when, ++seq_, &tm};
    q.push_back(e);
    Entry* const first = q.data();
    Entry* p = first + q.size() - 1;
    while (p != first && p[-1].when <= when) {
      *p = p[-1];
      --p;
    }
    *p = e;
  }
  // Out of line: the callers' common path (a timer that is not armed) stays lean.
  __attribute__((noinline)) void disarm(EventTimer& tm) {
    std::vector<Entry>& q = queue_[tm.quiet_ ? 1 : 0];
    for (std::size_t i = q.size(); i-- > 0;) {  // pending events are few, the soonest last
      if (q[i].timer == &tm) {
        q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    tm.armed_ = false;
  }
  Cycles top(int q) const { return queue_[q].empty() ? kNever : queue_[q].back().when; }

  Cycles now_ = 0;
  uint64_t seq_ = 0;
  bool cpuIdle_ = false;
  struct GoOn {
    void (*fn)(void*);
    void* ctx;
  };
  std::vector<GoOn> goOn_;
  std::deque<Slot> slots_;
  std::vector<Slot*> free_;
  // Pending events, ordinary [0] and quiet [1], each sorted by (time, sequence), latest first.
  std::vector<Entry> queue_[2];
};

inline void EventTimer::arm(Cycles when, bool quiet) {
  if (armed_) sched_->disarm(*this);
  sched_->insert(*this, when, quiet);
}

inline void EventTimer::cancel() {
  if (armed_) sched_->disarm(*this);
}

}  // namespace zs
