// SPDX-License-Identifier: GPL-2.0
/*
 * axifix: a live patch that replaces no function. Its only effect is the load hook disp_init(), which
 * sets DISP_AXI0_ORDER each time the live-patch core patches the driver module velqor_core_kmod.
 */
#include <linux/init.h>
#include <linux/module.h>

#include "disp.h"
#include "klp.h"

/* The patch: no patched functions, none forced; one load hook; no unload hook. */
static const axifix_hook_t velqor_core_load_hooks[] = { disp_init, NULL };
static const axifix_hook_t no_hooks[] = { NULL };

static const struct axifix_object axifix_objs[] = {
	{
		.name = "velqor_core_kmod",
		.load_hooks = velqor_core_load_hooks,
		.unload_hooks = no_hooks,
	},
	{ }
};

static const struct axifix_patch axifix_patch = {
	.objs = axifix_objs,
};

static int __init axifix_init(void)
{
	return axifix_klp_init(THIS_MODULE, &axifix_patch);
}

static void __exit axifix_exit(void)
{
	axifix_klp_exit();
}

module_init(axifix_init);
module_exit(axifix_exit);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
