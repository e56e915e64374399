// The machine's inside, shared by the files that each do one of its jobs:
//   machine.cpp       the public interface, construction, CPU state access, calls
//   bus.cpp           the memory map, the boot alias at 0, the peripheral bus (and its engine
//                     callbacks), debugger access
//   pc_recovery.cpp   which instruction of the current block made an access (and its time)
//   block_timing.cpp  the block hook: cycle estimates, the time sum, the limit test, splits
//   loop_skip.cpp     idle and busy-wait loops advanced in one step
//   exceptions.cpp    exception entry, interrupts, aborts, undefined instructions
//   run_loop.cpp      the engine hooks and the run loop
//
// What the engine (Unicorn 2.1) does, and what the code relies on:
// - Inside MMIO and memory-fault callbacks uc_reg_read(PC) returns the start of the current
//   translated block, not the accessing instruction; the general registers and flags, however,
//   are up to date. So the PC of an access is found by decoding the current block (known from
//   the block hook) from the last matched instruction on (pc_recovery.cpp).
// - uc_emu_stop() from the block hook ends the run before that block executes, but PC is not
//   always left at its start: after a chained jump it can still hold an older block's address
//   (seen: a byte-fill loop resumed at the function's entry and ran off the end of RAM), so the
//   run loop sets PC to the stopped block itself. uc_emu_stop() from an MMIO callback would leave PC on the access and run it again
//   on the next start: callbacks only record requests; the block hook stops.
// - uc_emu_start's end address also ends a block that is already translated past it: that is
//   how a block is cut at the instruction in flight when an event falls inside it.
// - After an unmapped access uc_emu_start returns UC_ERR_*_UNMAPPED with the stale PC and the
//   registers as before the access. An undefined instruction returns UC_ERR_INSN_INVALID with PC
//   on it. SWI arrives at the interrupt hook (intno 2) with PC past it. None of these touch CPSR
//   or LR: the ARM exception entry is done here, while stopped.
// - The ARMv4T model still runs MRC/MCR (it has a CP15): blocks holding a coprocessor
//   instruction are cut before it and it takes the undefined-instruction entry here.
// - Unmapping and mapping the memory at 0 from inside an MMIO write callback (the remap command)
//   takes effect for the next access of the same block.
#pragma once
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "core/cpu.h"
#include "core/elf.h"
#include "core/machine.h"
#include "core/trace.h"

namespace zs {

constexpr uint32_t kUntilAddr = 0xFFEFFFF8;  // unmapped; uc_emu_start's end address
constexpr std::size_t kBlockCacheSize = 1u << 14;

extern const int kRegIds[16];

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// What the machine knows about one translated block, computed once.
struct BlockEntry {
  // size << 32 | addr; 0 = empty. Blocks the slow path must see every time (a loop to skip, an
  // instruction to trap) carry kSpecial, so that the fast path's key test sends them there.
  uint64_t key = 0;
  // Where the fast path's not-taken correction applies: (saving << 32) | (addr + size), the
  // address the block falls through to and the cycles its final branch then costs less.
  uint64_t fall = ~0ull;
  uint32_t cycles = 0;       // all instructions executed, branches taken, wait states included
  uint16_t insns = 0;
  int16_t trapIndex = -1;    // first instruction that must take the undefined entry here
  uint8_t thumb = 0;
  uint8_t loop = 0;          // LoopKind
  uint8_t excReturn = 0;     // ends in an exception return (marked while tracing only)
  // A store that overwrites an instruction of this same block beyond the two the core has
  // already fetched: the block is cut after the store (index of the instruction after it).
  uint16_t patchCut = 0;
  // Loads and stores whose alignment is checked at the block's start (align_check.cpp): 0 none
  // (or none whose check can ever do anything), 1 some (or, with FWS set, loads whose flash
  // wait states are counted at the block's start), 2 some that a loop back to the block's start
  // leaves as they were. Plus kRamCode for code in RAM once code in RAM may be rewritten by
  // ordinary stores (codeCompare): its bytes are compared with those the entry was worked out
  // from where the entry is used, so that such a block is never a plain one for the fast path.
  uint8_t align = 0;
  static constexpr uint8_t kRamCode = 4;
  // PC recovery keeps some registers at the block's start (keepStartRegs), on every entry.
  static constexpr uint8_t kStartRegs = 8;
  // trapIndex names an instruction the engine runs differently from the ARM7TDMI (a store of
  // PC, ...): it runs alone and its result is put right after (arm7_fixups.cpp).
  uint8_t trapFix = 0;
  bool special() const { return trapIndex >= 0 || loop != 0 || excReturn != 0 || patchCut != 0; }
  uint32_t addr() const { return static_cast<uint32_t>(key); }
  uint32_t size() const { return static_cast<uint32_t>(key >> 32) & 0x7FFFFFFFu; }  // bytes
  static constexpr uint64_t kSpecial = 1ull << 63;
  static uint64_t keyOf(uint32_t a, uint32_t size) { return (static_cast<uint64_t>(size) << 32) | a; }
};
static_assert(sizeof(BlockEntry) <= 32, "one block entry per half cache line");
extern const BlockEntry kNoBlock;  // "between blocks": no cycles, matches no address

enum LoopKind : uint8_t {
  kNoLoop = 0,
  kSelfBranch = 1,  // `b .`: nothing changes but time
  kCounted = 2,     // a register-only loop with a conditional exit (loop_skip.cpp)
};

// The decoded loads and stores of a block and its cycle prefix sums, worked out at the block's
// first access and kept for the next ones (PC recovery and access times).
struct BlockDetail {
  uint64_t key = 0;
  uint64_t gen = 0;
  // The block's code (host bytes; a remap changes gen) and its first and last instructions as
  // decoded: code rewritten in place is decoded anew.
  const uint8_t* code = nullptr;
  uint32_t first = 0, last = 0;
  bool inFlash = false;  // the code is flash's: only a new generation changes it
  struct Mem {
    uint32_t index;  // instruction index in the block
    uint32_t insn;   // the encoding (ARM: its condition is checked)
    bool always;     // no condition to check (Thumb, or ARM's AL)
    bool plain;      // no offset register: the address is the base + disp
    // The address is disp whatever the registers at the access: PC as the base, or registers
    // that the block itself sets from constants before it.
    bool fixed;
    // Its registers may be rewritten before a later access (startRegsNeeded): 0, or how many
    // instructions after it such a later one comes at the earliest.
    uint8_t ambiguous;
    bool fromStart;  // ambiguous, with the registers it had those at the block's start
    bool reach;      // may make a callback (not through SP or PC alone, outside strict mode)
    uint32_t disp;
    arm::MemOperand m;
    // Unconditional, one transfer, not ambiguous, and its address disp (fixed) or its base + disp.
    bool quick = false;
    // What the bus's common case (quickMem) needs: how its address is found there (kScanNot:
    // not there: a condition, an offset register), the bytes from its first word on that it
    // covers (4 for one transfer), whether a match is final there (one transfer, its registers
    // not rewritten after it unless those at the block's start decide), its address and the
    // cycles of the block's instructions before it.
    enum Scan : uint8_t { kScanNot, kScanFixed, kScanBase, kScanStartBase };
    uint8_t scan = kScanNot;
    bool final = false;
    // kScanBase: bit 0 when it cannot make a word read's callback (a store, or a byte or
    // halfword transfer), bit 1 a word write's (a load, or a byte or halfword transfer).
    uint8_t notFor = 0;
    // Its base: rewritten after it at most by its own write-back, adding `moved` (steady), or
    // last rewritten before the next load or store, with a constant that makes its address
    // `late` there (lateKnown).
    bool steady = false;
    bool lateKnown = false;
    uint32_t moved = 0;
    uint32_t late = 0;
    uint32_t span = 4;
    uint32_t pc = 0;
    uint32_t before = 0;
  };
  std::vector<Mem> mems;
  std::vector<uint32_t> prefix;  // prefix[k]: cycles of instructions 0..k-1
  std::vector<uint32_t> memFrom;  // memFrom[k]: the first of mems at instruction k or later
};

struct Machine::Impl {
  Impl(Machine& m, const MachineOptions& o);

