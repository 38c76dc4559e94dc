/* Test build: the parts of the kernel's catch-all header the module uses. */
#ifndef AXIFIX_FAKE_LINUX_KERNEL_H
#define AXIFIX_FAKE_LINUX_KERNEL_H

#include <stdarg.h>
#include <linux/compiler.h>
#include <linux/printk.h>
#include <linux/types.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#endif
