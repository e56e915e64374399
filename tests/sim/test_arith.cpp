// The firmware's own division (__aeabi_uidiv / __aeabi_uidivmod) and wide multiply, run on the
// simulated core against the host's operators: edge values, every shift of the divisor, and a
// spread of pseudo-random pairs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "core_rig.h"

namespace {

using namespace zs::test;

// Runs the firmware's unsigned division and 32 x 32 bit multiply on the simulated core and
// compares each result with the host's. Each test first runs the `arith` program to its `idle`
// label, then calls the routines by name or symbol address. divisionCases supplies nonzero
// divisors only, since the host's `/` and `%` are undefined for zero; that divisor has its own
// test. Both generators have fixed seeds, so a failing pair comes back on the next run.
std::vector<std::pair<uint32_t, uint32_t>> divisionCases() {
  std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0, 1},           {1, 1},          {0xFFFFFFFFu, 1},  {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0xFFFFFFFEu, 0xFFFFFFFFu},        {0x80000000u, 0x80000000u}, {0x7FFFFFFFu, 0x80000000u},
      {0xFFFFFFFFu, 0x80000001u},        {1501714u, 225u},  {1501714u, 1u},
      {48054857u, 1024u * 440u},         {48054857u, 2u},   {12345u, 1000u},
      {999u, 1000u},    {1000u, 1000u},  {0xFFFFFFFFu, 10u}, {0xFFFFFFFFu, 16u},
      {0x10000000u, 0x0FFFFFFFu},        {0xF0000000u, 0x0F000000u},
  };
  // Every divisor shift, around the points where the alignment steps change.
  for (unsigned s = 0; s < 32; ++s) {
    const uint32_t d = 1u << s;
    cases.push_back({0xFFFFFFFFu, d});
    cases.push_back({0xFFFFFFFFu, d | 1u});
    // Pairs on either side of quotient 1: for s = 3 they are 8 / 7 (1, remainder 1) and 7 / 8 (0,
    // remainder 7).
    cases.push_back({d, d - (d > 1 ? 1u : 0u)});
    cases.push_back({d - 1u, d});
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    const uint32_t n = rng();
    // The random shift spreads the divisors over all bit lengths. It can also leave 0, which the
    // next line replaces.
    const uint32_t d = rng() >> (rng() % 32);
    cases.push_back({n, d ? d : 7u});
  }
  return cases;
}

TEST(FirmwareArithmetic, DivisionMatchesTheOperatorForQuotientAndRemainder) {
  Rig r("arith");
  ASSERT_EQ(r.m.runUntilPc(r.sym("idle"), 100000).reason, zs::StopReason::Breakpoint);
  for (const auto& [n, d] : divisionCases()) {
    SCOPED_TRACE(testing::Message() << n << " / " << d);
    EXPECT_EQ(r.m.call("__aeabi_uidiv", {n, d}, 10000), n / d);
    EXPECT_EQ(r.m.call("__aeabi_uidivmod", {n, d}, 10000), n / d);
    EXPECT_EQ(r.m.call(r.sym("remainder"), {n, d}, 10000), n % d);
  }
}

TEST(FirmwareArithmetic, DivisionByZeroReturnsInsteadOfHanging) {
  Rig r("arith");
  ASSERT_EQ(r.m.runUntilPc(r.sym("idle"), 100000).reason, zs::StopReason::Breakpoint);
  // Expected here are fixed values, quotient n and remainder 0.
  for (const uint32_t n : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(r.m.call("__aeabi_uidiv", {n, 0}, 10000), n);
    EXPECT_EQ(r.m.call(r.sym("remainder"), {n, 0}, 10000), 0u);
  }
}

TEST(FirmwareArithmetic, WideProductMatchesTheOperator) {
  Rig r("arith");
  ASSERT_EQ(r.m.runUntilPc(r.sym("idle"), 100000).reason, zs::StopReason::Breakpoint);
  std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0, 0}, {1, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {4000000000u, 24027428u},
      {0x80000000u, 2u}, {0x12345678u, 0x9ABCDEF0u}};
  std::mt19937 rng(54321);
  for (int i = 0; i < 100; ++i) cases.push_back({rng(), rng()});
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(testing::Message() << a << " * " << b);
    // Widened before multiplying, or the high half would be lost: 0x80000000 * 2 has low word 0
    // and high word 1.
    const uint64_t p = static_cast<uint64_t>(a) * b;
    EXPECT_EQ(r.m.call("cpuMulWide", {a, b}, 10000), static_cast<uint32_t>(p));
    EXPECT_EQ(r.m.call(r.sym("product_high"), {a, b}, 10000), static_cast<uint32_t>(p >> 32));
  }
}

}  // namespace
