/*
 * Programs interrupt sources into the AIC and masks IRQ and FIQ through CPSR, each save returning
 * the earlier state for interruptsRestore.
 */
#include "aic.h"
#include "hw/regs.h"

void aicInit(void) { regWrite(AIC_SPU, (uint32_t)(uintptr_t)&spurious_isr); }

void aicInstallIsr(uint32_t vector, aic_priority_t prio, aic_trigger_mode_t trig_mode,
                   aic_isr_t isr) {
  const uint32_t mask = 1u << vector;
  // Off first, on last, so the source cannot interrupt with only half its new settings.
  regWrite(AIC_IDCR, mask);
  regWrite(AIC_ICCR, mask);
  regWrite(AIC_SMR(vector), (uint32_t)prio | ((uint32_t)trig_mode << AIC_SMR_SRCTYPE_SHIFT));
  regWrite(AIC_SVR(vector), (uint32_t)(uintptr_t)isr);
  regWrite(AIC_IECR, mask);
}

ZOR_ISR void spurious_isr(void) { regWrite(AIC_EOICR, 0); }

ZOR_ARM interrupt_state_t interruptsSaveAndDisable(void) { return interruptsSaveAndDisableArm(); }

ZOR_ARM interrupt_state_t interruptsSaveAndEnable(void) {
  uint32_t cpsr = cpsrRead();
  // A set bit masks, so clearing unmasks: 0xD3 becomes 0x13, and 0xD3 is returned.
  cpsrWrite(cpsr & ~CPSR_MASK_IF);
  return cpsr;
}

ZOR_ARM void interruptsRestore(interrupt_state_t state) { interruptsRestoreArm(state); }

ZOR_ARM void interruptsEnable(void) { cpsrWrite(cpsrRead() & ~CPSR_MASK_IF); }
