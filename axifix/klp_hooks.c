// SPDX-License-Identifier: GPL-2.0
/*
 * Registration through the device kernel's live-patch interface: klp_register_patch() with per-object
 * load and unload hook arrays. Loading the module registers the patch and never enables it: enabling it,
 * and so patching the driver, is left to the kernel's live-patch interface.
 */
#include <linux/bug.h>
#include <linux/errno.h>
#include <linux/livepatch.h>
#include <linux/slab.h>

#include "klp.h"

static struct klp_patch *axifix_klp;

/* The hooks as the kernel's array, ending with an all-zero entry; NULL when out of memory. */
static struct klp_hook *axifix_hooks(const axifix_hook_t *fns)
{
	struct klp_hook *hooks;
	size_t n = 0, i;

	while (fns[n])
		n++;
	hooks = kcalloc(n + 1, sizeof(*hooks), GFP_KERNEL);
	if (!hooks)
		return NULL;
	for (i = 0; i < n; i++)
		hooks[i].hook = fns[i];
	return hooks;
}

/* Frees a patch whole or as far as it was built. */
static void axifix_free(struct klp_patch *patch)
{
	struct klp_object *obj;

	for (obj = patch->objs; obj->name; obj++) {
		kfree(obj->hooks_load);
		kfree(obj->hooks_unload);
	}
	axifix_klp_free(patch);
}

int axifix_klp_init(struct module *mod, const struct axifix_patch *desc)
{
	const struct axifix_object *d;
	struct klp_patch *patch;
	struct klp_object *obj;
	int ret;

	patch = axifix_klp_alloc(mod, desc);
	if (!patch)
		return -ENOMEM;
	for (d = desc->objs, obj = patch->objs; d->name; d++, obj++) {
		obj->hooks_load = axifix_hooks(d->load_hooks);
		if (obj->hooks_load)
			obj->hooks_unload = axifix_hooks(d->unload_hooks);
		if (!obj->hooks_unload) {
			axifix_free(patch);
			return -ENOMEM;
		}
	}

	ret = klp_register_patch(patch);
	if (ret) {
		axifix_free(patch);
		return ret;
	}
	axifix_klp = patch;
	return 0;
}

void axifix_klp_exit(void)
{
	/* After a failed unregistration the core still holds the patch: nothing may be freed. */
	if (klp_unregister_patch(axifix_klp))
		BUG();
	axifix_free(axifix_klp);
	axifix_klp = NULL;
}
