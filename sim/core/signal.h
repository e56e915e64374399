// A wire: a boolean level with subscribers that hear every change.
// Interrupt lines, pins and chip-select lines are all Signals.
#pragma once
#include <functional>
#include <vector>

namespace zs {

class Signal {
 public:
  using Listener = std::function<void(bool level)>;

  bool get() const { return level_; }

  // Changes the level; listeners run only when it actually changes.
  void set(bool level) {
    if (level == level_) return;
    level_ = level;
    for (auto& l : listeners_) l(level_);
  }

  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }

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
  bool level_ = false;
  bool mayRise_ = true;
  std::vector<Listener> listeners_;
  std::vector<Listener> riseListeners_;
};

}  // namespace zs
