// The extensions `zorsim run` offers: each adds its options and, per run, its devices and
// observer. Add new ones to the list.
#include "front/gdb_server.h"
#include "front/link_inputs.h"
#include "front/motor_summary.h"
#include "front/profile.h"
#include "front/run.h"
#include "front/screen_output.h"
#include "front/terminal.h"
#include "front/vcd.h"
#include "front/wav_output.h"
#include "front/web_view.h"

namespace zs {

std::vector<std::unique_ptr<RunExtension>> makeRunExtensions(bool outputIsStdout) {
  std::vector<std::unique_ptr<RunExtension>> list;
  list.push_back(makeTerminalExtension(outputIsStdout));  // first: it leaves the terminal before others print
  list.push_back(makeScreenPrintExtension());
  list.push_back(makePngExtension());
  list.push_back(makeWavExtension());
  list.push_back(makeMotorSummaryExtension());
  list.push_back(makeLinkExtension());
  list.push_back(makeVcdExtension());
  list.push_back(makeWebExtension());
  list.push_back(makeGdbExtension());
  list.push_back(makeProfileExtension());
  return list;
}

}  // namespace zs
