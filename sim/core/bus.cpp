// The memory map: flash, RAM, the boot-memory alias at 0, the peripheral windows; the bus that
// carries the CPU's peripheral accesses to the devices; the debugger's side-effect-free access.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/cpu.h"
#include "core/machine_impl.h"

namespace zs {

uint8_t* Machine::Impl::host(uint32_t a, std::size_t n) {
  auto in = [&](uint32_t base, uint32_t size) {
    return a >= base && a - base < size && n <= size - (a - base);
  };
  if (in(kFlashBase, kFlashSize)) return &flash[a - kFlashBase];
  if (in(kRamBase, kRamSize)) return &ram[a - kRamBase];
  if (in(0, aliasSize())) return remap ? &ram[a] : &flash[a];
  return nullptr;
}

uint32_t Machine::Impl::word(uint32_t a) const {
  const uint8_t* p = host(a, 4);
  if (!p) return 0;
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t Machine::Impl::half(uint32_t a) const {
  const uint8_t* p = host(a, 2);
  if (!p) return 0;
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

bool Machine::Impl::inFlash(uint32_t a) const {
  return (a >= kFlashBase && a - kFlashBase < kFlashSize) || (!remap && a < kFlashSize);
}

inline const Machine::Impl::Window* Machine::Impl::windowAt(uint32_t a) const {
  if (a < kPeriphBase || windowPage.empty()) return nullptr;
  const unsigned first = windowPage[(a - kPeriphBase) >> kWindowPageBits];
  if (first == 0) return nullptr;
  // Sorted and disjoint: the window holding `a`, if any, is among those from the page's first
  // on that start at or below it.
  for (std::size_t i = first - 1; i < windows.size() && windows[i].base <= a; ++i)
    if (a - windows[i].base < windows[i].size) return &windows[i];
  return nullptr;
}

inline const Machine::Impl::DirectWindow* Machine::Impl::directAt(uint32_t waddr) const {
  const unsigned w = directWords[64 * directPage[(waddr - kPeriphBase) >> kWindowPageBits] +
                                 ((waddr >> 2) & 63u)];
  return w == 0 ? nullptr : &directWindows[w];
}

void Machine::Impl::indexWindows() {
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.base < b.base; });
  const std::size_t pages = kWindowPages;
  windowPage.assign(pages, 0);
  for (std::size_t i = windows.size(); i-- > 0;) {
    const Window& w = windows[i];
    const uint32_t lo = (w.base - kPeriphBase) >> kWindowPageBits;
    const uint32_t hi = (w.base + (w.size - 1) - kPeriphBase) >> kWindowPageBits;
    for (uint32_t p = lo; p <= hi; ++p) windowPage[p] = static_cast<uint16_t>(i + 1);
  }
  // The named words of word-aligned windows, page by page (a page may hold several windows).
  directPage.assign(pages, 0);
  directWords.assign(64, 0);               // block 0: the pages without any
  directWindows.assign(1, DirectWindow{});  // entry 0: none
  std::vector<uint16_t> entry(windows.size(), 0);  // each window's index in directWindows
  for (std::size_t p = 0; p < pages; ++p) {
    if (windowPage[p] == 0) continue;
    const uint32_t page = kPeriphBase + (static_cast<uint32_t>(p) << kWindowPageBits);
    uint16_t words[64] = {};
    bool any = false;
    for (unsigned k = 0; k < 64; ++k) {
      const uint32_t a = page + 4 * k;
      const Window* w = windowAt(a);
      if (!w || w->named.empty() || !w->modelled(a - w->base)) continue;
      uint16_t& e = entry[static_cast<std::size_t>(w - windows.data())];
      if (e == 0) {
        e = static_cast<uint16_t>(directWindows.size());
        directWindows.push_back(DirectWindow{w->dev, w->base});
      }
      words[k] = e;
      any = true;
    }
    if (!any) continue;
    directPage[p] = static_cast<uint16_t>(directWords.size() / 64);
    directWords.insert(directWords.end(), words, words + 64);
  }
}

void Machine::Impl::invalidateTimes() {
  ++detailGen;
  for (auto& e : cache) e.key = 0;
}

void Machine::Impl::invalidateCode() {
  invalidateTimes();
  // No entry is left: nothing is known of code in RAM.
  std::fill(shadowKept.begin(), shadowKept.end(), 0);
  std::fill(codeWords.begin(), codeWords.end(), 0);
  std::fill(storeWords.begin(), storeWords.end(), 0);
  codeCompare = compareRequested = false;
  codeLo = kRamSize;
  codeHi = 0;
  codeFrom = codeSpan = 0;
  uc_ctl_remove_cache(uc, 0, kFlashSize);
  uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc, kRamBase, kRamBase + kRamSize);
}