  Machine& self;
  uc_engine* uc = nullptr;
  std::vector<uint8_t> flash, ram;
  bool remap = false;
  unsigned flashWait = 0;  // MC_FMR FWS

  struct Window {
    uint32_t base, size;
    Device* dev;
    // Bit k: the device names offset 4k (a register name depends on the offset alone). Empty
    // for a window whose base is not word-aligned: regName is asked then.
    std::vector<uint64_t> named;
    bool modelled(uint32_t offset) const {
      if (named.empty()) return dev->regName(offset) != nullptr;
      const uint32_t k = offset / 4;
      return (offset & 3u) == 0 && ((named[k / 64] >> (k % 64)) & 1u);
    }
  };
  std::vector<Window> windows;  // sorted by base
  // Per 256-byte page of the peripheral space: 1 + the index of the first window reaching into
  // it, or 0 for none (windowAt looks from there).
  static constexpr unsigned kWindowPageBits = 8;
  std::vector<uint16_t> windowPage;
  // The fast way from an address to its register (bus.cpp), for the word-aligned windows: per
  // 256-byte page, the index of its 64 words in directWords (0: a block of none, for the pages
  // without a register they name); per word, the index of its window in directWindows, or 0
  // for a word no device names.
  struct DirectWindow {
    Device* dev;
    uint32_t base;
  };
  static constexpr std::size_t kWindowPages = ((0xFFFFFFFFu - kPeriphBase) >> kWindowPageBits) + 1;
  std::vector<uint16_t> directPage = std::vector<uint16_t>(kWindowPages);
  std::vector<uint16_t> directWords = std::vector<uint16_t>(64);
  std::vector<DirectWindow> directWindows = std::vector<DirectWindow>(1);
  const DirectWindow* directAt(uint32_t waddr) const;
  void indexWindows();

  Scheduler sched;
  Signal nirq, nfiq;
  bool irqLines = false;
  const Device* lineController = nullptr;  // drives nirq and nfiq (setInterruptController)

  double hz = kSlowClockHz;
  Cycles hzCycle = 0;
  double hzSeconds = 0;

  MachineStats stats;
  bool strict;
  bool loopSkip = true;
  std::ostream* reports;
  Trace trace;
  std::string lastReport;
  std::set<uint32_t> reportedUnmodelled;
  std::set<std::pair<uint32_t, std::string>> reportedForbidden;
  std::set<uint32_t> reportedMissing;
  const ElfImage* symbols = nullptr;
  std::vector<std::function<void()>> resetHooks;
  std::vector<std::function<void(const AbortInfo&)>> abortHooks;
  std::vector<std::function<void(const std::string&)>> reportHooks;

  // ---- run state ----
  bool running = false;
  bool attention = false;  // the block hook must take its slow path
  Cycles goal = kNever;    // stop once now() >= goal
  Cycles limit = kNever;   // min(goal, next event)
  Cycles gate = 0;         // what the block hook compares with: limit, or 0 for attention
  double goalSeconds = -1; // runFor: goal follows MCK changes
  const std::function<bool()>* cond = nullptr;
  bool condMet = false;
  uint32_t until = kUntilAddr;  // where the next uc_emu_start ends (a cut block)
  uint32_t cutEnd = kUntilAddr; // where the current one ends
  uint32_t cutBlock = 0;        // the start of the block that `until` cuts
  // Runs that ended inside a block; the translations are flushed after every
  // kCutRunsPerFlush of them (run_loop.cpp).
  uint64_t cutRuns = 0;
  static constexpr uint64_t kCutRunsPerFlush = 65536;

  // The block being executed (kNoBlock between blocks) and the cycle it started at. Its cycles
  // are added at the next block boundary; an access inside it is stamped with the cycle of its
  // own instruction. Instructions are counted at once and corrected if the block ends early
  // (fault, breakpoint): then `truncated` holds what it did run. The next block's start takes
  // cur->fall off endTime when it is the block the current one falls through to.
  const BlockEntry* cur = &kNoBlock;
  Cycles endTime = 0;     // the cycle at which the current block ends (taken branch)
  Cycles blockTime() const { return endTime - cur->cycles - (cur == waitBlock ? waitCycles : 0); }
  // The flash wait states of the data reads of a block with checks (align_check.cpp), counted
  // at its start: only such a block (never one the fast path enters) is waitBlock.
  const BlockEntry* waitBlock = nullptr;
  Cycles waitCycles = 0;
  std::vector<std::pair<uint16_t, uint16_t>> waitAt;  // (instruction, its wait states)
  Cycles waitsBefore(uint32_t index) const {
    Cycles c = 0;
    // waitAt is the last check's: it is this block's only if the block had some.
    if (cur == waitBlock && waitCycles != 0)
      for (const auto& w : waitAt)
        if (w.first < index) c += w.second;
    return c;
  }
  bool truncated = false;
  Cycles truncCycles = 0;
  uint32_t truncInsns = 0;
  bool inBlock() const { return cur != &kNoBlock; }
  Cycles cursorTag = kNever;  // pc_recovery: the block (by start cycle) the cursor is for
  uint32_t cursor = 0;        // pc_recovery: next instruction index to consider
  unsigned multiLeft = 0;     // pc_recovery: more accesses of the instruction at cursor
  bool inAccess = false;
  uint32_t accessPc = 0;
  // An unaligned word access to a peripheral reaches the bus as two aligned reads or four byte
  // writes; the first does the ARMv4 access, the rest are absorbed.
  struct Unaligned {
    unsigned left = 0;   // callbacks still to absorb
    uint32_t next = 0;   // the address the next one comes with
    uint32_t value = 0;  // what a read returns
  } unaligned;

