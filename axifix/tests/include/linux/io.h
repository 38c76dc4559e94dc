/*
 * Test build: memory-mapped I/O over the fake register window of tests/fake_kernel.c. Only the ordered
 * 32-bit accessors exist: a relaxed or raw access does not compile.
 */
#ifndef AXIFIX_FAKE_LINUX_IO_H
#define AXIFIX_FAKE_LINUX_IO_H

#include <linux/types.h>

void __iomem *ioremap(phys_addr_t offset, size_t size);
void iounmap(volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
void writel(u32 value, volatile void __iomem *addr);

#endif
