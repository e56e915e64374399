// The register-access seam. Modules reach hardware and the processor state only through these
// calls. The backend header (hw_backend.h) is picked by the include path: volatile word accesses
// and CPSR instructions on the target (hw/target), a recording fake bus and a fake CPSR in the
// host unit tests (tests/unit/fake).
#pragma once
#include <stdint.h>
#include "hw_backend.h"

// Every backend provides:
//   regRead(addr) / regWrite(addr, value)  exactly one 32-bit access to a peripheral register.
//   regBase(base)                          a peripheral's base address as a value the compiler
//                                          keeps in a register (see RegBlock below).
//   cpsrRead() / cpsrWrite(value)          CPSR, written to its flags and control fields.
//   cpuBusyLoopBody()                      the body of the calibrated delay loop: one no-operation
//                                          that the optimiser keeps (a counter on the host).
//   cpuCallUnmasked(fn)                    from an IRQ handler: call fn with IRQ and FIQ unmasked
//                                          so that other handlers can cut in, and come back with
//                                          the mask, SPSR and the handler's return path intact.
//   ZOR_ISR                                marks a handler entered straight from the IRQ vector.
//   ZOR_ARM                                marks code kept in ARM state on the target (the rest
//                                          is Thumb): what runs on interrupt paths.
//   ZOR_UTIL_BEGIN / ZOR_UTIL_END          bracket the memory and string routines: plain C names
//                                          on the target, a namespace of their own on the host.
//   flashPtr(addr)                         where the flash byte at `addr` (0x00100000-0x0013FFFF)
//                                          can be read: the address itself on the target, the
//                                          same offset in a 256-byte-aligned image on the host.
//                                          Only the file reader reads the flash, and only
//                                          through this; it never passes an address outside.
//   ZOR_FLASH_REF(T)                       a 32-bit flash address stored in flash that names a T:
//                                          T* on the target, uint32_t on the host.

// One peripheral's registers through its base address held in a register: each access is an
// offset from it rather than a full address of its own (smaller code). `reg` is the register's
// full address, as in regs.h.
template <uint32_t Base>
struct RegBlock {
  RegBlock() : at(regBase(Base)) {}
  uint32_t read(uint32_t reg) const { return regRead(at + (reg - Base)); }
  void write(uint32_t reg, uint32_t value) const { regWrite(at + (reg - Base), value); }
  uint32_t at;
};
