#include "front/screen_output.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "board/brick.h"
#include "front/output_file.h"
#include "front/png.h"
#include "front/screen.h"
#include "front/terminal.h"

namespace zs {

std::vector<uint8_t> fontFromElf(const ElfImage& elf) {
  const ElfImage::Symbol* s = elf.symbol("font_data");
  if (!s) throw std::runtime_error("'" + elf.path() + "' has no symbol font_data");
  if (s->size != Font::kBytes)
    throw std::runtime_error("font_data in '" + elf.path() + "' is " + std::to_string(s->size) +
                             " bytes, not " + std::to_string(Font::kBytes));
  // In 64 bits: a symbol near the top of the address space must not wrap round into a segment.
  const uint64_t first = s->addr, end = first + s->size;
  for (const auto& seg : elf.segments()) {
    if (first >= seg.vaddr && end <= uint64_t{seg.vaddr} + seg.data.size()) {
      auto from = seg.data.begin() + (s->addr - seg.vaddr);
      return {from, from + s->size};
    }
  }
  throw std::runtime_error("font_data in '" + elf.path() + "' lies outside the loaded data");
}

namespace {

// What the panel shows as text: blank while the display is off.
ScreenText shownText(const Brick& brick, const Font& font) {
  const LcdController& lcd = const_cast<Brick&>(brick).lcd();
  if (!lcd.displayOn()) {
    ScreenText blank;
    blank.fill(std::string(kScreenColumns, ' '));
    return blank;
  }
  return decode(lcd.panel(), font);
}

// Prints a screen once it has stood unchanged for longer than a refresh frame, so that the
// half-refreshed panel of a frame in flight is not printed. The time printed is when it first
// appeared: the cycle of the panel change that completed it, not the end of the slice in which
// it was seen.
class ScreenPrinter : public RunObserver {
 public:
  explicit ScreenPrinter(std::vector<uint8_t> font) : font_(std::move(font)) {}

  void onStart(RunContext& ctx) override { markSlice(ctx); }
  void onSlice(RunContext& ctx) override {
    look(ctx, false);
    markSlice(ctx);
  }
  void onEnd(RunContext& ctx, const RunSummary&) override { look(ctx, true); }

 private:
  static constexpr double kSettle = 0.040;  // seconds: longer than one refresh frame

  void markSlice(RunContext& ctx) {
    const Machine& m = ctx.brick.machine();
    sliceCycle_ = m.now();
    sliceTime_ = ctx.time();
    sliceHz_ = m.mckHz();
  }

  // Seconds since the hand-over at cycle c of the slice just run. With MCK unchanged since
  // the slice began the conversion is exact; a slice in which MCK changed is interpolated.
  double timeAt(RunContext& ctx, Cycles c) const {
    const Machine& m = ctx.brick.machine();
    if (c < sliceCycle_) c = sliceCycle_;
    if (m.mckHz() == sliceHz_) return m.secondsAt(c) - ctx.startSeconds;
    const Cycles span = m.now() - sliceCycle_;
    if (span == 0) return ctx.time();
    return sliceTime_ + (ctx.time() - sliceTime_) * static_cast<double>(c - sliceCycle_) /
                            static_cast<double>(span);
  }

  void look(RunContext& ctx, bool last) {
    Brick& b = ctx.brick;
    if (b.lcd().generation() != generation_) {
      generation_ = b.lcd().generation();
      ScreenText now = shownText(b, font_);
      if (now != pending_) {
        pending_ = now;
        since_ = timeAt(ctx, b.lcd().changedAt());
      }
    }
    if (pending_ != printed_ && (last || ctx.time() - since_ >= kSettle)) {
      printed_ = pending_;
      ctx.out << format(since_, printed_) << std::flush;
    }
  }

  Font font_;
  uint64_t generation_ = ~uint64_t{0};
  ScreenText pending_, printed_;
  double since_ = 0;
  Cycles sliceCycle_ = 0;
  double sliceTime_ = 0;
  double sliceHz_ = 0;
};

class ScreenPrintExtension : public RunExtension {
 public:
  void addOptions(CLI::App& app) override {
    app.add_flag("--no-screens", off_, "Do not print the decoded screens");
  }
  std::unique_ptr<RunObserver> attach(RunContext& ctx) override {
    if (off_ || terminalViewActive()) return nullptr;
    if (!ctx.elf) {
      if (ctx.quiet) return nullptr;
      ctx.out << "zorsim: screens are not printed: give --elf with the program's ELF file "
                 "(the screen is decoded with its font)\n";
      return nullptr;
    }
    return std::make_unique<ScreenPrinter>(fontFromElf(*ctx.elf));
  }

