// Code probes: a callback on one instruction that sees every pass over it, reads the registers
// there, and leaves the run exactly as it would have been without it.
#include <gtest/gtest.h>

#include <vector>

#include "core_rig.h"

namespace zs::test {
namespace {

TEST(CoreProbe, SeesEveryPassWithItsRegistersAndLeavesTheRunAlone) {
  Rig plain("core_debug");
  ASSERT_EQ(plain.m.run(200000).reason, StopReason::TimeReached);

  Rig r("core_debug");
  std::vector<uint32_t> seen;
  std::vector<Cycles> at;
  const int id = r.m.addProbe(r.sym("store_counter"), [&] {
    seen.push_back(r.m.reg(6));
    at.push_back(r.m.now());
  });
  ASSERT_EQ(r.m.run(200000).reason, StopReason::TimeReached) << "a probe never stops the run";
  ASSERT_GT(seen.size(), 100u);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1) << "the add before it ran";
  for (size_t i = 1; i < at.size(); ++i) ASSERT_GT(at[i], at[i - 1]);
  // Every pass: the counter stored after the last probe call is the last value it saw.
  EXPECT_EQ(r.var("counter"), seen.back());
  EXPECT_EQ(r.var("counter"), plain.var("counter")) << "the same run as without it";
  EXPECT_EQ(r.m.stats().instructions, plain.m.stats().instructions);

  r.m.removeProbe(id);
  const size_t before = seen.size();
  ASSERT_EQ(r.m.run(400000).reason, StopReason::TimeReached);
  EXPECT_EQ(seen.size(), before);
  r.m.removeProbe(id);  // twice: nothing
}

}  // namespace
}  // namespace zs::test
