/* SPDX-License-Identifier: GPL-2.0 */
/*
 * DISP_AXI0_ORDER: the display AXI order register of the system-on-chip, which must hold 0x116.
 *
 * The hook logic (disp.c) runs on a thin access layer (disp_io.c): map the register window, 32-bit
 * ordered read and write, unmap, and the kernel log. Nothing here includes a kernel header, so the logic
 * builds unchanged in the kernel and in the user-space tests.
 */
#ifndef AXIFIX_DISP_H
#define AXIFIX_DISP_H

#define DISP_WINDOW_PHYS	0x100060000ULL	/* register window: physical address */
#define DISP_WINDOW_SIZE	0x100UL		/* and size */
#define DISP_AXI0_ORDER		0x20UL		/* offset of the register in the window */
#define DISP_AXI0_ORDER_VAL	0x116U		/* the value it must hold */
#define DISP_AXI0_ORDER_TRIES	3		/* writes before giving up */

/* A mapping of the register window; only the access layer looks inside. */
struct axifix_window;

/* Maps the window as device memory; NULL when it cannot be mapped. */
struct axifix_window *axifix_map(unsigned long long phys, unsigned long size);
/* A 32-bit device read, then a read barrier. */
unsigned int axifix_read32(struct axifix_window *win, unsigned long offset);
/* A write barrier, then a 32-bit device write. */
void axifix_write32(struct axifix_window *win, unsigned long offset, unsigned int value);
void axifix_unmap(struct axifix_window *win);
/* One kernel log call at the default level: fmt carries no level prefix. */
void axifix_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Makes DISP_AXI0_ORDER hold 0x116, at most three writes, reporting the outcome in the kernel log. */
void axifix_set_axi_order(void);

/* The load hook: the live-patch core calls it each time it patches velqor_core_kmod. */
void disp_init(void);

#endif