  // Exception returns in the trace: the mode a block ending in one started in, and the kind of
  // exception last entered into each mode.
  bool returnPending = false;
  uint32_t returnFromMode = 0;
  std::array<ExceptionKind, 32> kindOfMode{};
  bool tracedReturns = false;  // the block entries are marked for tracing
  void traceReturn(uint32_t pc, Cycles t);

  bool stopReq = false;
  // The block hook stopped the engine before the block at stoppedBeforePc.
  bool stoppedBefore = false;
  uint32_t stoppedBeforePc = 0;
  StopReason stopReason = StopReason::Halted;
  std::string stopDetail;

  // UnalignedSwap: the engine faults a SWP whose address is not a multiple of 4.
  // StoreInterrupt: a store raised an interrupt the CPU takes; eventPc is the store.
  enum class Event { None, Swi, Undefined, Fault, CallReturn, Breakpoint, UnalignedSwap, StoreInterrupt };
  Event event = Event::None;
  uint32_t eventPc = 0;  // Swi: address of the next instruction; Undefined: the instruction
  bool eventThumb = false;
  AbortInfo fault;
  bool callReturned = false;

  uc_hook bpHook = 0;
  uint32_t bpAddr = 0;
  bool bpSkip = false;

  DebugState debug;  // a debugger's breakpoints, watchpoints and steps (debug.cpp)
  // Code probes (probe.cpp): id -> its hook and callback.
  struct Probe {
    Impl* owner = nullptr;
    uc_hook hook = 0;
    uint32_t pc = 0;
    std::function<void()> fn;
  };
  std::map<int, Probe> probes;
  int nextProbe = 1;

  std::array<BlockEntry, kBlockCacheSize> cache{};
  // cache[(a >> 1) & (kBlockCacheSize - 1)], its byte offset from the address in one shift and
  // one mask.
  const BlockEntry& entryAt(uint32_t a) const {
    static_assert(sizeof(BlockEntry) == 32);
    return *reinterpret_cast<const BlockEntry*>(reinterpret_cast<const char*>(cache.data()) +
                                                ((a << 4) & ((kBlockCacheSize - 1) << 5)));
  }
  // Per slot: the cycles of its block's last instruction (the block hook's test for an event
  // that cannot cut the block).
  std::vector<uint32_t> lastCycles = std::vector<uint32_t>(kBlockCacheSize);
  // Code in RAM rewritten by ordinary stores (the engine translates the new code, under the same
  // address and often the same size). Until a store may reach code in RAM, nothing is compared:
  // the stores of every block are looked at by its alignment checks, which note a store that
  // may reach a word of code (codeWords). From the next block boundary on (codeCompare), every entry of a
  // block in RAM carries kRamCode and is used only while RAM holds the code it was worked out
  // from: the bytes kept at their RAM offset (both views of RAM share them); a fill that finds
  // bytes kept for earlier entries changed drops those entries.
  bool codeCompare = false;
  bool compareRequested = false;
  std::vector<uint8_t> codeWords = std::vector<uint8_t>(kRamSize / 4);   // RAM words filled as code
  std::vector<uint8_t> storeWords = std::vector<uint8_t>(kRamSize / 4);  // reached by constant
                                                                         // stores planned away
  void requestCompare() {
    if (codeCompare || compareRequested) return;
    compareRequested = true;
    updateAttention();
  }
  void startCompare();
  // A store of `bytes` at x, worked out at its block's start: whether it may reach code in RAM.
  uint32_t codeLo = kRamSize, codeHi = 0;  // the RAM offsets codeWords lie within
  // A store at [codeFrom, codeFrom + codeSpan) (at RAM's own address) may reach them.
  uint32_t codeFrom = 0, codeSpan = 0;
  void noteCodeStore(uint32_t x, unsigned bytes) {
    // Most stores miss the span of code at both of its addresses.
    if (__builtin_expect(x - codeFrom >= codeSpan && (!remap || x + kRamBase - codeFrom >= codeSpan), 1))
      return;
    noteCodeWords(x, bytes);
  }
  __attribute__((noinline)) void noteCodeWords(uint32_t x, unsigned bytes) {
    uint32_t off;
    if (x - kRamBase < kRamSize) off = x - kRamBase;
    else if (remap && x < kRamSize) off = x;
    else return;
    const uint32_t last = std::min(off + (bytes ? bytes - 1 : 0), kRamSize - 1);
    for (uint32_t w = off / 4; w <= last / 4; ++w)
      if (codeWords[w]) {
        requestCompare();
        return;
      }
  }
  std::vector<uint8_t> codeShadow = std::vector<uint8_t>(kRamSize);
  std::vector<uint8_t> shadowKept = std::vector<uint8_t>(kRamSize / 4);  // per word
  bool codeUnchanged(const BlockEntry& e, uint32_t a) const {
    const uint32_t off = a & (kRamSize - 1);
    return std::memcmp(ram.data() + off, codeShadow.data() + off, e.size()) == 0;
  }
  void keepCode(uint32_t a, uint32_t size);
  // A block in RAM entered with its code compared is current as `cur` (so that the fast path
  // lets it loop back to itself unchecked) only when none of its stores may reach its own code
  // (ownStore, found by its alignment checks); else as a copy, ramCur, and its next entry
  // compares again.
  bool ownStore = false;
  BlockEntry ramCur;
  void enterRamBlock(const BlockEntry& e);
  static constexpr std::size_t kDetailCacheSize = 1024;
  std::vector<BlockDetail> details = std::vector<BlockDetail>(kDetailCacheSize);
  uint64_t detailGen = 1;  // bumped whenever code or its timing may have changed
  inline const BlockDetail& detail();  // of the current block
  __attribute__((noinline)) const BlockDetail& decodeDetail(BlockDetail& d);

