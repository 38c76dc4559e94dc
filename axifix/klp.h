/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The live-patch registration, behind one interface with two implementations, one per kernel interface:
 * klp_hooks.c (klp_register_patch, per-object load and unload hook arrays: the device's kernel) and
 * klp_callbacks.c (klp_enable_patch, per-object callbacks: mainline). The build picks one; both build
 * on klp_patch.c.
 */
#ifndef AXIFIX_KLP_H
#define AXIFIX_KLP_H

struct module;

typedef void (*axifix_hook_t)(void);

/* One module the patch touches, by name, and its hooks. */
struct axifix_object {
	const char *name;
	const axifix_hook_t *load_hooks;	/* run when the core patches the object; ends with NULL */
	const axifix_hook_t *unload_hooks;	/* run when it unpatches it; ends with NULL */
};

/* A patch that replaces no function: only hooks. objs ends with an entry whose name is NULL. */
struct axifix_patch {
	const struct axifix_object *objs;
};

/*
 * Module init: builds the kernel's patch structures for mod from desc and registers them, as the last
 * step. 0, or -ENOMEM or the kernel's error with everything freed and nothing registered.
 */
int axifix_klp_init(struct module *mod, const struct axifix_patch *desc);

/* Module exit: the patch leaves the kernel's live-patch core and is freed. */
void axifix_klp_exit(void);

/*
 * For the two implementations (klp_patch.c): the patch for mod with an object for each one of desc, each
 * with its name and an empty function array, the rest zero; NULL when out of memory, nothing left
 * allocated. Freeing takes a patch whole or as far as it was built.
 */
struct klp_patch;
struct klp_patch *axifix_klp_alloc(struct module *mod, const struct axifix_patch *desc);
void axifix_klp_free(struct klp_patch *patch);

#endif
