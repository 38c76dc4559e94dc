/*
 * A fake of the device kernel's live-patch core: it holds one registered patch and, when told that it
 * patches an object, runs that object's load hooks, as the core does.
 */
#include <string.h>

#include <linux/errno.h>
#include <linux/livepatch.h>

#include "fake_kernel.h"

int fake_klp_register_error, fake_klp_unregister_error;
int fake_klp_register_calls, fake_klp_unregister_calls, fake_klp_enable_calls;
static struct klp_patch *registered;

int klp_register_patch(struct klp_patch *patch)
{
	fake_klp_register_calls++;
	if (registered) {
		fake_fault("a second patch registered");
		return -EINVAL;
	}
	if (fake_klp_register_error)
		return fake_klp_register_error;
	registered = patch;
	return 0;
}

int klp_unregister_patch(struct klp_patch *patch)
{
	fake_klp_unregister_calls++;
	if (!registered || patch != registered) {
		fake_fault("unregistration of a patch the core does not hold");
		return -EINVAL;
	}
	if (fake_klp_unregister_error)
		return fake_klp_unregister_error;
	registered = NULL;
	return 0;
}

int klp_enable_patch(struct klp_patch *patch)
{
	(void)patch;
	fake_klp_enable_calls++;
	return 0;
}

struct klp_patch *fake_klp_patch(void)
{
	return registered;
}

void fake_klp_load_driver(const char *name)
{
	(void)name;	/* registering patches nothing: a loaded driver changes nothing until enabling */
}

void fake_klp_patch_object(const char *name)
{
	struct klp_object *obj;
	struct klp_hook *hook;

	if (!registered)
		return;
	for (obj = registered->objs; obj->funcs || obj->name; obj++) {
		if (!obj->name || strcmp(obj->name, name) != 0)
			continue;
		for (hook = obj->hooks_load; hook && hook->hook; hook++)
			hook->hook();
	}
}

void fake_klp_release(void)
{
}

void fake_klp_reset(void)
{
	registered = NULL;
	fake_klp_register_error = fake_klp_unregister_error = 0;
	fake_klp_register_calls = fake_klp_unregister_calls = fake_klp_enable_calls = 0;
}
