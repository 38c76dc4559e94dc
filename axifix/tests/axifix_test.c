/*
 * User-space tests of axifix: the module's own files built against the fake kernel of tests/include and
 * the live-patch interface of tests/include-hooks (AXIFIX_TEST_HOOKS) or tests/include-callbacks.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <linux/errno.h>
#include <linux/livepatch.h>
#include <linux/module.h>

#include "disp.h"
#include "fake_kernel.h"

static int passed, failed, test_failed;
static const char *test_name;

static void fail(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void fail(const char *file, int line, const char *fmt, ...)
{
	va_list args;

	fprintf(stderr, "FAIL %s (%s:%d): ", test_name, file, line);
	va_start(args, fmt);
	vfprintf(stderr, fmt, args);
	va_end(args);
	fputc('\n', stderr);
	test_failed = 1;
}

#define CHECK(cond) do { if (!(cond)) fail(__FILE__, __LINE__, "%s", #cond); } while (0)
#define CHECK_INT(got, want) do { long long g_ = (got), w_ = (want); \
	if (g_ != w_) fail(__FILE__, __LINE__, "%s is %lld, not %lld", #got, g_, w_); } while (0)
#define CHECK_STR(got, want) do { const char *g_ = (got), *w_ = (want); \
	if (!g_ || strcmp(g_, w_) != 0) fail(__FILE__, __LINE__, "%s is \"%s\", not \"%s\"", #got, g_ ? g_ : "(null)", w_); \
	} while (0)

static char name_buf[128];

static void begin(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void begin(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(name_buf, sizeof(name_buf), fmt, args);
	va_end(args);
	test_name = name_buf;
	test_failed = 0;
	fake_reset();
}

static void end(void)
{
	if (fake_faults)
		fail(__FILE__, __LINE__, "%d faults, the first: %s", fake_faults, fake_first_fault);
	if (test_failed) {
		failed++;
	} else {
		passed++;
		printf("ok %s\n", test_name);
	}
	fake_reset();
}

static void run(const char *name, void (*test)(void))
{
	begin("%s", name);
	test();
	end();
}

#define NO_CHANGE "disp_init DISP_AXI0_ORDER no need change val 0x116\r\n"
#define SUCCESS "disp_init success set DISP_AXI0_ORDER val 0x116\r\n"
#define FAILED(try, val) "Failed to set DISP_AXI0_ORDER to 0x116, tried " #try " times, val is " #val " instead\r\n"

/*
 * What one run of the hook did: the log lines in order, the kinds of the accesses (Map, Read, Write,
 * Unmap), every map of the window at 0x1_0006_0000 for 0x100 bytes, every read and write 32 bits wide at
 * 0x20, every write 0x116.
 */
static void check_run(const char *const *log, const char *kinds)
{
	int i, n = 0;

	while (log[n])
		n++;
	CHECK_INT(fake_nlog, n);
	for (i = 0; i < n && i < fake_nlog; i++)
		CHECK_STR(fake_log[i], log[i]);
	CHECK_STR(fake_access_kinds(), kinds);
	for (i = 0; i < fake_naccesses; i++) {
		const struct fake_access *a = &fake_accesses[i];

		if (a->kind == 'M') {
			CHECK_INT(a->phys, 0x100060000ULL);
			CHECK_INT(a->size, 0x100);
		} else if (a->kind == 'R' || a->kind == 'W') {
			CHECK_INT(a->offset, 0x20);
			CHECK_INT(a->width, 4);
		}
		if (a->kind == 'W')
			CHECK_INT(a->value, 0x116);
	}
}