  // ---- registers ----
  // The registers read from the engine are kept until it runs guest code again, which it does
  // only between two of its callbacks: every callback starts with forgetRegs(), and so does
  // the run loop after the engine returns. A read costs tens of instructions in the engine;
  // a handler's interrupt reads the CPSR and a few registers several times over.
  mutable uint32_t regCache[17] = {};
  mutable uint32_t regValid = 0;  // bit k: regCache[k] holds r0-r15 (k < 16) or the CPSR (16)
  static int regSlot(int id) {
    if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return id - UC_ARM_REG_R0;
    switch (id) {
      case UC_ARM_REG_SP: return 13;
      case UC_ARM_REG_LR: return 14;
      case UC_ARM_REG_PC: return 15;
      case UC_ARM_REG_CPSR: return 16;
      default: return -1;
    }
  }
  void forgetRegs() const {
    regValid = 0;
    heldAt = kNotHeld;
  }
  // An exception entry leaves the cache right (exceptions.cpp), and the engine goes on at the
  // vector without executing an instruction first: the cache is held for the vector's block
  // hook, as long as no block was counted in between (heldCount).
  static constexpr uint32_t kNotHeld = 1;  // no block starts at an odd address
  mutable uint32_t heldAt = kNotHeld;
  uint64_t heldCount = 0;
  // The block hook's slow paths start here: the cache goes, unless it is held for this block.
  void forgetRegsAt(uint32_t a) const {
    if (a != heldAt || stats.instructions != heldCount) regValid = 0;
    heldAt = kNotHeld;
  }
  // Register writes not yet made in the engine, in order: an exception entry from the block
  // hook makes its own, and those of the loop it ends, in one engine call (a call costs about
  // as much as the writes it makes). The cache holds their values; they are made before
  // anything else is read from or written to the engine, and before the hook returns.
  static constexpr unsigned kMaxPending = 24;
  mutable int pendingIds[kMaxPending] = {};
  mutable uint32_t pendingVals[kMaxPending] = {};
  mutable void* pendingPtrs[kMaxPending] = {};  // what the engine call takes: &pendingVals[k]
  mutable unsigned pendingCount = 0;
  void deferWrite(int id, uint32_t v) {
    if (pendingCount == kMaxPending) flushWrites();
    pendingIds[pendingCount] = id;
    pendingVals[pendingCount] = v;
    pendingPtrs[pendingCount] = &pendingVals[pendingCount];
    ++pendingCount;
  }
  // r0-r14 by number, as wrReg.
  void deferReg(unsigned k, uint32_t v) {
    deferWrite(kRegIds[k], v);
    regCache[k] = v;
    regValid |= 1u << k;
  }
  __attribute__((noinline)) void flushWrites() const;
  uint32_t rd(int id) const {
    const int k = regSlot(id);
    if (k >= 0 && ((regValid >> k) & 1u)) return regCache[k];
    if (__builtin_expect(pendingCount != 0, 0)) flushWrites();
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    if (k >= 0) {
      regCache[k] = v;
      regValid |= 1u << k;
    }
    return v;
  }
  void wr(int id, uint32_t v) {
    if (__builtin_expect(pendingCount != 0, 0)) flushWrites();
    uc_reg_write(uc, id, &v);
    const int k = regSlot(id);
    if (k >= 0 && k < 15) {
      regCache[k] = v;
      regValid |= 1u << k;
    } else {
      regValid = 0;  // the CPSR may switch the banked registers; PC's bit 0 the Thumb state
    }
  }
  // The same for r0-r14 by number (k < 15), as loops and prefixes run in software use them.
  uint32_t rdReg(unsigned k) const {
    if ((regValid >> k) & 1u) return regCache[k];
    if (__builtin_expect(pendingCount != 0, 0)) flushWrites();
    uint32_t v = 0;
    uc_reg_read(uc, kRegIds[k], &v);
    regCache[k] = v;
    regValid |= 1u << k;
    return v;
  }
  void wrReg(unsigned k, uint32_t v) {
    if (__builtin_expect(pendingCount != 0, 0)) flushWrites();
    uc_reg_write(uc, kRegIds[k], &v);
    regCache[k] = v;
    regValid |= 1u << k;
  }
  uint32_t cpsr() const { return rd(UC_ARM_REG_CPSR); }
  // The engine takes the Thumb state from bit 0 of a PC write: keep the CPSR's.
  // Whether code entered at `target` runs in Thumb state: bit 0 set, or a plain address where
  // a Thumb function symbol starts (the state a debugger reads from the symbols).
  bool entersThumb(uint32_t target) const {
    if (target & 1u) return true;
    const ElfImage::Symbol* f = symbols ? symbols->symbolAt(target) : nullptr;
    return f && f->function && f->addr == target && f->thumb;
  }
  void setPc(uint32_t v) { wr(UC_ARM_REG_PC, (v & ~1u) | ((cpsr() & cpu_mode::kThumb) ? 1u : 0u)); }
  Cycles now() const { return sched.now(); }

