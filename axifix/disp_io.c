// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel side of the hook: register access through the ordered MMIO accessors, the kernel log, and
 * the hook itself.
 */
#include <linux/io.h>
#include <linux/kernel.h>

#include "disp.h"

struct axifix_window *axifix_map(unsigned long long phys, unsigned long size)
{
	/*
	 * ioremap() maps device memory: on arm64 Device-nGnRE (non-gathering, non-reordering, early write
	 * acknowledgement), not-global when the kernel uses not-global mappings.
	 */
	return (__force struct axifix_window *)ioremap(phys, size);
}

static void __iomem *axifix_reg(struct axifix_window *win, unsigned long offset)
{
	return (__force u8 __iomem *)win + offset;
}

unsigned int axifix_read32(struct axifix_window *win, unsigned long offset)
{
	return readl(axifix_reg(win, offset));
}

void axifix_write32(struct axifix_window *win, unsigned long offset, unsigned int value)
{
	writel(value, axifix_reg(win, offset));
}

void axifix_unmap(struct axifix_window *win)
{
	iounmap((__force void __iomem *)win);
}

void axifix_log(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void disp_init(void)
{
	axifix_set_axi_order();
}
