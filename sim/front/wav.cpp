/*
 * Streams 16-bit mono samples to disk behind a 44-byte header whose sizes start at zero. The
 * constructor writes that header, write() appends samples and counts them, and close() seeks back
 * to rewrite it from the count. A null f_ marks a writer that is closed or has failed; write() and
 * close() then return at once.
 */
#include "front/wav.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zs {

namespace {
constexpr uint32_t kHeaderBytes = 44;
// A RIFF file's sizes are 32-bit: the data stop growing well before they wrap.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

// Low byte first on any host: 0x1234 is stored as 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}
}  // namespace

WavWriter::WavWriter(const std::string& path, uint32_t sampleRate) : path_(path), rate_(sampleRate) {
  errno = 0;
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) fail("cannot write WAV file");
  header(0);
}

WavWriter::~WavWriter() {
  if (f_) std::fclose(f_);
}

// Saves errno before fclose() can change it. Closing here matters for the constructor, whose throw
// means the destructor never runs.
void WavWriter::fail(const char* what) {
  const int e = errno;
  if (f_) std::fclose(f_);
  f_ = nullptr;
  throw std::runtime_error(std::string(what) + " '" + path_ + "': " +
                           (e ? std::strerror(e) : "write error"));
}

void WavWriter::header(uint32_t dataBytes) {
  uint8_t h[kHeaderBytes];
  std::memcpy(h, "RIFF", 4);
  // Counts what follows this field, 44 - 8 header bytes plus the data: 1000 samples give 2036.
  put32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);         // format chunk size
  put16(h + 20, 1);          // PCM
  put16(h + 22, 1);          // mono
  put32(h + 24, rate_);
  put32(h + 28, rate_ * 2);  // bytes per second
  put16(h + 32, 2);          // bytes per frame
  put16(h + 34, 16);         // bits per sample
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, dataBytes);
  errno = 0;
  if (std::fwrite(h, 1, sizeof h, f_) != sizeof h) fail("cannot write WAV file");
}

void WavWriter::write(const int16_t* samples, std::size_t count) {
  if (!f_) return;
  // Samples past the limit are dropped without an error.
  if ((samples_ + count) * 2 > kMaxDataBytes) count = static_cast<std::size_t>(kMaxDataBytes / 2 - samples_);
  uint8_t buf[2 * 1024];
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = std::min<std::size_t>(count - done, sizeof buf / 2);
    for (std::size_t i = 0; i < n; ++i) put16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
    errno = 0;
    if (std::fwrite(buf, 2, n, f_) != n) fail("cannot write WAV file");
    done += n;
  }
  samples_ += count;
}

void WavWriter::close() {
  if (!f_) return;
  errno = 0;
  if (std::fseek(f_, 0, SEEK_SET) != 0) fail("cannot write WAV file");
  header(static_cast<uint32_t>(samples_ * 2));
  errno = 0;
  // Buffered data may reach the disk only now, so a full disk can first show here.
  const int r = std::fclose(f_);
  f_ = nullptr;
  if (r != 0) {
    const int e = errno;
    throw std::runtime_error("cannot write WAV file '" + path_ + "': " +
                             (e ? std::strerror(e) : "write error"));
  }
}

}  // namespace zs
