// Helpers for tests that drive the zorsim command line in-process: a small program file on
// disk, and cliMain with captured output.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "front/cli.h"
#include "front/run.h"
#include "test_dir.h"

namespace zs::test {

// Writes a program file into testDir(): the header, eight vectors that spin, then `code` at the entry.
inline std::string writeProgram(const std::string& name, const std::vector<uint32_t>& code) {
  std::vector<uint8_t> f = {'Z', 'O', 'R', 'B', 'I', 'N', 'A', 'R', 'Y', 0, 0, 0, 0x30, 0, 0, 0};
  auto word = [&](uint32_t w) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(w >> (8 * i)));
  };
  for (int i = 0; i < 8; ++i) word(0xEAFFFFFE);
  for (uint32_t w : code) word(w);
  const std::string path = testDir() + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return path;
}

struct CliResult {
  int status = 0;
  std::string out, err;
};

// Runs `zorsim args...` with the given run extensions (none: the command's own list).
inline CliResult cli(std::vector<std::string> args,
                     std::vector<std::unique_ptr<RunExtension>> ext = {}) {
  args.insert(args.begin(), "zorsim");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  CliResult r;
  r.status = cliMain(static_cast<int>(argv.size()), argv.data(), out, err, nullptr, std::move(ext));
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace zs::test
