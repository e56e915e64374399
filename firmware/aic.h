// Advanced Interrupt Controller: handler installation, and interrupt masking at the processor.
//
// Handler convention: every handler is entered straight from the IRQ vector (mark it ZOR_ISR),
// saves what it changes, never unmasks interrupts (the DSR handler alone does), writes 0 to
// AIC_EOICR as its last hardware access on every path, and returns with SPSR copied to CPSR.
#pragma once
#include <stdint.h>
#include "hw/io.h"

typedef uint32_t interrupt_state_t;  // a copy of CPSR; only bits 7 (I) and 6 (F) matter

typedef enum {
  AIC_PRIO_LOWEST = 0,
  AIC_PRIO_VERYLOW = 1,
  AIC_PRIO_LOW = 2,
  AIC_PRIO_MEDIUMLOW = 3,
  AIC_PRIO_MEDIUMHIGH = 4,
  AIC_PRIO_HIGH = 5,
  AIC_PRIO_VERYHIGH = 6,
  AIC_PRIO_HIGHEST = 7,
} aic_priority_t;

// Goes unchanged into SRCTYPE: internal sources high level / rising edge, external sources
// (0, 30, 31) low level / falling edge.
typedef enum {
  AIC_TRIG_LEVEL = 0,
  AIC_TRIG_EDGE = 1,
} aic_trigger_mode_t;

typedef void (*aic_isr_t)(void);

#define CPSR_MASK_IF 0xC0u  // I (bit 7) and F (bit 6)

extern "C" {
// Points AIC_SPU at spurious_isr; every other AIC register keeps its reset state.
void aicInit(void);
// Disables source `vector`, drops a pending edge, sets its mode and handler, enables it.
// Call with interrupts masked.
void aicInstallIsr(uint32_t vector, aic_priority_t prio, aic_trigger_mode_t trig_mode,
                   aic_isr_t isr);
// The AIC's spurious-interrupt handler: acknowledges and returns.
void spurious_isr(void);
}

// The masking operations work in privileged modes only. Restore touches the I and F bits alone,
// so saved states nest and flags or mode changes made inside a section survive. Out of line and
// in ARM state (MRS/MSR have no Thumb form), callable from either state.
extern "C" {
interrupt_state_t interruptsSaveAndDisable(void);
interrupt_state_t interruptsSaveAndEnable(void);
void interruptsRestore(interrupt_state_t state);
void interruptsEnable(void);
}

// The same two in place, for ZOR_ARM code on interrupt paths (no call). Thumb code must not use
// them: MRS and MSR would not assemble there.
static inline __attribute__((always_inline)) interrupt_state_t interruptsSaveAndDisableArm(void) {
  uint32_t cpsr = cpsrRead();
  cpsrWrite(cpsr | CPSR_MASK_IF);
  return cpsr;
}

static inline __attribute__((always_inline)) void interruptsRestoreArm(interrupt_state_t state) {
  uint32_t cpsr = cpsrRead();
  cpsrWrite((cpsr & ~CPSR_MASK_IF) | (state & CPSR_MASK_IF));
}
