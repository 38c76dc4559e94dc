/* Test build: the kernel's basic types, for user space. */
#ifndef AXIFIX_FAKE_LINUX_TYPES_H
#define AXIFIX_FAKE_LINUX_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint32_t u32;
typedef uint64_t u64;
typedef u64 phys_addr_t;
typedef unsigned int gfp_t;

#define __iomem
#define __force

#endif
