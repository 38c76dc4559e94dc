/*
 * Test build: the mainline live-patch interface as the module uses it. klp_enable_patch() registers and
 * enables at once; the core calls an object's callbacks around patching and unpatching it. Every array
 * ends with an all-zero entry. There is no unregistration: disabling (through sysfs) releases the patch.
 */
#ifndef AXIFIX_FAKE_LINUX_LIVEPATCH_H
#define AXIFIX_FAKE_LINUX_LIVEPATCH_H

#include <linux/module.h>

struct klp_func {
	const char *old_name;
	void *new_func;
	unsigned long old_sympos;
};

struct klp_object;

struct klp_callbacks {
	int (*pre_patch)(struct klp_object *obj);
	void (*post_patch)(struct klp_object *obj);
	void (*pre_unpatch)(struct klp_object *obj);
	void (*post_unpatch)(struct klp_object *obj);
	bool post_unpatch_enabled;
};

struct klp_object {
	const char *name;
	struct klp_func *funcs;
	struct klp_callbacks callbacks;
};

struct klp_state;

struct klp_patch {
	struct module *mod;
	struct klp_object *objs;
	struct klp_state *states;
	bool replace;
};

int klp_enable_patch(struct klp_patch *patch);

#endif
