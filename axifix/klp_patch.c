// SPDX-License-Identifier: GPL-2.0
/*
 * What both live-patch interfaces share: the patch for this module with one object per described
 * module, none of which patches a function.
 */
#include <linux/livepatch.h>
#include <linux/slab.h>

#include "klp.h"

struct klp_patch *axifix_klp_alloc(struct module *mod, const struct axifix_patch *desc)
{
	const struct axifix_object *d;
	struct klp_patch *patch;
	struct klp_object *obj;
	size_t n = 0;

	for (d = desc->objs; d->name; d++)
		n++;

	patch = kzalloc(sizeof(*patch), GFP_KERNEL);
	if (!patch)
		return NULL;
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
	}
	return patch;

nomem:
	axifix_klp_free(patch);
	return NULL;
}

void axifix_klp_free(struct klp_patch *patch)
{
	struct klp_object *obj;

	if (patch->objs) {
		for (obj = patch->objs; obj->name; obj++)
			kfree(obj->funcs);
		kfree(patch->objs);
	}
	kfree(patch);
}
