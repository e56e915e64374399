// The register-access seam. Modules reach hardware and the processor state only through these
// calls. The backend header (hw_backend.h) is picked by the include path: volatile word accesses
// and CPSR instructions on the target (hw/target), a recording fake bus and a fake CPSR in the
// host unit tests (tests/unit/fake).
#pragma once
#include <stdint.h>
#include "hw_backend.h"

// Every backend provides:
//   regRead(addr) / regWrite(addr, value)  exactly one 32-bit access to a peripheral register.
//   cpsrRead() / cpsrWrite(value)          CPSR, written to its flags and control fields.
//   cpuBusyLoopBody()                      the body of the calibrated delay loop: one no-operation
//                                          that the optimiser keeps (a counter on the host).
//   cpuCallUnmasked(fn)                    from an IRQ handler: call fn with IRQ and FIQ unmasked
//                                          so that other handlers can cut in, and come back with
//                                          the mask, SPSR and the handler's return path intact.
//   ZOR_ISR                                marks a handler entered straight from the IRQ vector.
//   ZOR_UTIL_BEGIN / ZOR_UTIL_END          bracket the memory and string routines: plain C names
//                                          on the target, a namespace of their own on the host.
//   flashPtr(addr)                         where the flash byte at `addr` (0x00100000-0x0013FFFF)
//                                          can be read: the address itself on the target, the
//                                          same offset in a 256-byte-aligned image on the host.
//                                          Only the file reader reads the flash, and only
//                                          through this; it never passes an address outside.
//   ZOR_FLASH_REF(T)                       a 32-bit flash address stored in flash that names a T:
//                                          T* on the target, uint32_t on the host.
