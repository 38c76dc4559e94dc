/*
 * Test build: the kernel log. Each call is captured whole by the fake (tests/fake_kernel.c); there is no
 * log level, exactly as the module uses it.
 */
#ifndef AXIFIX_FAKE_LINUX_PRINTK_H
#define AXIFIX_FAKE_LINUX_PRINTK_H

#include <stdarg.h>
#include <linux/compiler.h>

__printf(1, 0) int vprintk(const char *fmt, va_list args);
__printf(1, 2) int printk(const char *fmt, ...);

#endif