void Machine::Impl::mapAlias() {
  uint8_t* p = remap ? ram.data() : flash.data();
  // RAM at 0 is mapped without write permission: each store through the alias comes to
  // onBadAccess, which lets it through and notes that code translated from RAM must go (the
  // engine ties translated code to one address of the memory only).
  uint32_t perms = UC_PROT_READ | UC_PROT_EXEC;
  if (uc_mem_map_ptr(uc, 0, aliasSize(), perms, p) != UC_ERR_OK)
    throw std::runtime_error("cannot map memory at 0");
}

void Machine::Impl::setRemap(bool ramAtZero) {
  if (ramAtZero == remap) return;
  uc_mem_unmap(uc, 0, aliasSize());
  remap = ramAtZero;
  mapAlias();
  for (auto& e : cache)
    if (e.addr() < kFlashSize) e.key = 0;
  ++detailGen;
  uc_ctl_remove_cache(uc, 0, kFlashSize);
}

// A store through the alias at 0 (RAM remapped there) of `size` bytes at `a`.
void Machine::Impl::aliasStore(uint32_t a, unsigned size) {
  if (aliasLo > aliasHi) {
    aliasLo = a;
    aliasHi = a + size;
  } else {
    aliasLo = std::min(aliasLo, a);
    aliasHi = std::max(aliasHi, a + size);
  }
  updateAttention();
}

// While the engine is stopped (at the next block boundary): code translated from the stored
// range runs anew.
void Machine::Impl::dropAliasStores() {
  const uint32_t lo = aliasLo & ~3u, hi = (aliasHi + 3) & ~3u;
  aliasLo = 1;
  aliasHi = 0;
  updateAttention();
  // The engine files translated code under one of the two mappings of the same memory,
  // whichever it met first: dropping by address misses the other, so all of it goes.
  uc_ctl_remove_cache(uc, kRamBase, kRamBase + kRamSize);
  uc_ctl_remove_cache(uc, 0, kRamSize);
  for (auto& e : cache)
    if ((e.addr() < hi && e.addr() + e.size() > lo) ||
        (e.addr() < kRamBase + hi && e.addr() + e.size() > kRamBase + lo))
      e.key = 0;
  ++detailGen;
}

void Machine::Impl::setFlashWait(unsigned fws) {
  if (fws == flashWait) return;
  flashWait = fws;
  invalidateTimes();
}

// Events due by the cycle of an access run first, each at its own time, so that a register
// read sees everything that happened before it without the CPU stopping for each event.
void Machine::Impl::catchUp(Cycles at) {
  if (at < limit && running) {  // nothing due (the limit is refreshed after every change)
    sched.advanceTo(at);
    return;
  }
  sched.runUntil(at);
}

bool Machine::Impl::absorbUnaligned(uint32_t addr, bool write, uint32_t* value) {
  if (unaligned.left == 0) return false;
  if (addr != unaligned.next) {
    unaligned.left = 0;
    return false;
  }
  --unaligned.left;
  unaligned.next += write ? 1 : 4;
  if (!write) *value = unaligned.value;
  return true;
}

void Machine::Impl::reportUnaligned(uint32_t ea, unsigned size, bool write, uint32_t pc,
                                    bool multiple) {
  ++stats.forbidden;
  if (!reportedForbidden.insert({pc, "unaligned"}).second) return;
  const char* what = size != 4 ? " what=\"an unaligned halfword access: unpredictable on this core\""
                     : multiple ? " what=\"a load or store multiple ignores the address's low two bits\""
                     : write    ? " what=\"an unaligned store writes the aligned word\""
                                : " what=\"an unaligned load reads the aligned word, rotated\"";
  report(fmt("unaligned op=%c addr=0x%08X size=%u ", write ? 'W' : 'R', ea, size) + pcText(pc) +
         what);
}

inline const arm::MemOperand& Machine::Impl::operandAt(uint32_t pc, uint32_t& ea) {
  if (__builtin_expect(resolvedMem != nullptr, 1) &&
      cur->addr() + insnSize() * resolvedMem->index == pc) {
    ea = resolvedEa;
    return resolvedMem->m;
  }
  return decodeOperandAt(pc, ea);
}

