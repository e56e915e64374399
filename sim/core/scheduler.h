// One clock for the whole machine: MCK cycles since power-on, and one event queue on it.
// Events due at the same cycle run in the order they were scheduled, so runs are deterministic.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <utility>

namespace zs {

using Cycles = uint64_t;
constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

class Scheduler {
 public:
  using EventId = uint64_t;
  using Action = std::function<void()>;

  Cycles now() const { return now_; }

  // Runs `action` once the clock reaches `when` (at once on the next runDue if already past).
  EventId at(Cycles when, Action action) {
    EventId id = ++seq_;
    queue_.emplace(std::make_pair(when, id), std::move(action));
    return id;
  }
  EventId after(Cycles delay, Action action) { return at(now_ + delay, std::move(action)); }

  // Cancels a pending event; unknown or already-run ids are ignored.
  void cancel(EventId id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) { queue_.erase(it); return; }
    }
  }

  Cycles nextDue() const { return queue_.empty() ? kNever : queue_.begin()->first.first; }

  // Moves the clock forward (never back).
  void advanceTo(Cycles t) { if (t > now_) now_ = t; }

  // Runs every event due at or before now(), including ones those events schedule for now.
  void runDue() {
    while (!queue_.empty() && queue_.begin()->first.first <= now_) {
      auto node = queue_.extract(queue_.begin());
      node.mapped()();
    }
  }

 private:
  Cycles now_ = 0;
  EventId seq_ = 0;
  std::map<std::pair<Cycles, EventId>, Action> queue_;
};

}  // namespace zs
