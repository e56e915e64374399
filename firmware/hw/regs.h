// Register addresses of the microcontroller's on-chip peripherals, by their datasheet names.
#pragma once
#include <stdint.h>

// Advanced Interrupt Controller
#define AIC_BASE        0xFFFFF000u
// One 32-bit word per source, so the vector block starts right behind this one: n = 31 gives
// 0xFFFFF07C, and n = 32 would already land on AIC_SVR(0). Nothing checks n.
#define AIC_SMR(n)      (AIC_BASE + 0x000u + 4u * (n))
#define AIC_SVR(n)      (AIC_BASE + 0x080u + 4u * (n))
#define AIC_IVR         (AIC_BASE + 0x100u)
#define AIC_FVR         (AIC_BASE + 0x104u)
#define AIC_ISR         (AIC_BASE + 0x108u)
#define AIC_IPR         (AIC_BASE + 0x10Cu)
#define AIC_IMR         (AIC_BASE + 0x110u)
#define AIC_IECR        (AIC_BASE + 0x120u)
#define AIC_IDCR        (AIC_BASE + 0x124u)
#define AIC_ICCR        (AIC_BASE + 0x128u)
// Writing a one bit makes that source pending and zero bits change nothing, so no
// read-modify-write is needed. dsrPost raises its source this way, which works because that source
// is edge-triggered.
#define AIC_ISCR        (AIC_BASE + 0x12Cu)
// The write itself ends the interrupt, whatever the value. Until it happens the controller holds
// back sources of the same or lower priority, so _dsr_isr writes it only once its queue is empty.
#define AIC_EOICR       (AIC_BASE + 0x130u)
#define AIC_SPU         (AIC_BASE + 0x134u)
#define AIC_SMR_SRCTYPE_SHIFT 5u

// Parallel I/O controller A
#define PIOA_BASE       0xFFFFF400u
#define PIO_PER         (PIOA_BASE + 0x00u)
#define PIO_PDR         (PIOA_BASE + 0x04u)
#define PIO_PSR         (PIOA_BASE + 0x08u)
#define PIO_OER         (PIOA_BASE + 0x10u)
#define PIO_ODR         (PIOA_BASE + 0x14u)
#define PIO_OSR         (PIOA_BASE + 0x18u)
#define PIO_IFER        (PIOA_BASE + 0x20u)
#define PIO_IFDR        (PIOA_BASE + 0x24u)
#define PIO_SODR        (PIOA_BASE + 0x30u)
// _lcdSetTransmitMode reaches PIO_SODR by subtracting 4 from this address, so the two must stay
// adjacent, as its static_assert checks.
#define PIO_CODR        (PIOA_BASE + 0x34u)
#define PIO_ODSR        (PIOA_BASE + 0x38u)
#define PIO_PDSR        (PIOA_BASE + 0x3Cu)
#define PIO_IER         (PIOA_BASE + 0x40u)
#define PIO_IDR         (PIOA_BASE + 0x44u)
#define PIO_IMR         (PIOA_BASE + 0x48u)
#define PIO_ISR         (PIOA_BASE + 0x4Cu)
#define PIO_MDER        (PIOA_BASE + 0x50u)
#define PIO_MDDR        (PIOA_BASE + 0x54u)
#define PIO_PUDR        (PIOA_BASE + 0x60u)
#define PIO_PUER        (PIOA_BASE + 0x64u)
#define PIO_ASR         (PIOA_BASE + 0x70u)
#define PIO_BSR         (PIOA_BASE + 0x74u)

// Power management controller and clock generator
#define PMC_BASE        0xFFFFFC00u
#define PMC_SCER        (PMC_BASE + 0x00u)
// Bit n enables the clock of peripheral n: PIOA (2) and SPI (5) together make 0x24.
#define PMC_PCER        (PMC_BASE + 0x10u)
#define PMC_PCDR        (PMC_BASE + 0x14u)
#define PMC_PCSR        (PMC_BASE + 0x18u)
#define CKGR_MOR        (PMC_BASE + 0x20u)
#define CKGR_MCFR       (PMC_BASE + 0x24u)
// The multiplier field holds one less than the factor: 72 in clocksInit multiplies by 73.
#define CKGR_PLLR       (PMC_BASE + 0x2Cu)
#define PMC_MCKR        (PMC_BASE + 0x30u)
#define PMC_SR          (PMC_BASE + 0x68u)
#define PMC_SR_MOSCS    (1u << 0)
#define PMC_SR_LOCK     (1u << 2)
#define PMC_SR_MCKRDY   (1u << 3)

// Reset controller, periodic interval timer, watchdog
#define RSTC_RCR        0xFFFFFD00u
#define RSTC_SR         0xFFFFFD04u
#define RSTC_MR         0xFFFFFD08u
// Must be ORed into every RSTC_RCR write, which is otherwise ignored; with both reset bits below
// the word is 0xA5000005.
#define RSTC_KEY        (0xA5u << 24)
#define RSTC_PROCRST    (1u << 0)
#define RSTC_PERRST     (1u << 2)
#define PIT_MR          0xFFFFFD30u
#define PIT_SR          0xFFFFFD34u
#define PIT_PIVR        0xFFFFFD38u
#define PIT_PIIR        0xFFFFFD3Cu
#define PIT_MR_PITEN    (1u << 24)
#define PIT_MR_PITIEN   (1u << 25)
#define PIT_SR_PITS     (1u << 0)
// The interval count sits above the 20-bit running counter, so a single read yields both
// consistently. Reading PIT_PIVR also clears the count and PITS, while PIT_PIIR leaves them alone.
#define PIT_PIVR_PICNT_SHIFT 20u
#define WDT_CR          0xFFFFFD40u
#define WDT_MR          0xFFFFFD44u