 private:
  bool off_ = false;
};

struct Shot {
  double time;  // seconds since the hand-over; infinity = at the end
  std::string path;
  std::string option;                 // --png or --png-at, for messages
  std::shared_ptr<OutputFile> file;   // opened before the run
};

class PngShooter : public RunObserver {
 public:
  PngShooter(std::vector<Shot> shots, PngOptions opt) : shots_(std::move(shots)), opt_(opt) {}

  double nextTime(const RunContext&) override {
    return next_ < shots_.size() ? shots_[next_].time : std::numeric_limits<double>::infinity();
  }
  // Shots due at the start (time 0) show the panel as the hand-over leaves it: the run loop
  // cuts no slice short for a time that has already come.
  void onStart(RunContext& ctx) override { onSlice(ctx); }
  void onSlice(RunContext& ctx) override {
    while (next_ < shots_.size() && ctx.time() >= shots_[next_].time - 1e-12) take(ctx, next_++);
  }
  void onEnd(RunContext& ctx, const RunSummary&) override {
    for (std::size_t i = next_; i < shots_.size(); ++i) {
      if (std::isinf(shots_[i].time)) {
        take(ctx, i);
      } else {
        ctx.out << "zorsim: no screenshot '" << shots_[i].path << "': the run ended at "
                << ctx.time() << " s\n";
      }
    }
    next_ = shots_.size();
  }

 private:
  void take(RunContext& ctx, std::size_t i) {
    writePanelPng(shots_[i].file->tempPath(), ctx.brick.lcd().panel(), opt_);
    shots_[i].file->commit();
  }

  std::vector<Shot> shots_;  // sorted by time
  PngOptions opt_;
  std::size_t next_ = 0;
};

class PngExtension : public RunExtension {
 public:
  void addOptions(CLI::App& app) override {
    app.add_option("--png", endPath_, "Write a PNG screenshot of the panel at the end of the run")
        ->type_name("FILE");
    app.add_option("--png-at", at_,
                   "Write a PNG screenshot at a simulated time (seconds since the start); "
                   "repeatable")
        ->type_name("SECONDS:FILE")
        ->allow_extra_args(false);
    app.add_option("--png-scale", opt_.scale, "Screen pixels per panel pixel (1-32)")
        ->type_name("N")
        ->check(CLI::Range(1u, 32u));
    app.add_flag("--png-grid", opt_.grid, "Draw a pixel grid into the screenshots (scale 3 and up)");
  }

  void validate() override {
    shots_.clear();
    for (const std::string& a : at_) {
      std::size_t colon = a.find(':');
      double t = -1;
      if (colon != std::string::npos && colon > 0 && colon + 1 < a.size()) {
        std::istringstream is(a.substr(0, colon));
        is >> t;
        if (!is || !is.eof()) t = -1;
      }
      if (!(t >= 0) || std::isinf(t))
        throw std::runtime_error("--png-at wants SECONDS:FILE with SECONDS >= 0, not '" + a + "'");
      shots_.push_back({t, a.substr(colon + 1), "--png-at", nullptr});
    }
    std::stable_sort(shots_.begin(), shots_.end(),
                     [](const Shot& x, const Shot& y) { return x.time < y.time; });
    if (!endPath_.empty())
      shots_.push_back({std::numeric_limits<double>::infinity(), endPath_, "--png", nullptr});
  }

  void openOutputs(RunOutputs& outputs) override {
    for (Shot& s : shots_) s.file = outputs.open(s.path, s.option);
  }

  std::unique_ptr<RunObserver> attach(RunContext&) override {
    if (shots_.empty()) return nullptr;
    return std::make_unique<PngShooter>(shots_, opt_);
  }

 private:
  std::string endPath_;
  std::vector<std::string> at_;
  std::vector<Shot> shots_;
  PngOptions opt_;
};

}  // namespace

std::unique_ptr<RunExtension> makeScreenPrintExtension() {
  return std::make_unique<ScreenPrintExtension>();
}
std::unique_ptr<RunExtension> makePngExtension() { return std::make_unique<PngExtension>(); }

}  // namespace zs
