// Sound: the speaker is fed by the SSC's transmit data line as a one-bit stream. One period of
// the tone is a table of 16 words (pulse widths 0-8 per byte give the wave's level); the SSC's
// PDC channel sends it, and the end-of-buffer handler queues it again for as many buffers as
// `_sound_cycles` says, then switches its own interrupt off.
//
// The tone's frequency is the SSC bit rate / 512 (one table per period); its pulses repeat at
// the bit rate / 8.
#pragma once
#include <stdint.h>

#define SOUND_PATTERN_WORDS 16u
// _sound_cycles once the handler has used the count up.
#define SOUND_CYCLES_DONE 0xFFFFFFFFu

extern "C" {
extern const uint32_t _sound_pattern[SOUND_PATTERN_WORDS];
// Further buffers the handler is still to queue; SOUND_CYCLES_DONE after a tone.
extern volatile uint32_t _sound_cycles;

// Sets the SSC transmitter up with no bit clock, no transfer and no interrupt source enabled,
// and installs _sound_isr. Once in start-up, interrupts masked, after tachoInit.
void soundInit(void);
// Plays a tone of about `hz` (11.5 Hz to 46.9 kHz; the bit clock's divider rounds it) for
// about `ms` milliseconds, rounded to whole periods (at least one). A tone asked for while one
// plays replaces it; hz or ms 0 stops what plays. Foreground, after soundInit.
void soundPlayTone(uint32_t hz, uint32_t ms);
// Handler of AIC source 8 (SSC): one end of a transmit buffer.
void _sound_isr(void);
}
