// A per-test scratch directory. Tests run in parallel (ctest -j), so none writes a fixed name
// into the shared temporary directory.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zs::test {

// A directory of this test process's own under the test temporary directory, ending in '/'.
inline std::string testDir() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = t ? std::string(t->test_suite_name()) + "." + t->name() : "test";
  const std::string dir = ::testing::TempDir() + "zs_" + test + "_" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace zs::test
