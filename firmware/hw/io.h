// The register-access seam. Modules reach hardware only through these calls.
// The backend header (hw_backend.h) is picked by the build: volatile word accesses on the
// target, a recording fake bus and a fake CPSR in the host unit tests.
#pragma once
#include <stdint.h>
#include "hw_backend.h"

// regRead(addr) / regWrite(addr, value): exactly one 32-bit access.
// cpsrRead() / cpsrWrite(value): CPSR, written to its flags and control fields.
// ZOR_ISR: marks an interrupt handler entered straight from the IRQ vector.
