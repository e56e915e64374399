#include "sound.h"
#include "aic.h"
#include "hw/io.h"
#include "hw/regs.h"

// MCK as clocksInit sets it.
#define SOUND_MCK_HZ 48054857u
#define SOUND_BITS_PER_BUFFER (SOUND_PATTERN_WORDS * 32u)
#define SOUND_CMR_DIV_MAX 4095u
#define SSC_TCMR_CKO_CONTINUOUS 0x00000004u
// DATLEN 31, DATDEF 1 (line high while idle), MSBF, DATNB 7.
#define SSC_TFMR_SOUND 0x000007BFu
#define SOUND_PIN_TD (1u << 17)  // PA17, the SSC's TD on peripheral A

extern "C" {
// Each byte is n ones then 8 - n zeros: a pulse whose width is the wave's level.
const uint32_t _sound_pattern[SOUND_PATTERN_WORDS] = {
    0xF0F0F0F0u, 0xF0F0F0F0u, 0xFCFCFCFCu, 0xFCFCFCFCu, 0xFFFFFFFFu, 0xFFFFFFFFu,
    0xFCFCFCFCu, 0xFCFCFCFCu, 0xF0F0F0F0u, 0xF0F0F0F0u, 0xC0C0C0C0u, 0xC0C08080u,
    0x00000000u, 0x00000000u, 0x8080C0C0u, 0xC0C0C0C0u,
};
volatile uint32_t _sound_cycles;
}

// The PDC's transfer address of the table (the host build records the low 32 bits).
static inline uint32_t _soundPatternAddress(void) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_sound_pattern));
}

void soundInit(void) {
  const RegBlock<SSC_BASE> ssc;
  regWrite(PMC_PCER, 1u << ID_SSC);
  ssc.write(SSC_IDR, 0xFFFFFFFFu);
  ssc.write(SSC_CR, SSC_CR_SWRST);
  ssc.write(SSC_TCMR, SSC_TCMR_CKO_CONTINUOUS);
  ssc.write(SSC_TFMR, SSC_TFMR_SOUND);
  regWrite(PIO_PDR, SOUND_PIN_TD);
  ssc.write(SSC_CR, SSC_CR_TXEN);
  aicInstallIsr(ID_SSC, AIC_PRIO_HIGH, AIC_TRIG_EDGE, _sound_isr);
}

void soundPlayTone(uint32_t hz, uint32_t ms) {
  const RegBlock<SSC_BASE> ssc;
  interrupt_state_t intstate = interruptsSaveAndDisable();
  // Whatever plays stops being fed and interrupts no more; an end of buffer already latched
  // for it in the AIC is dropped, so it cannot use up a buffer of the new tone. The words
  // already in the SSC (two at most) still go out.
  ssc.write(SSC_IDR, SSC_SR_ENDTX);
  ssc.write(SSC_PTCR, PDC_PTCR_TXTDIS);
  regWrite(AIC_ICCR, 1u << ID_SSC);
  if (hz == 0 || ms == 0) {
    _sound_cycles = SOUND_CYCLES_DONE;
    interruptsRestore(intstate);
    return;
  }
  // Bit rate MCK / (2 x DIV), tone = bit rate / 512: DIV = MCK / (1024 x hz), rounded.
  uint32_t div = SOUND_CMR_DIV_MAX;
  if (hz < SOUND_MCK_HZ / 1024u) {
    div = (SOUND_MCK_HZ + 512u * hz) / (1024u * hz);
  } else {
    div = 1;
  }
  if (div > SOUND_CMR_DIV_MAX) {
    div = SOUND_CMR_DIV_MAX;
  }
  const uint32_t bitrate = SOUND_MCK_HZ / (2u * div);
  // Whole periods (buffers) in `ms`, rounded, at least one, at most 0xFFFFFFFF:
  // (ms x bitrate + 256000) / 512000. The sum needs up to 57 bits: a shift divides it by 512,
  // leaving 48, and 32-bit steps divide those by 1000 in 16-bit digits, each step taking the
  // remainder of the one before (no 64-bit division routine). Top digits of 1000 or more give a
  // quotient beyond 32 bits.
  static_assert(SOUND_BITS_PER_BUFFER == 512u, "the shift divides by one buffer's bits");
  const uint64_t scaled = (cpuMulWide(ms, bitrate) + SOUND_BITS_PER_BUFFER * 500u) >> 9;
  const uint32_t top = (uint32_t)(scaled >> 32);
  const uint32_t low = (uint32_t)scaled;
  uint32_t buffers = 0xFFFFFFFFu;
  if (top < 1000u) {
    const cpu_divmod_t mid = cpuDivMod((top << 16) | (low >> 16), 1000u);
    const uint32_t last = (mid.rem << 16) | (low & 0xFFFFu);
    buffers = (mid.quot << 16) | (last / 1000u);
  }
  if (buffers == 0) {
    buffers = 1;
  }
  ssc.write(SSC_CMR, div);
  ssc.write(SSC_TPR, _soundPatternAddress());
  ssc.write(SSC_TCR, SOUND_PATTERN_WORDS);
  // The second buffer is queued at once, so the handler has a whole buffer's time to queue
  // the third, however late it gets in.
  if (buffers >= 2) {
    ssc.write(SSC_TNPR, _soundPatternAddress());
    ssc.write(SSC_TNCR, SOUND_PATTERN_WORDS);
    _sound_cycles = buffers - 2u;
  } else {
    _sound_cycles = 0;
  }
  ssc.write(SSC_PTCR, PDC_PTCR_TXTEN);
  ssc.write(SSC_IER, SSC_SR_ENDTX);
  interruptsRestore(intstate);
}

ZOR_ISR void _sound_isr(void) {
  // One aligned word, changed only here and by the starter (masked). A count already used up
  // stays used up: an extra end of buffer must not wrap it into billions of buffers.
  const uint32_t left = _sound_cycles;
  if (left != 0 && left != SOUND_CYCLES_DONE) {
    _sound_cycles = left - 1u;
    regWrite(SSC_TNPR, _soundPatternAddress());
    regWrite(SSC_TNCR, SOUND_PATTERN_WORDS);
  } else {
    _sound_cycles = SOUND_CYCLES_DONE;
    regWrite(SSC_IDR, SSC_SR_ENDTX);
  }
  regWrite(AIC_EOICR, 0);
}
