// SPDX-License-Identifier: GPL-2.0
/*
 * The hook logic. It stays resident (no __init): the live-patch core runs it at every patching of the
 * driver, and takes no lock around it.
 */
#include "disp.h"

void axifix_set_axi_order(void)
{
	struct axifix_window *win;
	unsigned int val;
	int try;

	win = axifix_map(DISP_WINDOW_PHYS, DISP_WINDOW_SIZE);
	if (!win) {
		axifix_log("disp eth is null\r\n");
		return;
	}

	val = axifix_read32(win, DISP_AXI0_ORDER);
	if (val == DISP_AXI0_ORDER_VAL) {
		axifix_log("disp_init DISP_AXI0_ORDER no need change val 0x%x\r\n", val);
	} else {
		for (try = 1; try <= DISP_AXI0_ORDER_TRIES; try++) {
			axifix_write32(win, DISP_AXI0_ORDER, DISP_AXI0_ORDER_VAL);
			val = axifix_read32(win, DISP_AXI0_ORDER);
			if (val == DISP_AXI0_ORDER_VAL) {
				axifix_log("disp_init success set DISP_AXI0_ORDER val 0x%x\r\n", val);
				break;
			}
			axifix_log("Failed to set DISP_AXI0_ORDER to 0x116, tried %d times, val is 0x%x instead\r\n",
				   try, val);
		}
	}

	axifix_unmap(win);
}
