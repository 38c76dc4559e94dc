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

	if (patch->objs) {
		for (obj = patch->objs; obj->name; obj++) {
			kfree(obj->funcs);
			kfree(obj->hooks_load);
			kfree(obj->hooks_unload);
		}
		kfree(patch->objs);
	}
	kfree(patch);
}

int axifix_klp_init(struct module *mod, const struct axifix_patch *desc)
{
	const struct axifix_object *d;
	struct klp_patch *patch;
	struct klp_object *obj;
	size_t n = 0;
	int ret;

	for (d = desc->objs; d->name; d++)
		n++;

	patch = kzalloc(sizeof(*patch), GFP_KERNEL);
	if (!patch)
		return -ENOMEM;
	patch->mod = mod;
	patch->objs = kcalloc(n + 1, sizeof(*patch->objs), GFP_KERNEL);
	if (!patch->objs)
		goto nomem;
	for (d = desc->objs, obj = patch->objs; d->name; d++, obj++) {
		obj->name = d->name;
		/* no patched functions: the terminating entry only */
		obj->funcs = kcalloc(1, sizeof(*obj->funcs), GFP_KERNEL);
		if (!obj->funcs)
			goto nomem;
		obj->hooks_load = axifix_hooks(d->load_hooks);
		if (!obj->hooks_load)
			goto nomem;
		obj->hooks_unload = axifix_hooks(d->unload_hooks);
		if (!obj->hooks_unload)
			goto nomem;
	}

	ret = klp_register_patch(patch);
	if (ret) {
		axifix_free(patch);
		return ret;
	}
	axifix_klp = patch;
	return 0;

nomem:
	axifix_free(patch);
	return -ENOMEM;
}

void axifix_klp_exit(void)
{
	/* After a failed unregistration the core still holds the patch: nothing may be freed. */
	if (klp_unregister_patch(axifix_klp))
		BUG();
	axifix_free(axifix_klp);
	axifix_klp = NULL;
}
