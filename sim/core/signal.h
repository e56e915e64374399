// A wire: a boolean level with subscribers that hear every change.
// Interrupt lines, pins and chip-select lines are all Signals.
#pragma once
#include <functional>
#include <vector>

namespace zs {

class Signal {
 public:
  using Listener = std::function<void(bool level)>;
  // Input `n` of something with numbered input lines (an interrupt controller's sources).
  using LineInput = void (*)(void* sink, unsigned n, bool level);

  bool get() const { return level_; }

  // Changes the level; the sink and then the listeners run only when it actually changes.
  void set(bool level) {
    if (level == level_) return;
    level_ = level;
    if (sinkInput_) sinkInput_(sink_, sinkLine_, level);
    if (!listeners_.empty()) notify();
  }

  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }
  // Input `n` of `sink` follows the level from now on, told of every change by one direct call
  // `input(sink, n, level)` ahead of the listeners. One sink per signal; a further one is
  // subscribed as a listener.
  void wire(LineInput input, void* sink, unsigned n) {
    if (sinkInput_) {
      subscribe([input, sink, n](bool level) { input(sink, n, level); });
      return;
    }
    sinkInput_ = input;
    sink_ = sink;
    sinkLine_ = n;
  }

  // Whether the level can rise while its driver is not written to. A driver that knows it cannot
  // (an interrupt controller with every source of the line disabled) says so: the CPU then need
  // not be stopped for an event, which cannot interrupt it. True unless the driver says otherwise.
  bool mayRise() const { return mayRise_; }
  void setMayRise(bool may) {
    if (may == mayRise_) return;
    mayRise_ = may;
    for (auto& l : riseListeners_) l(mayRise_);
  }
  void subscribeMayRise(Listener l) { riseListeners_.push_back(std::move(l)); }

  // Follows `driver`: its level and whether it may rise, from now on.
  void follow(Signal& driver) {
    driver.subscribe([this](bool level) { set(level); });
    driver.subscribeMayRise([this](bool may) { setMayRise(may); });
    set(driver.get());
    setMayRise(driver.mayRise());
  }

 private:
  // Kept out of the callers of set(): most signals have no listener, or a sink only.
  __attribute__((noinline)) void notify() {
    for (auto& l : listeners_) l(level_);
  }

  bool level_ = false;
  bool mayRise_ = true;
  LineInput sinkInput_ = nullptr;
  void* sink_ = nullptr;
  unsigned sinkLine_ = 0;
  std::vector<Listener> listeners_;
  std::vector<Listener> riseListeners_;
};

}  // namespace zs
