// Target backend of the register seam: plain volatile word accesses and CPSR instructions.
#pragma once
#include <stdint.h>

static inline uint32_t regRead(uint32_t addr) { return *(volatile uint32_t*)addr; }
static inline void regWrite(uint32_t addr, uint32_t value) { *(volatile uint32_t*)addr = value; }

// MRS/MSR exist in ARM state only: these are for ZOR_ARM code (aic.cpp's masking routines).
// A peripheral's base address, hidden from the optimiser: accesses through it become small
// offsets from one register, not a full address from a literal each.
static inline uint32_t regBase(uint32_t base) {
  __asm__("" : "+l"(base));
  return base;
}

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

// In arith.S. The 64-bit product of a and b in one UMULL (Thumb has only the 32-bit multiply).
extern "C" uint64_t cpuMulWide(uint32_t a, uint32_t b);
// Quotient and remainder of n / d (d not 0) from one division: the division routine returns
// both, the quotient in the low word and the remainder in the high word.
extern "C" uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d);
struct cpu_divmod_t {
  uint32_t quot;
  uint32_t rem;
};
static inline cpu_divmod_t cpuDivMod(uint32_t n, uint32_t d) {
  const uint64_t both = __aeabi_uidivmod(n, d);
  return cpu_divmod_t{(uint32_t)both, (uint32_t)(both >> 32)};
}

// Code is Thumb unless marked: ZOR_ARM for code on an interrupt path (faster, and entered or
// timed as ARM code), ZOR_ISR for handlers, which the IRQ vector enters in ARM state.
#define ZOR_ARM __attribute__((target("arm")))
// Entry/exit from the IRQ vector: save what is used, lr -= 4, return with SPSR -> CPSR.
#define ZOR_ISR __attribute__((interrupt("IRQ"), target("arm")))

// The flash is ordinary memory at its own addresses.
static inline const uint8_t* flashPtr(uint32_t addr) { return (const uint8_t*)addr; }
#define ZOR_FLASH_REF(T) T*

#define ZOR_UTIL_BEGIN extern "C" {
#define ZOR_UTIL_END }
