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

static inline void cpuBusyLoopBody(void) { __asm__ volatile("nop"); }

// In call_unmasked.S: saves SPSR and the return address on the IRQ stack, runs fn in System
// mode with IRQ and FIQ unmasked (so an interrupt that cuts in cannot clobber fn's link
// register), then returns to IRQ mode with the mask and SPSR as they were.
extern "C" void cpuCallUnmasked(void (*fn)(void));

// Entry/exit from the IRQ vector: save what is used, lr -= 4, return with SPSR -> CPSR.
#define ZOR_ISR __attribute__((interrupt("IRQ")))

// The flash is ordinary memory at its own addresses.
static inline const uint8_t* flashPtr(uint32_t addr) { return (const uint8_t*)addr; }
#define ZOR_FLASH_REF(T) T*

#define ZOR_UTIL_BEGIN extern "C" {
#define ZOR_UTIL_END }
