// SPDX-License-Identifier: GPL-2.0
/*
 * Registration through the mainline live-patch interface: klp_enable_patch() registers and enables at
 * once, so the patch is enabled at load and disabled through sysfs. Load hooks run as the object's
 * post_patch callback (after patching: at enabling while the driver is loaded, and at each load of the
 * driver while enabled), unload hooks as its pre_unpatch callback. pre_patch stays unset: it could veto.
 */
#include <linux/errno.h>
#include <linux/livepatch.h>

#include "klp.h"

static const struct axifix_patch *axifix_desc;
static struct klp_patch *axifix_klp;

static void axifix_run(const axifix_hook_t *hooks)
{
	for (; *hooks; hooks++)
		(*hooks)();
}

/* The description of an object: the core passes the patch's own objects to the callbacks. */
static const struct axifix_object *axifix_desc_of(struct klp_object *obj)
{
	return &axifix_desc->objs[obj - axifix_klp->objs];
}

static void axifix_post_patch(struct klp_object *obj)
{
	axifix_run(axifix_desc_of(obj)->load_hooks);
}

static void axifix_pre_unpatch(struct klp_object *obj)
{
	axifix_run(axifix_desc_of(obj)->unload_hooks);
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
		if (d->load_hooks[0])
			obj->callbacks.post_patch = axifix_post_patch;
		if (d->unload_hooks[0])
			obj->callbacks.pre_unpatch = axifix_pre_unpatch;
	}

	/* Set before enabling: with the driver loaded, the core runs post_patch inside klp_enable_patch(). */
	axifix_desc = desc;
	axifix_klp = patch;
	ret = klp_enable_patch(patch);
	if (ret) {
		axifix_klp = NULL;
		axifix_desc = NULL;
		axifix_klp_free(patch);
	}
	return ret;
}

void axifix_klp_exit(void)
{
	/*
	 * Nothing to call in the core: the module can only be removed once the patch was disabled and the
	 * core released it.
	 */
	axifix_klp_free(axifix_klp);
	axifix_klp = NULL;
	axifix_desc = NULL;
}
