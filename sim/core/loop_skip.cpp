// Idle loops advanced in one step. A block that branches to itself and touches nothing (the
// firmware's idle loop, `b .`) changes only time and counts: instead of running it once per
// three cycles, the block hook moves the clock to the boundary at which the next event or the
// run's goal falls due, counting the iterations in between, exactly as if they had run. Nothing
// that could see the difference happens meanwhile: no access, no event, no interrupt.
#include "core/machine_impl.h"

namespace zs {

uint8_t Machine::Impl::classifyLoop(const Impl& s, uint32_t a, uint32_t size, bool thumb) {
  if (thumb) return size == 2 && s.half(a) == 0xE7FE ? kSelfBranch : kNoLoop;
  return size == 4 && s.word(a) == 0xEAFFFFFEu ? kSelfBranch : kNoLoop;
}

void Machine::Impl::skipLoop(const BlockEntry& e, Cycles& t) {
  if (e.loop != kSelfBranch || e.cycles == 0) return;
  const Cycles target = limit;  // the next event or the goal
  if (target == kNever || target <= t) return;
  const Cycles n = (target - t + e.cycles - 1) / e.cycles;  // iterations to the first boundary >= target
  t += n * e.cycles;
  stats.instructions += n * e.insns;
  stats.skippedInstructions += n * e.insns;
}

}  // namespace zs