const arm::MemOperand& Machine::Impl::decodeOperandAt(uint32_t pc, uint32_t& ea) {
  decodedOperand = cur->thumb ? arm::decodeThumbMem(half(pc)) : arm::decodeMem(word(pc));
  const arm::MemOperand& m = decodedOperand;
  auto regv = [&](unsigned r) {
    if (r != 15) return rd(kRegIds[r]);
    return cur->thumb ? ((pc + 4) & ~3u) : pc + 8;
  };
  ea = m.kind == arm::MemOperand::None
           ? 0
           : arm::effectiveAddress(m, regv(m.rn), m.regOffset ? regv(m.rm) : 0);
  return m;
}

// The engine's callbacks for the peripheral space (here, so that the bus's common case is
// compiled into them).
uint64_t Machine::Impl::onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  return s.busRead(kPeriphBase + static_cast<uint32_t>(offset), size);
}

void Machine::Impl::onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                void* ud) {
  Impl& s = *static_cast<Impl*>(ud);
  s.forgetRegs();
  s.busWrite(kPeriphBase + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

// The common case: an aligned word read of a register the device names, no trace on.
inline uint32_t Machine::Impl::busRead(uint32_t addr, unsigned size) {
  if (__builtin_expect(size == 4 && (addr & 3u) == 0 && unaligned.left == 0 && !trace.enabled(), 1)) {
    if (const DirectWindow* d = directAt(addr)) {
      uint32_t pc;
      Cycles at;
      // What resolvePc matched is the instruction at pc: an aligned operand is the rule.
      if (const BlockDetail::Mem* mi = quickMem(addr, true)) {
        pc = mi->pc;
        if (__builtin_expect((resolvedEa & 3u) != 0 && mi->m.size == 4, 0))
          return slowRead(addr, size, true, pc);
        at = quickTime(*mi);
      } else {
        pc = resolvePc(addr);
        const BlockDetail::Mem* r = resolvedMem;
        uint32_t ea;
        if (!(r ? (resolvedEa & 3u) == 0 || r->m.kind != arm::MemOperand::Single ||
                      r->m.size != 4 || (resolvedEa & ~3u) != addr
                : !unalignedLoad(pc, addr, ea)))
          return slowRead(addr, size, true, pc);
        at = accessTime(pc);
      }
      return directRead(*d->dev, addr - d->base, pc, at);
    }
  }
  return slowRead(addr, size, false, 0);
}

inline bool Machine::Impl::unalignedLoad(uint32_t pc, uint32_t addr, uint32_t& ea) {
  if (!inBlock()) return false;
  const arm::MemOperand& m = operandAt(pc, ea);
  return m.kind == arm::MemOperand::Single && m.size == 4 && (ea & 3u) && (ea & ~3u) == addr;
}

uint32_t Machine::Impl::slowRead(uint32_t addr, unsigned size, bool pcKnown, uint32_t pc) {
  if (!pcKnown) {
    uint32_t absorbed = 0;
    if (absorbUnaligned(addr, false, &absorbed)) return absorbed;
    pc = resolvePc(addr);
  }
  // The operand's own address: an unaligned word load shows here as two aligned reads.
  uint32_t ea = addr, e;
  if (size == 4 && unalignedLoad(pc, addr, e)) ea = e;
  const uint32_t waddr = ea & ~3u;
  catchUp(accessTime(pc));
  inAccess = true;
  accessPc = pc;
  const Window* w = windowAt(waddr);
  const bool reg = w && w->modelled(waddr - w->base);
  uint32_t v = reg ? w->dev->read(waddr - w->base) : 0;
  if (trace.enabled()) traceAccess('R', waddr, v, w, reg ? w->dev->regName(waddr - w->base) : nullptr, pc);
  if (!reg) reportUnmodelled(w ? w->dev->name() : "-", waddr, false, 0, pc, size);
  else if (size != 4) reportUnmodelled(w->dev->name(), waddr, false, v, pc, size);
  inAccess = false;
  updateLimit();
  if (ea != addr) {
    // ARMv4: the aligned word rotated right by 8 x (address & 3). The engine combines the two
    // halves as (first >> 8s) | (second << (32 - 8s)): both are the word.
    reportUnaligned(ea, 4, false, pc);
    unaligned = Unaligned{1, addr + 4, v};
    return v;
  }
  const unsigned shift = 8 * (addr & 3u);
  if (size == 4) return v;
  return (v >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
}

// One trace line per peripheral access; offsets a device does not name show as DEV+0xOFF.
void Machine::Impl::traceAccess(char rw, uint32_t waddr, uint32_t value, const Window* w,
                                const char* reg, uint32_t pc) {
  if (reg)
    trace.linef(now(), "%c addr=0x%08X val=0x%08X reg=%s pc=0x%08X", rw, waddr, value, reg, pc);
  else if (w)
    trace.linef(now(), "%c addr=0x%08X val=0x%08X reg=%s+0x%X pc=0x%08X", rw, waddr, value,
                w->dev->name(), waddr - w->base, pc);
  else
    trace.linef(now(), "%c addr=0x%08X val=0x%08X reg=? pc=0x%08X", rw, waddr, value, pc);
}

// The common case: an aligned word write to a register the device names, no trace on.
inline void Machine::Impl::busWrite(uint32_t addr, unsigned size, uint32_t value) {
  if (__builtin_expect(size == 4 && (addr & 3u) == 0 && unaligned.left == 0 && !trace.enabled(), 1)) {
    if (const DirectWindow* d = directAt(addr)) {
      const BlockDetail::Mem* mi = quickMem(addr, false);
      const uint32_t pc = mi ? mi->pc : resolvePc(addr);
      catchUp(mi ? quickTime(*mi) : accessTime(pc));
      inAccess = true;
      accessPc = pc;
      d->dev->write(addr - d->base, value);
      inAccess = false;
      if (irqLines) stopAfterStore(pc);
      updateLimit();
      return;
    }
  }
  slowWrite(addr, size, value);
}

void Machine::Impl::slowWrite(uint32_t addr, unsigned size, uint32_t value) {
  if (absorbUnaligned(addr, true, nullptr)) return;
  const uint32_t pc = resolvePc(addr);
  if (inBlock() && size == 1) {
    // An unaligned word store reaches the bus as four byte stores: ARMv4 writes the register,
    // unrotated, to the aligned word.
    uint32_t e;
    const arm::MemOperand& m = operandAt(pc, e);
    if (m.kind == arm::MemOperand::Single && m.size == 4 && !m.load) {
      if ((e & 3u) && e == addr) {
        const unsigned r = m.rd;
        reportUnaligned(e, 4, true, pc);
        unaligned = Unaligned{3, addr + 1, 0};
        value = r == 15 ? (cur->thumb ? pc + 4 : pc + 12) : rd(kRegIds[r]);
        size = 4;
        addr &= ~3u;
      }
    }
  }
  const uint32_t waddr = addr & ~3u;
  // The bus drives a byte or halfword on every lane of the 32-bit register.
  if (size == 1) value = (value & 0xFFu) * 0x01010101u;
  else if (size == 2) value = (value & 0xFFFFu) * 0x00010001u;
  catchUp(accessTime(pc));
  inAccess = true;
  accessPc = pc;
  const Window* w = windowAt(waddr);
  const bool reg = w && w->modelled(waddr - w->base);
  if (trace.enabled()) traceAccess('W', waddr, value, w, reg ? w->dev->regName(waddr - w->base) : nullptr, pc);
  if (!reg) {
    reportUnmodelled(w ? w->dev->name() : "-", waddr, true, value, pc, size);
  } else {
    if (size != 4) reportUnmodelled(w->dev->name(), waddr, true, value, pc, size);
    w->dev->write(waddr - w->base, value);
  }
  inAccess = false;
  if (irqLines) stopAfterStore(pc);
  updateLimit();
}

// =====================================================================================
uint8_t* Machine::flash() { return impl_->flash.data(); }
uint8_t* Machine::ram() { return impl_->ram.data(); }

void Machine::attach(uint32_t base, Device& dev) {
  Impl& s = *impl_;
  const uint32_t size = dev.windowSize();
  if (base < kPeriphBase || size == 0 || size - 1 > 0xFFFFFFFFu - base)
    throw std::invalid_argument(std::string("device ") + dev.name() + ": window outside peripheral space");
  if (s.windows.size() >= 0xFFFF) throw std::invalid_argument("too many devices");
  for (const auto& w : s.windows)
    if (base < w.base + w.size && w.base < base + size)
      throw std::invalid_argument(std::string("device ") + dev.name() + " overlaps " + w.dev->name());
  Impl::Window w{base, size, &dev, {}};
  if ((base & 3u) == 0) {
    w.named.assign((size / 4 + 63) / 64 + 1, 0);
    for (uint32_t k = 0; k < (size + 3) / 4; ++k)
      if (dev.regName(4 * k)) w.named[k / 64] |= uint64_t{1} << (k % 64);
  }
  s.windows.push_back(std::move(w));
  s.indexWindows();
  dev.setBase(base);
  dev.attachDiagnostics(this);
}

Device* Machine::deviceAt(uint32_t addr) const {
  const Impl::Window* w = impl_->windowAt(addr);
  return w ? w->dev : nullptr;
}

void Machine::setRemap(bool ramAtZero) { impl_->setRemap(ramAtZero); }
bool Machine::remapped() const { return impl_->remap; }
void Machine::setFlashWaitStates(unsigned fws) { impl_->setFlashWait(fws); }
unsigned Machine::flashWaitStates() const { return impl_->flashWait; }

// ---- debugger memory access ----

uint8_t Machine::read8(uint32_t addr) const {
  const Impl& s = *impl_;
  if (const uint8_t* p = s.host(addr, 1)) return *p;
  return static_cast<uint8_t>(read32(addr & ~3u) >> (8 * (addr & 3u)));
}

uint16_t Machine::read16(uint32_t addr) const {
  return static_cast<uint16_t>(read8(addr) | (read8(addr + 1) << 8));
}

uint32_t Machine::read32(uint32_t addr) const {
  const Impl& s = *impl_;
  if (const uint8_t* p = s.host(addr, 4)) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (addr >= kPeriphBase) {
    const uint32_t w = addr & ~3u;
    const Impl::Window* win = s.windowAt(w);
    if (!win || !win->dev->regName(w - win->base)) return 0;
    return win->dev->peek(w - win->base);
  }
  if (addr & 3u) {  // straddling a boundary
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= static_cast<uint32_t>(read8(addr + i)) << (8 * i);
    return v;
  }
  return 0;
}

void Machine::write32(uint32_t addr, uint32_t value) {
  Impl& s = *impl_;
  if (addr >= kPeriphBase) {
    const uint32_t w = addr & ~3u;
    const Impl::Window* win = s.windowAt(w);
    if (win && win->dev->regName(w - win->base)) win->dev->write(w - win->base, value);
    return;
  }
  writeBytes(addr, &value, 4);
}

void Machine::write8(uint32_t addr, uint8_t value) {
  if (addr >= kPeriphBase) {
    write32(addr & ~3u, static_cast<uint32_t>(value) << (8 * (addr & 3u)));
    return;
  }
  writeBytes(addr, &value, 1);
}

bool Machine::readBytes(uint32_t addr, void* out, std::size_t n) const {
  const Impl& s = *impl_;
  if (const uint8_t* p = s.host(addr, n)) {
    std::memcpy(out, p, n);
    return true;
  }
  auto* o = static_cast<uint8_t*>(out);
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    if (!s.host(a, 1) && !(a >= kPeriphBase && s.windowAt(a))) ok = false;
    o[i] = read8(a);
  }
  return ok;
}

bool Machine::writeBytes(uint32_t addr, const void* data, std::size_t n) {
  Impl& s = *impl_;
  const auto* d = static_cast<const uint8_t*>(data);
  bool ok = true;
  if (uint8_t* p = s.host(addr, n)) {
    std::memcpy(p, d, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      uint8_t* q = s.host(addr + static_cast<uint32_t>(i), 1);
      if (q) *q = d[i];
      else ok = false;
    }
  }
  s.invalidateCode();
  return ok;
}

bool Machine::loadElf(const ElfImage& elf) {
  Impl& s = *impl_;
  for (const auto& seg : elf.segments()) {
    const uint32_t a = seg.paddr;
    const bool inFlash = a >= kFlashBase && seg.memSize <= kFlashSize && a - kFlashBase <= kFlashSize - seg.memSize;
    const bool inRam = a >= kRamBase && seg.memSize <= kRamSize && a - kRamBase <= kRamSize - seg.memSize;
    if (!inFlash && !inRam) {
      if (s.reports)
        *s.reports << "zorsim: " << elf.path() << ": segment at " << hex32(a) << " ("
                   << seg.memSize << " bytes) is outside flash and RAM\n";
      return false;
    }
  }
  for (const auto& seg : elf.segments()) {
    uint8_t* p = s.host(seg.paddr, seg.memSize);
    if (!seg.data.empty()) std::memcpy(p, seg.data.data(), seg.data.size());  // none: no pointer
    // Bytes past the file contents are zero-filled in RAM; in flash they stay erased.
    if (seg.paddr >= kRamBase) std::memset(p + seg.data.size(), 0, seg.memSize - seg.data.size());
  }
  s.invalidateCode();
  return true;
}

}  // namespace zs
