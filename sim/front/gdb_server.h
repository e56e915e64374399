// `zorsim run --gdb [ADDR:]PORT [--gdb-wait]`: a GDB remote-protocol server for the brick.
//
// One debugger at a time, on 127.0.0.1 unless an address is given; port 0 takes a free port
// (the one taken is printed). Without --gdb-wait the brick runs from the start and stops where
// it is when the debugger connects; with it, the brick waits for the debugger before its first
// instruction. While the debugger holds the brick, simulated time stands still.
//
// What it offers: the registers of the current mode, the banked ones and the SPSRs (a target
// description for the ARM core), memory through the brick's address map (peripheral registers
// read without side effects), breakpoints (software and hardware kinds alike), watchpoints on
// RAM, single step, continue, Ctrl-C, stops at faults and at the program's end (processor
// reset, power off), and `monitor` commands for the brick's inputs (see `monitor help`).
// Socket I/O is polled between slices of the run: no threads.
#pragma once
#include <memory>

namespace zs {

class RunExtension;

std::unique_ptr<RunExtension> makeGdbExtension();

}  // namespace zs