// Memory controller
#define MC_BASE         0xFFFFFF00u
#define MC_RCR          (MC_BASE + 0x00u)
#define MC_FMR          (MC_BASE + 0x60u)
// Toggles the memory remap rather than setting it, so a second write undoes the first.
#define MC_RCR_RCB      (1u << 0)

// Serial peripheral interface and its PDC channel
#define SPI_BASE        0xFFFE0000u
#define SPI_CR          (SPI_BASE + 0x00u)
#define SPI_MR          (SPI_BASE + 0x04u)
#define SPI_RDR         (SPI_BASE + 0x08u)
#define SPI_TDR         (SPI_BASE + 0x0Cu)
#define SPI_SR          (SPI_BASE + 0x10u)
#define SPI_IER         (SPI_BASE + 0x14u)
#define SPI_IDR         (SPI_BASE + 0x18u)
#define SPI_IMR         (SPI_BASE + 0x1Cu)
#define SPI_CSR0        (SPI_BASE + 0x30u)
#define SPI_TPR         (SPI_BASE + 0x108u)
// With the channel enabled, a non-zero count starts the transfer, so SPI_TPR has to be written
// first.
#define SPI_TCR         (SPI_BASE + 0x10Cu)
#define SPI_TNPR        (SPI_BASE + 0x118u)
#define SPI_TNCR        (SPI_BASE + 0x11Cu)
#define SPI_PTCR        (SPI_BASE + 0x120u)
#define SPI_PTSR        (SPI_BASE + 0x124u)
#define SPI_SR_TDRE     (1u << 1)
#define SPI_SR_ENDTX    (1u << 5)
// Set only when the shift register is empty as well; SPI_SR_TDRE alone can be set while a byte is
// still going out.
#define SPI_SR_TXEMPTY  (1u << 9)

// Two-wire interface (I2C master)
#define TWI_BASE        0xFFFB8000u
#define TWI_CR          (TWI_BASE + 0x00u)
#define TWI_MMR         (TWI_BASE + 0x04u)
#define TWI_IADR        (TWI_BASE + 0x0Cu)
#define TWI_CWGR        (TWI_BASE + 0x10u)
#define TWI_SR          (TWI_BASE + 0x20u)
#define TWI_IER         (TWI_BASE + 0x24u)
#define TWI_IDR         (TWI_BASE + 0x28u)
#define TWI_IMR         (TWI_BASE + 0x2Cu)
#define TWI_RHR         (TWI_BASE + 0x30u)
#define TWI_THR         (TWI_BASE + 0x34u)
#define TWI_CR_START    (1u << 0)
#define TWI_CR_STOP     (1u << 1)
#define TWI_CR_MSEN     (1u << 2)
#define TWI_CR_MSDIS    (1u << 3)
#define TWI_CR_SWRST    (1u << 7)
#define TWI_MMR_MREAD   (1u << 12)
// The device address goes in unshifted, with the direction in TWI_MMR_MREAD: reading from address
// 1 gives 0x00011000.
#define TWI_MMR_DADR_SHIFT 16u
#define TWI_SR_TXCOMP   (1u << 0)
#define TWI_SR_RXRDY    (1u << 1)
#define TWI_SR_TXRDY    (1u << 2)
#define TWI_SR_OVRE     (1u << 6)
#define TWI_SR_UNRE     (1u << 7)
#define TWI_SR_NACK     (1u << 8)

// Synchronous serial controller and its PDC channel
#define SSC_BASE        0xFFFD4000u
#define SSC_CR          (SSC_BASE + 0x00u)
#define SSC_CMR         (SSC_BASE + 0x04u)
#define SSC_TCMR        (SSC_BASE + 0x18u)
#define SSC_TFMR        (SSC_BASE + 0x1Cu)
#define SSC_THR         (SSC_BASE + 0x24u)
#define SSC_SR          (SSC_BASE + 0x40u)
#define SSC_IER         (SSC_BASE + 0x44u)
#define SSC_IDR         (SSC_BASE + 0x48u)
#define SSC_IMR         (SSC_BASE + 0x4Cu)
#define SSC_TPR         (SSC_BASE + 0x108u)
#define SSC_TCR         (SSC_BASE + 0x10Cu)
#define SSC_TNPR        (SSC_BASE + 0x118u)
#define SSC_TNCR        (SSC_BASE + 0x11Cu)
#define SSC_PTCR        (SSC_BASE + 0x120u)
#define SSC_PTSR        (SSC_BASE + 0x124u)
#define SSC_CR_TXEN     (1u << 8)
#define SSC_CR_TXDIS    (1u << 9)
#define SSC_CR_SWRST    (1u << 15)
#define SSC_SR_TXRDY    (1u << 0)
#define SSC_SR_TXEMPTY  (1u << 1)
#define SSC_SR_ENDTX    (1u << 2)
// Needs both the current and the next count at zero, whereas SSC_SR_ENDTX looks at the current one
// only.
#define SSC_SR_TXBUFE   (1u << 3)
#define PDC_PTCR_TXTEN  (1u << 8)
#define PDC_PTCR_TXTDIS (1u << 9)

// Peripheral identifiers (AIC source numbers, PMC clock bits)
#define ID_SYSC         1u
#define ID_PIOA         2u
#define ID_SPI          5u
#define ID_SSC          8u
#define ID_TWI          9u
// The shift in 1u << ID_IRQ1 reaches the top bit, so the operand must stay unsigned.
#define ID_IRQ1         31u