/* The hook through disp_init() and the kernel access layer, one row per register behaviour. */
static void test_hook_table(void)
{
	static const struct {
		const char *name;
		struct fake_reg_script reg;
		const char *log[4];
		const char *kinds;
	} rows[] = {
		{ "register reads 0x116", { .initial = 0x116 }, { NO_CHANGE }, "MRU" },
		{ "register keeps writes", { .initial = 0 }, { SUCCESS }, "MRWRU" },
		{ "register takes the 2nd write", { .initial = 0x100, .mode = REG_TAKES_FROM_NTH, .nth = 2 },
		  { FAILED(1, 0x100), SUCCESS }, "MRWRWRU" },
		{ "register takes the 3rd write", { .initial = 0x100, .mode = REG_TAKES_FROM_NTH, .nth = 3 },
		  { FAILED(1, 0x100), FAILED(2, 0x100), SUCCESS }, "MRWRWRWRU" },
		{ "register ignores writes", { .initial = 0, .mode = REG_IGNORES },
		  { FAILED(1, 0x0), FAILED(2, 0x0), FAILED(3, 0x0) }, "MRWRWRWRU" },
		{ "register keeps the low byte", { .initial = 0, .mode = REG_MASKS, .mask = 0xff },
		  { FAILED(1, 0x16), FAILED(2, 0x16), FAILED(3, 0x16) }, "MRWRWRWRU" },
		{ "mapping refused", { .refuse_map = true, .initial = 0 }, { "disp eth is null\r\n" }, "M" },
	};
	size_t i;

	for (i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		begin("hook: %s", rows[i].name);
		fake_window_script(&rows[i].reg);
		disp_init();
		check_run(rows[i].log, rows[i].kinds);
		end();
	}
}

#ifdef AXIFIX_TEST_HOOKS
#define REGISTRATIONS fake_klp_register_calls
#else
#define REGISTRATIONS fake_klp_enable_calls
#endif

static const struct fake_reg_script keeps = { .initial = 0 };

/* The registered patch, then the core patching objects: only velqor_core_kmod runs the hook. */
static void test_registration(void)
{
	static const char *const set[] = { SUCCESS, NULL }, *const unchanged[] = { NO_CHANGE, NULL };
	struct klp_patch *p;
	struct klp_object *obj;

	fake_window_script(&keeps);
	CHECK_INT(init_module(), 0);
	p = fake_klp_patch();
	CHECK(p);
	if (!p)
		return;
	CHECK_INT(REGISTRATIONS, 1);
	CHECK(p->mod == THIS_MODULE);
	obj = &p->objs[0];
	CHECK_STR(obj->name, "velqor_core_kmod");
	CHECK(obj->funcs && !obj->funcs[0].old_name && !obj->funcs[0].new_func && !obj->funcs[0].old_sympos);
	CHECK(!p->objs[1].name && !p->objs[1].funcs);
#ifdef AXIFIX_TEST_HOOKS
	CHECK(obj->hooks_load && obj->hooks_load[0].hook == disp_init && !obj->hooks_load[1].hook);
	CHECK(obj->hooks_unload && !obj->hooks_unload[0].hook);
	CHECK(!p->objs[1].hooks_load && !p->objs[1].hooks_unload);
	CHECK_INT(fake_klp_enable_calls, 0);
#else
	CHECK(obj->callbacks.post_patch);
	CHECK(!obj->callbacks.pre_patch && !obj->callbacks.pre_unpatch && !obj->callbacks.post_unpatch);
	CHECK(!obj->callbacks.post_unpatch_enabled);
	CHECK(!p->states && !p->replace);
#endif
	CHECK_INT(fake_naccesses + fake_nlog, 0);

	fake_klp_patch_object("other_kmod");
	CHECK_INT(fake_naccesses + fake_nlog, 0);

	fake_klp_patch_object("velqor_core_kmod");
	check_run(set, "MRWRU");

	fake_naccesses = fake_nlog = 0;
	fake_klp_patch_object("velqor_core_kmod");
	check_run(unchanged, "MRU");
	CHECK_INT(fake_register(), 0x116);

	fake_klp_release();
	cleanup_module();
	CHECK_INT(fake_alloc_live(), 0);
	CHECK(!fake_klp_patch());
}

