/* Test build: the kernel's error numbers are the user-space ones (the libc headers include this name too). */
#include_next <linux/errno.h>