  // ---- memory (bus.cpp) ----
  uint32_t aliasSize() const { return remap ? kRamSize : kFlashSize; }
  uint8_t* host(uint32_t a, std::size_t n);
  const uint8_t* host(uint32_t a, std::size_t n) const { return const_cast<Impl*>(this)->host(a, n); }
  uint32_t word(uint32_t a) const;
  uint16_t half(uint32_t a) const;
  bool inFlash(uint32_t a) const;  // flash, or the alias at 0 showing it
  const Window* windowAt(uint32_t a) const;
  void invalidateCode();
  void invalidateTimes();  // the cycle estimates only (wait states changed)
  void mapAlias();
  void setRemap(bool ramAtZero);
  void setFlashWait(unsigned fws);
  uint32_t aliasLo = 1, aliasHi = 0;  // stores through the RAM alias since the last boundary
  bool aliasStored() const { return aliasLo <= aliasHi; }
  void aliasStore(uint32_t a, unsigned size);
  void dropAliasStores();
  // A peripheral access from the engine. The common case (an aligned word to a register the
  // device names, no trace on) goes straight to the device; slowRead/slowWrite do the rest.
  // Compiled into the engine's callbacks (bus.cpp), whatever the compiler's size estimates.
  __attribute__((always_inline)) uint32_t busRead(uint32_t addr, unsigned size);
  // A read of a register its device names, the bus's fast path: the scheduler caught up to the
  // access's time first, the access's PC kept for the device while it reads.
  __attribute__((always_inline)) uint32_t directRead(Device& dev, uint32_t offset, uint32_t pc, Cycles at) {
    catchUp(at);
    inAccess = true;
    accessPc = pc;
    const uint32_t v = dev.read(offset);
    inAccess = false;
    updateLimit();
    return v;
  }
  __attribute__((always_inline)) void busWrite(uint32_t addr, unsigned size, uint32_t value);
  // pcKnown: pc is what resolvePc returned for this access (else it is asked there).
  __attribute__((noinline)) uint32_t slowRead(uint32_t addr, unsigned size, bool pcKnown,
                                              uint32_t pc);
  __attribute__((noinline)) void slowWrite(uint32_t addr, unsigned size, uint32_t value);
  // The operand of the load at pc is an unaligned word (at ea) whose first aligned read is at
  // addr.
  bool unalignedLoad(uint32_t pc, uint32_t addr, uint32_t& ea);
  void traceAccess(char rw, uint32_t waddr, uint32_t value, const Window* w, const char* reg,
                   uint32_t pc);
  void catchUp(Cycles at);
  bool absorbUnaligned(uint32_t addr, bool write, uint32_t* value);
  // multiple: a word of an LDM/STM (or PUSH/POP), which ignores the address's low two bits.
  void reportUnaligned(uint32_t ea, unsigned size, bool write, uint32_t pc, bool multiple = false);

  // ---- time ----
  double secondsAt(Cycles c) const { return hzSeconds + static_cast<double>(c - hzCycle) / hz; }
  Cycles cyclesUntilSeconds(double target) const;
  void setMckHz(double f);
  // Devices schedule events from their callbacks: the limit is refreshed after each.
  void updateLimit() {
    limit = std::min(goal, sched.nextDue());
    gate = attention ? 0 : limit;
  }

  // ---- attention / stop requests ----
  void updateAttention() {
    attentionBesidesLines = stopReq || cond != nullptr || event != Event::None || returnPending ||
                            aliasStored() || memFix.store || compareRequested;
    attention = attentionBesidesLines || irqLines;
    gate = attention ? 0 : limit;
  }
  bool attentionBesidesLines = false;  // attention for something other than an interrupt line
  void requestStop(StopReason r, const std::string& why);
  bool interruptDeliverable(uint32_t ps) const {
    return (nfiq.get() && !(ps & cpu_mode::kF)) || (nirq.get() && !(ps & cpu_mode::kI));
  }

  // ---- the instruction of an access (pc_recovery.cpp) ----
  uint32_t insnSize() const { return cur->thumb ? 2 : 4; }
  unsigned insnShift() const { return cur->thumb ? 1 : 2; }  // log2 of insnSize()
  // exact: the operand's address must be `addr` itself, or one of an LDM/STM's words from it,
  // and the instruction must move `size` bytes in that direction (an unaligned access to flash
  // or RAM; the cursor does not follow the aligned ones there).
  __attribute__((noinline)) uint32_t resolvePc(uint32_t addr, bool exact = false,
                                               unsigned size = 0, bool write = false);
  // resolvePc(addr)'s common case, compiled into the bus's callbacks: the access of an
  // unconditional single load or store whose address is a register plus a constant, or a
  // constant, where those before it in the block are unconditional ones of such addresses.
  // It returns the load or store matched, with resolvePc's results, or nullptr where
  // resolvePc must decide (a multiple transfer's words, a condition to test, an operand a
  // later instruction rewrites), having changed nothing it decides by. read: the access is a
  // word read (else a word write).
  __attribute__((always_inline)) const BlockDetail::Mem* quickMem(uint32_t addr, bool read);
  // What the last resolvePc matched: the load/store (nullptr when it only guessed) and its
  // operand's address from the registers at the access.
  const BlockDetail::Mem* resolvedMem = nullptr;
  uint32_t resolvedEa = 0;
  uint32_t resolvedPc = 0;  // the instruction of resolvedMem
  const BlockDetail* resolvedDetail = nullptr;  // the current block's, if it looked it up
  // timeOfInsn for the instruction resolvePc just found (its block's detail at hand), and for
  // the one quickMem found.
  __attribute__((noinline)) Cycles accessTime(uint32_t pc);
  Cycles quickTime(const BlockDetail::Mem& mi) const {
    return std::max(blockTime() + mi.before + waitsBefore(mi.index), now());
  }
  // Blocks whose loads and stores use registers they rewrite before a later load or store:
  // the registers at their start (mask, bit 16 the CPSR), and the replay of the instructions
  // from there to an access (pc_recovery.cpp).
  struct OperandFacts {
    uint8_t ambiguous = 0;  // as BlockDetail::Mem's, plus 128 when fromStart
    bool fixed = false;     // the address is `ea` whatever the registers at the block's start
    uint32_t ea = 0;
    // The registers the block has set from constants once the instruction has run, and their
    // values.
    uint32_t known = 0;
    std::array<uint32_t, 15> value{};
  };
  uint32_t startRegsNeeded(uint32_t a, uint32_t n, bool thumb, std::vector<OperandFacts>* facts) const;
  std::vector<uint32_t> startNeed = std::vector<uint32_t>(kBlockCacheSize);  // per cache slot
  void keepStartRegs(const BlockEntry& e);
  uint32_t startRegs[17] = {};
  uint32_t startHave = 0;
  Cycles startTag = kNever;
  uint64_t startKey = 0;
  struct Replay {
    Cycles tag = kNever;
    uint64_t key = 0;
    uint32_t at = 0;      // the next instruction to replay
    uint32_t v[17] = {};  // r0-r15, the CPSR
    uint32_t known = 0;
  } replay;
  bool replayTo(const BlockDetail& d, uint32_t index);
  __attribute__((noinline)) bool madeBy(const BlockDetail& d, const BlockDetail::Mem* p,
                                        uint32_t addr, bool exact, unsigned size, bool write);
  void replayAccess(const BlockDetail& d, const BlockDetail::Mem& mi, uint32_t writes);
  // The memory operand of the current block's instruction at pc and its address now: what
  // resolvePc found, or decoded afresh.
  const arm::MemOperand& operandAt(uint32_t pc, uint32_t& ea);
  __attribute__((noinline)) const arm::MemOperand& decodeOperandAt(uint32_t pc, uint32_t& ea);
  arm::MemOperand decodedOperand;
  uint32_t insnCycles(uint32_t addr, bool thumb) const;  // estimate incl. wait states
  Cycles timeOfInsn(uint32_t pc);  // cycle at which the block's instruction at pc starts
  void truncateBlock(uint32_t executed);
  void finishBlock();

