/*
 * A fake of the mainline live-patch core: klp_enable_patch() takes the patch and patches the objects of
 * the modules already loaded at once (pre_patch, then post_patch); later the test tells it that it
 * patches an object (a module coming); disabling releases the patch.
 */
#include <string.h>

#include <linux/errno.h>
#include <linux/livepatch.h>

#include "fake_kernel.h"

int fake_klp_register_error, fake_klp_unregister_error;
int fake_klp_register_calls, fake_klp_unregister_calls, fake_klp_enable_calls;
static struct klp_patch *enabled;
static const char *loaded;

static void patch_object(struct klp_object *obj)
{
	if (obj->callbacks.pre_patch && obj->callbacks.pre_patch(obj))
		return;
	if (obj->callbacks.post_patch)
		obj->callbacks.post_patch(obj);
}

static void patch_objects(const char *name)
{
	struct klp_object *obj;

	for (obj = enabled->objs; obj->funcs || obj->name; obj++)
		if (obj->name && strcmp(obj->name, name) == 0)
			patch_object(obj);
}

int klp_enable_patch(struct klp_patch *patch)
{
	struct klp_object *obj;

	fake_klp_enable_calls++;
	if (enabled) {
		fake_fault("a second patch enabled");
		return -EINVAL;
	}
	if (!patch || !patch->mod || !patch->objs)
		return -EINVAL;
	for (obj = patch->objs; obj->funcs || obj->name; obj++)
		if (!obj->funcs)
			return -EINVAL;
	if (fake_klp_register_error)
		return fake_klp_register_error;
	enabled = patch;
	if (loaded)
		patch_objects(loaded);
	return 0;
}

struct klp_patch *fake_klp_patch(void)
{
	return enabled;
}

void fake_klp_load_driver(const char *name)
{
	loaded = name;
}

void fake_klp_patch_object(const char *name)
{
	if (enabled)
		patch_objects(name);
}

void fake_klp_release(void)
{
	enabled = NULL;
}

void fake_klp_reset(void)
{
	enabled = NULL;
	loaded = NULL;
	fake_klp_register_error = fake_klp_unregister_error = 0;
	fake_klp_register_calls = fake_klp_unregister_calls = fake_klp_enable_calls = 0;
}
