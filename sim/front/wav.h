// A WAV file of 16-bit mono PCM, written as the samples come: the header's sizes are filled in
// by close().
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace zs {

class WavWriter {
 public:
  // Creates (truncates) the file; throws std::runtime_error naming it when it cannot.
  WavWriter(const std::string& path, uint32_t sampleRate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Throws std::runtime_error when the data cannot be written (a full disk).
  void write(const int16_t* samples, std::size_t count);
  // Completes the header and closes the file; throws like write().
  void close();

  uint64_t samples() const { return samples_; }
  const std::string& path() const { return path_; }

 private:
  void header(uint32_t dataBytes);
  [[noreturn]] void fail(const char* what);

  std::string path_;
  uint32_t rate_;
  std::FILE* f_ = nullptr;
  uint64_t samples_ = 0;
};

}  // namespace zs
