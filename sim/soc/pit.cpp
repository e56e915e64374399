#include "soc/pit.h"

#include <algorithm>
#include <string>

namespace zs {

namespace {
constexpr Cycles kCounterSpan = Cycles{1} << 20;
}

Pit::Pit(Scheduler& scheduler) : sched_(scheduler) { reset(); }

Pit::~Pit() {
  if (event_) sched_.cancel(event_);
}

void Pit::reset() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  mr_ = kPivMask;
  running_ = false;
  stopAtWrap_ = false;
  start_ = nextWrap_ = sched_.now();
  picnt_ = 0;
  pits_ = false;
  updateIrq();
}

uint32_t Pit::cpiv() const {
  if (!running_) return 0;
  return static_cast<uint32_t>(((sched_.now() - start_) / kPrescale) & kPivMask);
}

uint32_t Pit::value() const { return cpiv() | (picnt_ << 20); }

void Pit::sync() {
  if (!running_ || sched_.now() < nextWrap_) return;
  // The first pending wrap may come from a period of another length (a PIV change, or a
  // counter running past PIV through 2^20); the ones after it are whole periods.
  Cycles wraps = 1;
  if (stopAtWrap_) {
    running_ = false;
    stopAtWrap_ = false;
    start_ = nextWrap_;
  } else {
    wraps += (sched_.now() - nextWrap_) / period();
    start_ = nextWrap_ + (wraps - 1) * period();
    nextWrap_ = start_ + period();
  }
  pits_ = true;
  picnt_ = static_cast<uint32_t>(std::min<Cycles>(kPicntMax, picnt_ + wraps));
  updateIrq();
}

void Pit::schedule() {
  if (event_) sched_.cancel(event_);
  event_ = running_ ? sched_.at(nextWrap_, [this] { wrapEvent(); }) : 0;
}

void Pit::wrapEvent() {
  event_ = 0;
  sync();
  schedule();
}

uint32_t Pit::read(uint32_t offset) {
  sync();
  switch (offset) {
    case MR: return mr_;
    case SR: return pits_ ? 1u : 0u;
    case PIVR: {
      uint32_t v = value();
      picnt_ = 0;
      pits_ = false;
      updateIrq();
      return v;
    }
    case PIIR: return value();
    default: return 0;
  }
}

uint32_t Pit::peek(uint32_t offset) {
  if (offset == PIVR) {
    sync();
    return value();
  }
  return read(offset);
}

void Pit::write(uint32_t offset, uint32_t value) {
  if (offset != MR) {
    if (regName(offset)) forbidden(offset, std::string("write to read-only ") + regName(offset));
    return;
  }
  sync();
  uint32_t oldPiv = piv();
  mr_ = value & (kPivMask | kPitEn | kPitIen);
  if (running_ && piv() != oldPiv) {
    // A new PIV does not restart the counter: it wraps when it next reaches the new value,
    // going round through 2^20 if it is already past it.
    Cycles ticks = (sched_.now() - start_) / kPrescale;
    start_ += (ticks - (ticks & kPivMask)) * kPrescale;
    Cycles count = ticks & kPivMask;
    Cycles toWrap = count <= piv() ? piv() + 1 : kCounterSpan + piv() + 1;
    nextWrap_ = start_ + toWrap * kPrescale;
  }
  if (mr_ & kPitEn) {
    stopAtWrap_ = false;
    if (!running_) {
      running_ = true;
      start_ = sched_.now();
      nextWrap_ = start_ + period();
    }
  } else if (running_) {
    stopAtWrap_ = true;  // PITEN takes effect when the counter is back at 0
  }
  updateIrq();
  schedule();
}

const char* Pit::regName(uint32_t offset) const {
  switch (offset) {
    case MR: return "PIT_MR";
    case SR: return "PIT_SR";
    case PIVR: return "PIT_PIVR";
    case PIIR: return "PIT_PIIR";
    default: return nullptr;
  }
}

}  // namespace zs
