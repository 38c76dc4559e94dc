/*
 * The test side of the fake kernel: scripts the register window, the allocator and the live-patch core,
 * and reads back what the module did to them. Any misuse the fakes see (an access outside the mapped
 * window, a second unmap, a kfree of an unknown pointer, a BUG nobody expected) is counted as a fault.
 */
#ifndef AXIFIX_FAKE_KERNEL_H
#define AXIFIX_FAKE_KERNEL_H

#include <setjmp.h>
#include <linux/types.h>

/* Register window: DISP_AXI0_ORDER at its offset, every other register reads 0. */
enum fake_reg_mode {
	REG_KEEPS,		/* a write is kept */
	REG_IGNORES,		/* writes are lost */
	REG_TAKES_FROM_NTH,	/* writes before the nth are lost */
	REG_MASKS,		/* only the bits of mask are kept */
};

struct fake_reg_script {
	bool refuse_map;	/* ioremap() returns NULL */
	u32 initial;
	enum fake_reg_mode mode;
	int nth;
	u32 mask;
};

/* One access, in order: 'M' map (phys, size), 'R' read, 'W' write (offset, width, value), 'U' unmap. */
struct fake_access {
	char kind;
	u64 phys;
	size_t size;
	long offset;
	int width;
	u32 value;
};

#define FAKE_MAX_ACCESSES 64
extern struct fake_access fake_accesses[FAKE_MAX_ACCESSES];
extern int fake_naccesses;
void fake_window_script(const struct fake_reg_script *script);
u32 fake_register(void);
/* The kinds of the accesses so far as a string, such as "MRWRU". */
const char *fake_access_kinds(void);

/* Kernel log: one entry per call, formatted. */
#define FAKE_MAX_LOG 16
#define FAKE_LOG_LINE 256
extern char fake_log[FAKE_MAX_LOG][FAKE_LOG_LINE];
extern int fake_nlog;

/* Allocator: the nth allocation since the reset fails (0: none does). */
void fake_alloc_fail_nth(int nth);
int fake_alloc_count(void);
int fake_alloc_live(void);

/* BUG(): jumps to *fake_bug_jump when set (a fault otherwise). */
extern jmp_buf *fake_bug_jump;
extern int fake_bugs;

/* Faults the fakes saw since the reset, and the first one's description. */
extern int fake_faults;
extern char fake_first_fault[256];
void fake_fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Live-patch core (tests/fake_klp_*.c, one per interface). */
struct klp_patch;
extern int fake_klp_register_error;	/* klp_register_patch() or klp_enable_patch() fails with it */
extern int fake_klp_unregister_error;
extern int fake_klp_register_calls, fake_klp_unregister_calls, fake_klp_enable_calls;
struct klp_patch *fake_klp_patch(void);	/* the patch the core holds, or NULL */
void fake_klp_load_driver(const char *name);	/* the module name is loaded from now on */
void fake_klp_patch_object(const char *name);	/* the core patches that object now */
void fake_klp_release(void);			/* the patch is disabled and the core lets go of it */
void fake_klp_reset(void);

/* Everything back to the start; frees what the module left behind. */
void fake_reset(void);

#endif
