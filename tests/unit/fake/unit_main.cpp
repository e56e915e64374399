// Test runner: every test starts on a clean fake bus and CPSR, and an erased flash.
#include <gtest/gtest.h>

#include "fake_bus.h"
#include "fake_flash.h"

namespace {
class FakeReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    fake::reset();
    fake::eraseFlash();
  }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FakeReset);
  return RUN_ALL_TESTS();
}
