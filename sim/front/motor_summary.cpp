/*
 * Adds one "motors" entry to the run summary, joining the motors' step counts with commas as in
 * "0: 12 steps, 1: 0 steps"; the factory returns an extension whose attach() supplies a new
 * stateless observer that does this.
 */
#include "front/motor_summary.h"

#include <string>

#include "board/brick.h"

namespace zs {

namespace {

class MotorSummary : public RunObserver {
 public:
  void addSummary(RunContext& ctx, RunSummary& s) override {
    Motors& motors = ctx.brick.motors();
    std::string line;
    for (unsigned m = 0; m < Motors::kCount; ++m) {
      if (m) line += ", ";
      line += std::to_string(m) + ": " + std::to_string(motors.steps(m)) + " steps";
    }
    s.extra.emplace_back("motors", line);
  }
};

class MotorSummaryExtension : public RunExtension {
 public:
  std::unique_ptr<RunObserver> attach(RunContext&) override { return std::make_unique<MotorSummary>(); }
};

}  // namespace

std::unique_ptr<RunExtension> makeMotorSummaryExtension() {
  return std::make_unique<MotorSummaryExtension>();
}

}  // namespace zs