  // ---- block timing (block_timing.cpp) ----
  static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* ud);
  void startKnown(const BlockEntry& e, uint32_t a, Cycles t, const BlockEntry* prev);
  __attribute__((noinline)) static void missBlock(uc_engine*, uint64_t address, uint32_t size, void* ud);
  Cycles startTime(uint32_t a) const;
  // A block with checks that a loop back to itself leaves as they were (align 2), or code in
  // RAM that nothing but the block itself can have written since its code was compared, with
  // no store of its own reaching it (align 4 or 6 and current as itself: enterRamBlock),
  // entered from itself (prev): nothing to check.
  static bool loopsClear(const BlockEntry& e, const BlockEntry* prev) {
    return (e.align & (1 | BlockEntry::kStartRegs)) == 0 && prev == &e;
  }
  __attribute__((noinline)) void slowBlock(uint32_t a, uint32_t size, Cycles t);
  // (Static, its arguments in the order the fast path holds them in its registers.)
  __attribute__((noinline)) static void alignedBlock(const BlockEntry& e, uint32_t a, Cycles t, Impl& s);
  bool checkedStart(const BlockEntry& e, uint32_t a, Cycles t, bool check);
  __attribute__((noinline)) void ramBlock(const BlockEntry& e, uint32_t a, Cycles t);
  __attribute__((noinline)) void fill(BlockEntry& e, uint32_t a, uint32_t size, bool thumb);
  void stopBeforeBlock(uint32_t a);
  bool eventsInBlock(const BlockEntry& e, Cycles t);
  uint32_t peripheralFree(const BlockEntry& e, uint32_t n);
  bool uninterruptible(const BlockEntry& e, uint32_t ps);
  uint32_t debugFree(const BlockEntry& e, uint32_t n);
  uint16_t findPatchCut(uint32_t a, uint32_t n) const;

  // ---- the ARM7TDMI's own results where the engine's differ (arm7_fixups.cpp) ----
  struct Arm7Fix {
    bool armed = false;  // the instruction at pc runs alone next
    bool ran = false;    // it is running: the registers before it are in r
    unsigned runs = 0;   // engine runs since it was armed
    uint32_t pc = 0;
    uint32_t r[16] = {};
    uint32_t cpsr = 0;
  } arm7fix;
  void captureArm7Fix(uint32_t pc);
  void applyArm7Fix();

  // ---- loops (loop_skip.cpp) ----
  static uint8_t classifyLoop(const Impl& s, uint32_t a, uint32_t size, bool thumb);
  // True when the CPU was sent on from where the loop ended (into an interrupt, or stopped
  // before the block there): the block hook is done.
  bool skipLoop(const BlockEntry& e, Cycles& t);
  struct LoopMemo;
  std::shared_ptr<LoopMemo> loopMemo;  // counted loops decoded (loop_skip.cpp)
  bool runRegisterPrefix(uint32_t a, uint32_t n, Cycles& t, bool thumb);
  // How many of the first instructions of the block at a are register-only data processing
  // that always executes (at most 16), and, if asked, their cycle sums: (*cycles)[k] is what
  // the first k take, valid until the next call.
  uint32_t registerOnlyStart(uint32_t a, bool thumb, const Cycles** cycles);

  // ---- exceptions (exceptions.cpp) ----
  // inHook: from the block hook, which the engine leaves for the vector with nothing run in
  // between (an IRQ or FIQ vector's load of PC from the interrupt controller then runs here).
  void enterException(ExceptionKind k, uint32_t lr, uint32_t tracePc, bool inHook = false);
  bool takeInterrupt();  // between engine runs
  // From the block hook; pc: the next instruction to execute.
  bool takeInterrupt(uint32_t pc, bool inHook = true);
  struct VectorLoad {   // what vectorAhead found for the IRQ and FIQ vectors' instructions
    uint32_t insn = 0;
    std::size_t windows = ~std::size_t{0};
    const Device* controller = nullptr;
    uint32_t addr = 0;  // the register loaded
    Device* dev = nullptr;  // the controller, and the register's offset in its window
    uint32_t offset = 0;
    bool ok = false;
    bool direct = false;  // a register the device names (the bus reads it straight from it)
  };
  std::array<VectorLoad, 2> vectorLoads{};
  const BlockEntry* vectorAhead(uint32_t vector, uint32_t ps, Cycles& t, uint32_t& from);
  uint32_t runVectorLoad(const BlockEntry& e, Cycles t, uint32_t from);
  void performFault();
  // After a peripheral store: if it made an interrupt deliverable and more instructions of the
  // block would follow, the engine stops right after the access (finishStore completes it).
  void stopAfterStore(uint32_t pc);
  void finishStore(uint32_t pc);
  // The base register's write-back of the load or store at pc, with the registers as before it.
  void writeBackBase(uint32_t pc, bool thumb);
  void performUndefined(uint32_t pc, bool thumb);
  void performSwi(uint32_t nextPc, bool thumb);
  void performUnalignedSwap(uint32_t pc);

  // ---- reports ----
  std::string pcText(uint32_t pc) const;
  void report(const std::string& text);
  uint32_t pcForReport() const;
  void reportUnmodelled(const std::string& dev, uint32_t address, bool write, uint32_t value,
                        uint32_t pc, unsigned width);

