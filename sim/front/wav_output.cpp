#include "front/wav_output.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "front/output_file.h"
#include "front/wav.h"

namespace zs {

namespace {

// The speaker hands its samples over while the machine runs (inside device events); they are
// kept here and written between slices, where a write error can end the run with its message.
class WavRecorder : public RunObserver {
 public:
  WavRecorder(Brick& brick, std::unique_ptr<OutputFile> file, std::unique_ptr<WavWriter> wav)
      : brick_(brick), file_(std::move(file)), wav_(std::move(wav)) {
    brick_.speaker().setSink([this](const int16_t* s, std::size_t n) { buf_.insert(buf_.end(), s, s + n); });
  }
  ~WavRecorder() override { brick_.speaker().setSink(nullptr); }

  void onSlice(RunContext&) override { drain(); }
  void addSummary(RunContext&, RunSummary& s) override {
    drain();
    wav_->close();
    file_->commit();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f s of sound",
                  static_cast<double>(wav_->samples()) / Speaker::kSampleRate);
    s.extra.emplace_back("wav", "'" + file_->target() + "', " + buf);
  }

 private:
  void drain() {
    brick_.speaker().flush(brick_.machine().now());
    wav_->write(buf_.data(), buf_.size());
    buf_.clear();
  }

  Brick& brick_;
  std::unique_ptr<OutputFile> file_;  // renamed into place once the header is complete
  std::unique_ptr<WavWriter> wav_;
  std::vector<int16_t> buf_;
};

class WavExtension : public RunExtension {
 public:
  void addOptions(CLI::App& app) override {
    app.add_option("--wav", path_, "Write what the speaker plays to a WAV file (44.1 kHz, 16-bit mono)")
        ->type_name("FILE");
  }

  // The file is created here (beside its target), so that a path that cannot be written or
  // that names an input stops before the run.
  void openOutputs(RunOutputs& outputs) override {
    wav_.reset();
    file_.reset();
    if (path_.empty()) return;
    file_ = outputs.open(path_, "--wav");
    wav_ = std::make_unique<WavWriter>(file_->tempPath(), static_cast<uint32_t>(Speaker::kSampleRate));
  }

  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    if (!wav_) return nullptr;
    return std::make_unique<WavRecorder>(ctx.brick, std::move(file_), std::move(wav_));
  }

 private:
  std::string path_;
  std::unique_ptr<OutputFile> file_;
  std::unique_ptr<WavWriter> wav_;
};

}  // namespace

std::unique_ptr<RunExtension> makeWavExtension() { return std::make_unique<WavExtension>(); }

}  // namespace zs
