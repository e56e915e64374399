// Target backend of the register seam: plain volatile word accesses and CPSR instructions.
#pragma once
#include <stdint.h>

static inline uint32_t regRead(uint32_t addr) { return *(volatile uint32_t*)addr; }
static inline void regWrite(uint32_t addr, uint32_t value) { *(volatile uint32_t*)addr = value; }

static inline uint32_t cpsrRead(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, cpsr" : "=r"(v) : : "memory");
  return v;
}
static inline void cpsrWrite(uint32_t v) {
  __asm__ volatile("msr cpsr_fc, %0" : : "r"(v) : "memory", "cc");
}

// Entry/exit from the IRQ vector: save what is used, lr -= 4, return with SPSR -> CPSR.
#define ZOR_ISR __attribute__((interrupt("IRQ")))
