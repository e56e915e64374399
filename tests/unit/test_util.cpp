// Memory and string routines against their contract (not the C library's).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include "util.h"

namespace {

// The compare routines return an unsigned word, so minus one appears as all ones; a check for a
// result below zero could not detect it.
constexpr uint32_t LESS = 0xFFFFFFFFu;
constexpr uint32_t GREATER = 1u;

struct CompareCase {
  const char* what;
  const char* a;
  const char* b;
  uint32_t expected;
};

class StrcmpTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(StrcmpTest, ReturnsZeroOneOrMinusOne) {
  const CompareCase& c = GetParam();
  // The namespace is spelled out so that the C library's function of the same name is not tested
  // by mistake.
  EXPECT_EQ(zorutil::strcmp(c.a, c.b), c.expected) << c.what;
}

// The test names use the index because gtest accepts only letters, digits and underscores there,
// while the descriptions contain spaces. The 0x80 literal is split because a, b and c would
// otherwise be read as more hex digits.
INSTANTIATE_TEST_SUITE_P(
    Contract, StrcmpTest,
    ::testing::Values(
        CompareCase{"identical", "foo.bar", "foo.bar", 0},
        CompareCase{"proper prefix sorts first", "foo", "foo.bar", LESS},
        CompareCase{"longer after its prefix", "foo.bar", "foo", GREATER},
        CompareCase{"first bytes differ", "data.txt", "foo.bar", LESS},
        CompareCase{"empty with itself", "", "", 0},
        CompareCase{"empty before non-empty", "", "a", LESS},
        CompareCase{"non-empty after empty", "a", "", GREATER},
        CompareCase{"bytes compare unsigned", "\x80" "abc", "zzz", GREATER},
        CompareCase{"7-bit before 0x80", "z", "\xff", LESS},
        CompareCase{"last letter differs", "abc", "abd", LESS}),
    [](const ::testing::TestParamInfo<CompareCase>& i) { return "case" + std::to_string(i.index); });

// n counts byte pairs and is not cut short by a terminator, so both buffers must hold at least n
// bytes.
struct NCompareCase {
  const char* what;
  const char* a;
  const char* b;
  uint32_t n;
  uint32_t expected;
};

class StrncmpTest : public ::testing::TestWithParam<NCompareCase> {};

TEST_P(StrncmpTest, ComparesExactlyNBytePairs) {
  const NCompareCase& c = GetParam();
  EXPECT_EQ(zorutil::strncmp(c.a, c.b, c.n), c.expected) << c.what;
}

// Buffers are written out with their terminators; some hold bytes behind the terminator.
INSTANTIATE_TEST_SUITE_P(
    Contract, StrncmpTest,
    ::testing::Values(
        NCompareCase{"difference beyond n", "abc", "abd", 2, 0},
        NCompareCase{"difference at n-1", "abc", "abd", 3, LESS},
        NCompareCase{"larger first operand", "abd", "abc", 3, GREATER},
        NCompareCase{"n = 0 compares nothing", "abc", "xyz", 0, 0},
        NCompareCase{"does not stop at the terminator", "a\0xy", "a\0zy", 4, LESS},
        NCompareCase{"same up to the terminator, n stops there", "a\0xy", "a\0zy", 2, 0},
        NCompareCase{"unsigned bytes", "\x7f", "\x80", 1, LESS}),
    [](const ::testing::TestParamInfo<NCompareCase>& i) { return "case" + std::to_string(i.index); });

TEST(Strlen, CountsBytesBeforeTheTerminator) {
  EXPECT_EQ(zorutil::strlen(""), 0u);
  EXPECT_EQ(zorutil::strlen("foo.bar"), 7u);
  EXPECT_EQ(zorutil::strlen("ab\0cd"), 2u);
  EXPECT_EQ(zorutil::strlen("\x80\xff"), 2u);
}

TEST(Strcmp, ReadsNoOperandBeyondItsTerminator) {
  // A string at the very end of a heap block: a read past its terminator trips the sanitizer.
  auto* shortStr = new char[4]{'f', 'o', 'o', 0};
  auto* longStr = new char[8]{'f', 'o', 'o', '.', 'b', 'a', 'r', 0};
  // The decision falls on index 3, where the short string's terminator meets the dot; going one
  // byte further would leave the short block.
  EXPECT_EQ(zorutil::strcmp(shortStr, longStr), LESS);
  EXPECT_EQ(zorutil::strcmp(longStr, shortStr), GREATER);
  auto* sameStr = new char[4]{'f', 'o', 'o', 0};
  // With equal strings no difference ends the loop, so the shared terminator has to.
  EXPECT_EQ(zorutil::strcmp(shortStr, sameStr), 0u);
  delete[] sameStr;
  delete[] shortStr;
  delete[] longStr;
}

TEST(Strchr, FindsFirstAndLastButNeverTheTerminator) {
  const char s[] = "abca";
  EXPECT_EQ(zorutil::strchr(s, 'a'), s + 0);
  EXPECT_EQ(zorutil::strrchr(s, 'a'), s + 3);
  EXPECT_EQ(zorutil::strchr(s, 'c'), s + 2);
  EXPECT_EQ(zorutil::strrchr(s, 'b'), s + 1);
  EXPECT_EQ(zorutil::strchr(s, 'x'), nullptr);
  EXPECT_EQ(zorutil::strrchr(s, 'x'), nullptr);
  // The C library would return a pointer to the terminator here; these routines return null, and
  // callers cannot use them to find a string's end.
  EXPECT_EQ(zorutil::strchr(s, 0), nullptr);
  EXPECT_EQ(zorutil::strrchr(s, 0), nullptr);
  EXPECT_EQ(zorutil::strchr("", 0), nullptr);
  const char high[] = "a\xe9" "b\xe9";
  EXPECT_EQ(zorutil::strchr(high, '\xe9'), high + 1);
  EXPECT_EQ(zorutil::strrchr(high, '\xe9'), high + 3);
}

TEST(Memcpy, CopiesLenBytesUpward) {
  std::array<uint8_t, 8> dst{};
  dst.fill(0xAA);
  const uint8_t src[] = {1, 2, 3, 4, 5};
  // The 0xAA bytes before and after the target range show that exactly five bytes are written.
  zorutil::memcpy(dst.data() + 1, src, 5);
  EXPECT_EQ(dst, (std::array<uint8_t, 8>{0xAA, 1, 2, 3, 4, 5, 0xAA, 0xAA}));

  zorutil::memcpy(dst.data(), src, 0);
  EXPECT_EQ(dst[0], 0xAA);

  // Overlap with dest below source works with an upward byte copy.
  std::array<uint8_t, 6> buf{1, 2, 3, 4, 5, 6};
  // Going upward, bytes 2 and 3 are read before they are overwritten. A downward copy would first
  // put 6 and 5 into them and then read those back, giving 5, 6, 5, 6 at the front.
  zorutil::memcpy(buf.data(), buf.data() + 2, 4);
  EXPECT_EQ(buf, (std::array<uint8_t, 6>{3, 4, 5, 6, 5, 6}));
}

TEST(Memset, FillsWithTheLowByte) {
  std::array<uint8_t, 6> dst{};
  dst.fill(0x11);
  uint32_t value = 0x1FF;  // callers pass wider values; only the low byte counts
  zorutil::memset(dst.data() + 1, value, 3);
  EXPECT_EQ(dst, (std::array<uint8_t, 6>{0x11, 0xFF, 0xFF, 0xFF, 0x11, 0x11}));

  // A length of zero must write nothing, so a loop that tests its counter only after the first
  // store would fail.
  zorutil::memset(dst.data(), 0, 0);
  EXPECT_EQ(dst[0], 0x11);

  std::array<uint8_t, 800> frame{};
  frame.fill(0x5A);
  zorutil::memset(frame.data(), 0, frame.size());
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
