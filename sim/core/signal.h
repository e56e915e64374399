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

 private:
  bool level_ = false;
  std::vector<Listener> listeners_;
};

}  // namespace zs
