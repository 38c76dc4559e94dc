/* Test build: BUG() does not return; the fake jumps back into the test that expected it. */
#ifndef AXIFIX_FAKE_LINUX_BUG_H
#define AXIFIX_FAKE_LINUX_BUG_H

#include <linux/compiler.h>

__noreturn void fake_bug(const char *file, int line);
#define BUG() fake_bug(__FILE__, __LINE__)

#endif
