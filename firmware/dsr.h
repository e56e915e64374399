// Deferred service routines: short routines run at the lowest interrupt priority, in posting
// order, with interrupts unmasked so that every other source can cut in. AIC source 31 (IRQ1,
// routed to no pin) serves as the software interrupt that drains the queue.
#pragma once
#include <stdint.h>

// The links and in_use are shared between the foreground (dsrPost) and the handler: volatile.
typedef struct dsr_st {
  void (*function)(void);          // the work to run
  struct dsr_st* volatile next;    // links while queued; stale once taken off the queue
  struct dsr_st* volatile prev;
  volatile uint32_t in_use;        // non-zero from the post until the handler takes it off
} dsr_t;

extern "C" {
// Queue sentinels: empty when _dsrFirst.next == &_dsrLast.
extern dsr_t _dsrFirst;
extern dsr_t _dsrLast;

// Empties the queue and installs _dsr_isr on source 31. Interrupts masked.
void dsrInit(void);
// Queues dsr behind the records already waiting, unless it is already queued, and raises
// source 31. A record is set up with `function` and zeros elsewhere, and is posted from one
// context only: its in_use test and mark come before the masked section, so posting the same
// record from the foreground and from a handler is not supported.
void dsrPost(dsr_t* dsr);
// Handler of AIC source 31: runs the queued routines until the queue is empty.
void _dsr_isr(void);
}