/* A driver loaded before the patch: the device core waits for enabling, mainline patches it at once. */
static void test_driver_loaded_first(void)
{
	static const char *const set[] = { SUCCESS, NULL }, *const none[] = { NULL };

	fake_window_script(&keeps);
	fake_klp_load_driver("velqor_core_kmod");
	CHECK_INT(init_module(), 0);
#ifdef AXIFIX_TEST_HOOKS
	check_run(none, "");
	(void)set;
#else
	check_run(set, "MRWRU");
	(void)none;
#endif
	fake_klp_release();
	cleanup_module();
	CHECK_INT(fake_alloc_live(), 0);
}

/* Every allocation of the load failing in turn: -ENOMEM, nothing left allocated, nothing registered. */
static void test_allocation_failures(void)
{
	int n, total;

	CHECK_INT(init_module(), 0);
	total = fake_alloc_count();
	fake_klp_release();
	cleanup_module();
	CHECK(total >= 3);	/* the patch, its objects and their functions at least */

	for (n = 1; n <= total; n++) {
		fake_reset();
		fake_alloc_fail_nth(n);
		CHECK_INT(init_module(), -ENOMEM);
		CHECK_INT(fake_alloc_live(), 0);
		CHECK_INT(REGISTRATIONS, 0);
		CHECK(!fake_klp_patch());
		if (test_failed) {
			fprintf(stderr, "  with allocation %d of %d failing\n", n, total);
			return;
		}
	}
}

/* The core refusing the patch: the load fails with the core's error and leaves nothing behind. */
static void test_registration_refused(void)
{
	static const int errors[] = { -EINVAL, -EBUSY, -ENODEV };
	size_t i;

	for (i = 0; i < sizeof(errors) / sizeof(errors[0]); i++) {
		begin("registration refused with %d", errors[i]);
		fake_window_script(&keeps);
		fake_klp_load_driver("velqor_core_kmod");
		fake_klp_register_error = errors[i];
		CHECK_INT(init_module(), errors[i]);
		CHECK_INT(REGISTRATIONS, 1);
		CHECK_INT(fake_alloc_live(), 0);
		CHECK(!fake_klp_patch());
		CHECK_INT(fake_naccesses, 0);
		end();
	}
}

#ifdef AXIFIX_TEST_HOOKS
/* Exit unregisters once, then frees; a refused unregistration stops the kernel and frees nothing. */
static void test_exit(void)
{
	jmp_buf bug;
	struct klp_patch *p;
	int live;

	CHECK_INT(init_module(), 0);
	cleanup_module();
	CHECK_INT(fake_klp_unregister_calls, 1);
	CHECK_INT(fake_alloc_live(), 0);
	CHECK_INT(fake_bugs, 0);

	fake_reset();
	CHECK_INT(init_module(), 0);
	p = fake_klp_patch();
	live = fake_alloc_live();
	fake_klp_unregister_error = -EBUSY;
	fake_bug_jump = &bug;
	if (setjmp(bug) == 0) {
		cleanup_module();
		fail(__FILE__, __LINE__, "exit returned after a refused unregistration");
	}
	fake_bug_jump = NULL;
	CHECK_INT(fake_bugs, 1);
	CHECK_INT(fake_klp_unregister_calls, 1);
	CHECK_INT(fake_alloc_live(), live);
	CHECK(fake_klp_patch() == p);
	/* what the core holds is still intact */
	CHECK_STR(p->objs[0].name, "velqor_core_kmod");
	CHECK(p->objs[0].hooks_load[0].hook == disp_init);
}
#else
/* Exit, once the core has released the patch, calls nothing in the core and frees everything. */
static void test_exit(void)
{
	CHECK_INT(init_module(), 0);
	fake_klp_release();
	cleanup_module();
	CHECK_INT(fake_alloc_live(), 0);
	CHECK_INT(fake_klp_enable_calls, 1);
	CHECK_INT(fake_bugs, 0);
}
#endif

int main(void)
{
	test_hook_table();
	run("registration", test_registration);
	run("driver loaded first", test_driver_loaded_first);
	run("allocation failures", test_allocation_failures);
	test_registration_refused();
	run("exit", test_exit);
	printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
