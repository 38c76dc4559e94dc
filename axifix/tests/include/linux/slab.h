/* Test build: the kernel allocator, backed by the counting allocator of tests/fake_kernel.c. */
#ifndef AXIFIX_FAKE_LINUX_SLAB_H
#define AXIFIX_FAKE_LINUX_SLAB_H

#include <linux/types.h>

#define GFP_KERNEL 0x0cc0u

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void *p);

#endif