  // ---- engine hooks and the run loop (run_loop.cpp) ----
  // The peripheral space's callbacks (bus.cpp).
  static uint64_t onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* ud);
  static void onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* ud);
  static bool onBadAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                          void* ud);
  static void onIntr(uc_engine*, uint32_t intno, void* ud);
  static void onCode(uc_engine*, uint64_t address, uint32_t, void* ud);
  // Strict mode: every memory access is looked at for alignment (a hook on all of flash and
  // RAM costs speed, so only then).
  static void onMemCheck(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value,
                         void* ud);
  static void onMemReadAfter(uc_engine*, uc_mem_type type, uint64_t address, int size,
                             int64_t value, void* ud);
  uc_hook alignHook = 0, alignAfterHook = 0;
  // Outside strict mode (align_check.cpp): each block cache slot's plan, the addresses of its
  // loads and stores as expressions over the registers and memory at the block's start.
  struct AlignNode {
    enum Op : uint8_t {
      Const, Input, Load, Add, Sub, Mul, And, Orr, Eor, Bic, Not, Shl, Lsr, Asr, Ror,
      Flags,   // NZCV (bits 31-28) of a subtraction a - b (arg 0), an addition (1), a result a (2)
      Select,  // condition arg passes on flags f: a, else b
    };
    uint8_t op = Const;
    uint8_t arg = 0;      // Input: the register (16: the flags); Load: bytes | 8 if signed;
                          // shifts: the amount
    uint16_t a = 0, b = 0;  // operands (earlier nodes)
    uint16_t stores = 0;  // Load: the stores of the block before it
    uint32_t c = 0;       // added to the result
    uint16_t f = 0xFFFF;  // Select: the flags; Flags of a result: the flags before
  };
  struct AlignCheck {
    static constexpr uint16_t kUnknown = 0xFFFF;  // node: the address is not followed
    uint16_t index = 0;  // the instruction in the block
    uint16_t node = 0;   // its address
    uint8_t mask = 0;    // 3 for words, 1 for halfwords, 0 for a flash wait-state count only
    uint8_t words = 0;   // a load's words read (flash wait states), 0 for a store
    uint8_t mul = 0;     // a multiply whose multiplier is `node`: 1, or 2 for UMULL/UMLAL
    uint8_t patch = 0;   // a store to code in RAM: its bytes (a store into this very block
                         // beyond the two instructions fetched ahead cuts the block after it)
    uint8_t cond = 0xE;  // the access's condition, on the flags node `flags`
    uint16_t flags = 0xFFFF;
  };
  struct AlignStore {
    uint16_t addr, value;  // value: kUnknown unless a word store
    uint16_t bytes;
  };
  // The same checks worked out ahead where the plan allows (align_check.cpp): each address a
  // value plus an offset, or a constant, where the values are registers at the block's start
  // and words loaded from such addresses. Words loaded from constant addresses (literals) are
  // taken as constants, guarded by the memory still holding them; a load stands as long as no
  // earlier store of the block reaches its word; checks with constant addresses that can never
  // do anything are gone.
  struct AlignQuick {
    // Values: registers 0-15, then the plan's quick loads in order, then two that hold 0 (a
    // constant address; one not followed).
    static constexpr unsigned kMaxLoads = 8;
    static constexpr uint8_t kConst = 16 + kMaxLoads, kNotFollowed = kConst + 1, kValues = kConst + 2;
    enum Kind : uint8_t {
      kAccess,  // a load or store: nothing to do when aligned and (waits false) not in flash
      kPatch,   // a store to RAM code: nothing to do outside [ahead, end) of the block's code
      kOther,   // applyCheck decides
    };
    AlignCheck check;
    uint8_t src = kConst;    // the address is value src plus c
    bool onFlags = false;    // check.cond applies to the flags at the block's start
    uint8_t kind = kOther;
    bool waits = false;      // kAccess: a load whose flash wait states count
    uint8_t patch = 0;       // kAccess: a store to RAM code as well, of this many bytes
    uint32_t c = 0;
    uint32_t ahead = 0, end = 0;  // kPatch, or patch: the code it must miss (at its RAM view)
  };
  // An earlier store of the block that must not reach a loaded word: at value src plus c.
  struct AlignGuardStore {
    uint8_t src;
    uint16_t bytes;
    uint32_t c;
  };
  struct AlignQuickLoad {
    uint8_t src;             // the word at value src plus c
    uint8_t arg;             // bytes | 8 if signed
    uint16_t first, count;   // its earlier stores in guardStores
    uint32_t c;
  };
  // The word, halfword or byte at h (bytes 4, 2 or 1), as the guest reads it: a fixed-size
  // copy for each, which the compiler makes one load (a copy of a variable size is a call).
  static uint32_t hostValue(const uint8_t* h, unsigned bytes) {
    uint32_t w = 0;
    if (bytes == 4) std::memcpy(&w, h, 4);
    else if (bytes == 2) std::memcpy(&w, h, 2);
    else std::memcpy(&w, h, bytes);
    return w;
  }
  struct AlignGuard {
    const uint8_t* at;       // the host bytes of the word loaded
    uint32_t addr, raw;      // its address and what it held when planned
    uint8_t bytes;
    uint16_t first, count;   // its earlier stores in guardStores
  };
  // The quick checks of one value (a register, a quick load or the constant 0): the offsets
  // they reach from it and the low address bits that leave all of them aligned.
  struct AlignReach {
    uint8_t src;
    uint8_t aligned;  // bit k: with its low two bits k, the value aligns every access
    bool waits;       // flash wait states of some load count
    bool stores;      // some store may reach RAM
    int64_t lo, hi;   // every access starts at the value plus [lo, hi), each store ends below hi
    // The values [winLo, winLo + winSpan] for which nothing is reached, found around the last
    // value that needed it, while the memory map and the code in RAM are as then (reachGen).
    mutable bool winRemap = false;
    mutable uint32_t winGen = 0, winLo = 1, winSpan = 0;
  };
  uint32_t reachGen = 1;  // bumped where the span of code in RAM or its comparison changes
  struct AlignPlan {
    std::vector<AlignNode> nodes;
    std::vector<AlignCheck> checks;
    std::vector<AlignStore> stores;
    bool quick = false;      // the quick checks, loads and guards stand for checks
    uint16_t quickRegs = 0;  // the registers they read
    std::vector<AlignQuick> quickChecks;
    std::vector<AlignQuickLoad> quickLoads;
    std::vector<AlignGuard> guards;
    std::vector<AlignGuardStore> guardStores;
    // Where every quick check is an access or a store (none a multiply's or one not followed),
    // their reaches by value: when none reaches anything a check would act on, as is the rule,
    // the checks need not be looked at one by one.
    bool reached = false;
    bool plain = false;  // reached, and no quick loads: tested first on its own (alignCheck)
    bool regsOnly = false;  // plain, its values registers alone (literals only as guards)
    std::vector<AlignReach> reaches;
    uint32_t codeLo = 0, codeHi = 0;  // the block's code at its RAM view
  };
  std::vector<AlignPlan> alignPlans = std::vector<AlignPlan>(kBlockCacheSize);
  std::vector<uint32_t> alignValues;
  std::vector<uint8_t> alignBad;
  bool alignStepPending = false, alignStepping = false;
  void findAlignChecks(BlockEntry& e, uint32_t a, uint32_t n, bool thumb);
  // Stops the engine (to run up to, or just, an unaligned access) and returns true, or false.
  // extra: the flash wait states of the block's data reads. alignment: false in strict mode
  // (the memory hook sees every access), where only the wait states are counted.
  bool alignCheck(const BlockEntry& e, uint32_t a, Cycles& extra, bool alignment);
  // alignCheck's usual case, tested in the block hook: a plan on registers alone (regsOnly)
  // whose literals hold and none of whose values reaches anything. True: the checks have
  // nothing to do.
  bool regsClear(const AlignPlan& p);
  bool waitsOnly = false;  // alignCheck counts the flash wait states only, and never stops
  void planQuickChecks(AlignPlan& p, uint32_t a, uint32_t size, bool thumb);
  // alignCheck's work where the plan's values reach something: quick, else in full.
  __attribute__((noinline)) bool checkPlan(const AlignPlan& p, const BlockEntry& e, uint32_t a,
                                           Cycles& extra, bool alignment);
  void planReaches(AlignPlan& p);
  // Works out the window of values around v that reach nothing; false if v itself does.
  __attribute__((noinline)) bool reachWindow(const AlignPlan& p, const AlignReach& r, uint32_t v) const;
  // The checks by evaluating the plan's expressions in full.
  __attribute__((noinline)) bool fullCheck(const AlignPlan& p, const BlockEntry& e, uint32_t a,
                                           Cycles& extra, bool alignment);
  // What one check does with its address (known: followed and worked out): adds wait states
  // or multiply cycles to extra, or stops the engine and returns true.
  bool applyCheck(const AlignCheck& c, bool known, uint32_t addr, const BlockEntry& e, uint32_t a,
                  Cycles& extra, bool alignment);
  void beginAlignStep();
  void endAlignStep();
  Cycles alignTag = kNever;  // the cursor of unaligned flash and RAM accesses (pc_recovery)
  uint32_t alignCursor = 0;
  void setAlignmentChecks(bool on);
  // An unaligned word access to flash or RAM given its ARMv4 result: a load sees the aligned
  // word rotated (the bytes it reads are swapped in for it and put back after), a store's
  // bytes are replaced by the aligned word at the next block boundary.
  struct MemFix {
    uint8_t* at = nullptr;  // host bytes to put back (8, from the aligned address)
    uint8_t saved[8] = {};
    bool store = false;
    uint32_t value = 0;
  } memFix;
  // Puts an unaligned access's bytes right (after a load, back as they were); nothing to do
  // almost always (once per engine run and per block through the slow path).
  void applyStoreFix() {
    if (memFix.at) putMemFixBack();
  }
  void putMemFixBack();
  RunResult runLoop();

  // ---- debugger hooks (debug.cpp) ----
  static void onDebugCode(uc_engine*, uint64_t address, uint32_t, void* ud);
  static void onDebugMem(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                         void* ud);
  void debugStopAt(uint32_t pc, DebugStop::Kind kind);
  void updateEveryInsnHook();
};

