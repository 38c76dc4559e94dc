/* Test build: the kernel's compiler annotations. */
#ifndef AXIFIX_FAKE_LINUX_COMPILER_H
#define AXIFIX_FAKE_LINUX_COMPILER_H

#include <linux/types.h>

#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __noreturn __attribute__((noreturn))

#endif
