/*
 * Test build: the device kernel's live-patch interface as the module uses it. A patch names its module
 * and an array of objects; each object names the module it patches (NULL: vmlinux), its functions and
 * its load and unload hooks. Every array ends with an all-zero entry. Registering does not enable.
 */
#ifndef AXIFIX_FAKE_LINUX_LIVEPATCH_H
#define AXIFIX_FAKE_LINUX_LIVEPATCH_H

#include <linux/module.h>

struct klp_func {
	const char *old_name;
	void *new_func;
	unsigned long old_sympos;
};

struct klp_hook {
	void (*hook)(void);
};

struct klp_object {
	const char *name;
	struct klp_func *funcs;
	struct klp_hook *hooks_load;
	struct klp_hook *hooks_unload;
};

struct klp_patch {
	struct module *mod;
	struct klp_object *objs;
};

int klp_register_patch(struct klp_patch *patch);
int klp_unregister_patch(struct klp_patch *patch);
int klp_enable_patch(struct klp_patch *patch);

#endif