// ---- the instruction of an access, the common case (pc_recovery.cpp has the rest) ----

inline const BlockDetail& Machine::Impl::detail() {
  BlockDetail& d = details[(cur->addr() >> 1) & (kDetailCacheSize - 1)];
  // Code rewritten in place is decoded anew: its first and last instructions are compared.
  auto same = [&](const uint8_t* p, uint32_t insn) {
    if (cur->thumb) {
      uint16_t h;
      std::memcpy(&h, p, 2);
      return h == insn;
    }
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w == insn;
  };
  if (__builtin_expect(d.key == cur->key && d.gen == detailGen && d.code != nullptr, 1) &&
      (d.inFlash || (same(d.code, d.first) && same(d.code + cur->size() - insnSize(), d.last))))
    return d;
  return decodeDetail(d);
}

inline const BlockDetail::Mem* Machine::Impl::quickMem(uint32_t addr, bool read) {
  if (!inBlock()) return nullptr;
  uint32_t from = 0;
  const bool first = cursorTag != endTime;
  if (first) {  // the first access of this block
    cursorTag = endTime;
    cursor = 0;
    multiLeft = 0;
  } else if (multiLeft > 0) {
    return nullptr;
  } else {
    from = std::min<uint32_t>(cursor, cur->insns);
  }
  const BlockDetail& d = detail();
  const BlockDetail::Mem* const end = d.mems.data() + d.mems.size();
  for (const BlockDetail::Mem* p = d.mems.data() + d.memFrom[from]; p != end; ++p) {
    const BlockDetail::Mem& mi = *p;
    uint32_t ea = mi.disp;
    bool final = mi.final;
    if (mi.scan == BlockDetail::Mem::kScanBase) {
      // At the block's first access, the loads and stores before the one that makes it made
      // none to the peripheral space. One that cannot make this access (the other direction,
      // or not a word) and whose base nothing but its own write-back changed since covers no
      // peripheral word with the base as it is now, unless its write-back moved it across the
      // top of the space: it is passed over without reading its base. The access comes from a
      // later load or store: one whose base the block last sets from constants before the next
      // one has that base now, and it is tested with it.
      if (first && (mi.notFor & (read ? 1u : 2u))) {
        const uint32_t x = (addr & ~3u) - mi.moved;
        if (mi.steady && x - kPeriphBase <= 0xFFFFFFFCu - kPeriphBase) continue;
        if (mi.lateKnown) {
          if ((addr & ~3u) - (mi.late & ~3u) >= mi.span) continue;
          return nullptr;
        }
      }
      ea += rdReg(mi.m.rn);
    } else if (mi.scan == BlockDetail::Mem::kScanStartBase) {
      // Registers no earlier instruction of the block writes: those kept at its start decide.
      if (startTag == endTime && startKey == cur->key) {
        ea += startRegs[mi.m.rn];
      } else {
        ea += rdReg(mi.m.rn);
        final = false;
      }
    } else if (mi.scan != BlockDetail::Mem::kScanFixed) {
      return nullptr;
    }
    if ((addr & ~3u) - (ea & ~3u) >= mi.span) continue;
    if (!final) return nullptr;
    cursor = mi.index + 1;
    resolvedDetail = &d;
    resolvedMem = &mi;
    resolvedEa = ea;
    resolvedPc = mi.pc;
    return &mi;
  }
  return nullptr;
}

}  // namespace zs
