// Code probes: a callback on one instruction, run as the engine reaches it, that leaves the run
// alone (unlike a breakpoint, it neither stops the engine nor turns off loop skipping or running
// events ahead). Each is a code hook on its own address.
#include <stdexcept>

#include "core/machine_impl.h"

namespace zs {

namespace {

void onProbe(uc_engine*, uint64_t, uint32_t, void* ud) {
  Machine::Impl::Probe& p = *static_cast<Machine::Impl::Probe*>(ud);
  p.owner->forgetRegs();  // the block ran up to here since the last callback
  p.fn();
}

}  // namespace

int Machine::addProbe(uint32_t pc, std::function<void()> fn) {
  Impl& s = *impl_;
  pc &= ~1u;
  const int id = s.nextProbe++;
  Impl::Probe& p = s.probes[id];
  p.owner = &s;
  p.pc = pc;
  p.fn = std::move(fn);
  if (uc_hook_add(s.uc, &p.hook, UC_HOOK_CODE, reinterpret_cast<void*>(&onProbe), &p, pc, pc) !=
      UC_ERR_OK) {
    s.probes.erase(id);
    throw std::runtime_error("cannot set a probe");
  }
  uc_ctl_remove_cache(s.uc, pc, pc + 4);  // translated code carries its hooks
  return id;
}

void Machine::removeProbe(int id) {
  Impl& s = *impl_;
  auto it = s.probes.find(id);
  if (it == s.probes.end()) return;
  uc_hook_del(s.uc, it->second.hook);
  uc_ctl_remove_cache(s.uc, it->second.pc, it->second.pc + 4);
  s.probes.erase(it);
}

}  // namespace zs
