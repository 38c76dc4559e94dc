/*
 * Test build: a module is a plain object here; init_module() and cleanup_module() are what the loader
 * would call, and the tests call them.
 */
#ifndef AXIFIX_FAKE_LINUX_MODULE_H
#define AXIFIX_FAKE_LINUX_MODULE_H

#include <linux/init.h>
#include <linux/types.h>

struct module {
	const char *name;
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

#define MODULE_INFO(tag, info) _Static_assert(sizeof(info) > 1, #tag " needs a value")
#define MODULE_LICENSE(license) MODULE_INFO(license, license)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)

#define module_init(fn) int init_module(void) { return fn(); }
#define module_exit(fn) void cleanup_module(void) { fn(); }
int init_module(void);
void cleanup_module(void);

#endif
