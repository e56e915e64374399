#include "dsr.h"
#include "aic.h"
#include "hw/io.h"
#include "hw/regs.h"

// The links change only with IRQ masked, in dsrPost and in the handler between routine calls.
dsr_t _dsrFirst;
dsr_t _dsrLast;

void dsrInit(void) {
  _dsrFirst.next = &_dsrLast;
  _dsrLast.prev = &_dsrFirst;
  aicInstallIsr(ID_IRQ1, AIC_PRIO_LOWEST, AIC_TRIG_EDGE, _dsr_isr);
}

void dsrPost(dsr_t* dsr) {
  // A record already queued runs once. The test and mark come before the masked section: a
  // record is posted from one context only (here, the main loop).
  if (dsr->in_use != 0) {
    return;
  }
  dsr->in_use = 1;
  interrupt_state_t intstate = interruptsSaveAndDisable();
  dsr_t* before_last = _dsrLast.prev;
  dsr->next = &_dsrLast;
  dsr->prev = before_last;
  before_last->next = dsr;
  _dsrLast.prev = dsr;
  regWrite(AIC_ISCR, 1u << ID_IRQ1);
  interruptsRestore(intstate);
}

ZOR_ISR void _dsr_isr(void) {
  // IRQ is masked here, except inside cpuCallUnmasked.
  while (_dsrFirst.next != &_dsrLast) {
    dsr_t* dsr = _dsrFirst.next;
    dsr->next->prev = &_dsrFirst;
    _dsrFirst.next = dsr->next;
    dsr->in_use = 0;  // from here on a new post queues it again
    // SPSR, the mask and this handler's return path survive interrupts taken inside.
    cpuCallUnmasked(dsr->function);
  }
  regWrite(AIC_EOICR, 0);
}
