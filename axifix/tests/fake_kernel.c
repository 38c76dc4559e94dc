/* The fake kernel behind the test build's headers: register window, log, allocator, BUG. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/bug.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/slab.h>

#include "fake_kernel.h"

#define DISP_AXI0_ORDER_OFFSET 0x20

struct module __this_module = { .name = "axifix" };

int fake_faults;
char fake_first_fault[256];

void fake_fault(const char *fmt, ...)
{
	va_list args;

	/* Only the first fault keeps its text, since later ones are often its consequences. The rest
	   just raise the count, which end() turns into a test failure. */
	if (fake_faults++ == 0) {
		va_start(args, fmt);
		vsnprintf(fake_first_fault, sizeof(fake_first_fault), fmt, args);
		va_end(args);
	}
}

/* Register window */

struct fake_access fake_accesses[FAKE_MAX_ACCESSES];
int fake_naccesses;

/* The one modelled register lives in reg. The memory at base only supplies addresses to check
   against: no register value is ever stored there. */
static struct {
	struct fake_reg_script script;
	u32 reg;
	int writes;
	u8 *base;
	size_t size;
} win;

static void record(struct fake_access a)
{
	if (fake_naccesses == FAKE_MAX_ACCESSES) {
		fake_fault("more than %d register accesses", FAKE_MAX_ACCESSES);
		return;
	}
	fake_accesses[fake_naccesses++] = a;
}

void fake_window_script(const struct fake_reg_script *script)
{
	win.script = *script;
	win.reg = script->initial;
	win.writes = 0;
}

u32 fake_register(void)
{
	return win.reg;
}

const char *fake_access_kinds(void)
{
	/* One byte more than the access limit leaves room for the terminator when the record is full.
	   The buffer is static, so the next call overwrites the string returned here. */
	static char kinds[FAKE_MAX_ACCESSES + 1];
	int i;

	for (i = 0; i < fake_naccesses; i++)
		kinds[i] = fake_accesses[i].kind;
	kinds[i] = '\0';
	return kinds;
}

void __iomem *ioremap(phys_addr_t offset, size_t size)
{
	/* Recorded before the refusal is looked at, so a refused mapping still shows as "M". */
	record((struct fake_access){ .kind = 'M', .phys = offset, .size = size });
	if (win.script.refuse_map)
		return NULL;
	if (win.base) {
		fake_fault("window mapped twice");
		return NULL;
	}
	win.base = calloc(1, size);
	win.size = size;
	return win.base;
}

void iounmap(volatile void __iomem *addr)
{
	record((struct fake_access){ .kind = 'U' });
	if (!win.base || addr != win.base) {
		fake_fault("iounmap of %p, mapped %p", (void *)addr, (void *)win.base);
		return;
	}
	free(win.base);
	win.base = NULL;
}

/* The offset of a 32-bit access, or -1 (a fault) outside the mapped window. */
static long window_offset(const volatile void *addr)
{
	const volatile u8 *p = addr;

	/* All four bytes must fit: in a window of 0x100 bytes the last accepted offset is 0xfc. */
	if (!win.base || p < win.base || p + 4 > win.base + win.size) {
		fake_fault("access at %p outside the mapped window", (void *)addr);
		return -1;
	}
	return p - win.base;
}

u32 readl(const volatile void __iomem *addr)
{
	long off = window_offset(addr);
	/* An access outside the window has offset -1, which never equals 0x20, so it reads 0 after its
	   fault is counted. */
	u32 value = off == DISP_AXI0_ORDER_OFFSET ? win.reg : 0;

	record((struct fake_access){ .kind = 'R', .offset = off, .width = 4, .value = value });
	return value;
}

void writel(u32 value, volatile void __iomem *addr)
{
	long off = window_offset(addr);

	/* The record holds the value the caller asked for, even when the mode below drops or masks it. */
	record((struct fake_access){ .kind = 'W', .offset = off, .width = 4, .value = value });
	if (off != DISP_AXI0_ORDER_OFFSET)
		return;
	win.writes++;
	switch (win.script.mode) {
	case REG_KEEPS:
		win.reg = value;
		break;
	case REG_IGNORES:
		break;
	case REG_TAKES_FROM_NTH:
		/* With nth 2 and an initial 0x100, the first write leaves 0x100 and the second stores its
		   value. */
		if (win.writes >= win.script.nth)
			win.reg = value;
		break;
	case REG_MASKS:
		/* With mask 0xff, writing 0x116 leaves 0x16, so the hook's read-back never matches and it
		   uses up its three tries. */
		win.reg = value & win.script.mask;
		break;
	}
}

/* Kernel log */

char fake_log[FAKE_MAX_LOG][FAKE_LOG_LINE];
int fake_nlog;

int vprintk(const char *fmt, va_list args)
{
	if (fake_nlog == FAKE_MAX_LOG) {
		fake_fault("more than %d log calls", FAKE_MAX_LOG);
		return 0;
	}
	return vsnprintf(fake_log[fake_nlog++], FAKE_LOG_LINE, fmt, args);
}

int printk(const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vprintk(fmt, args);
	va_end(args);
	return n;
}

/* Allocator */

#define FAKE_MAX_LIVE 64
static void *live[FAKE_MAX_LIVE];
static int nlive, nalloc, fail_nth;

void fake_alloc_fail_nth(int nth)
{
	fail_nth = nth;
}

int fake_alloc_count(void)
{
	return nalloc;
}

int fake_alloc_live(void)
{
	return nlive;
}

void *kmalloc(size_t size, gfp_t flags)
{
	void *p;

	if (flags != GFP_KERNEL)
		fake_fault("allocation with flags %#x", flags);
	/* Counting comes before the comparison, so a failed allocation counts too, and a fail_nth of 0
	   matches nothing because nalloc is at least 1 here. kzalloc() and kcalloc() pass through here
	   once per call. */
	if (++nalloc == fail_nth)
		return NULL;
	if (nlive == FAKE_MAX_LIVE) {
		fake_fault("more than %d live allocations", FAKE_MAX_LIVE);
		return NULL;
	}
	/* garbage, so that a missing initialisation shows */
	p = malloc(size ? size : 1);
	memset(p, 0xa5, size);
	live[nlive++] = p;
	return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
	void *p = kmalloc(size, flags);

	if (p)
		memset(p, 0, size);
	return p;
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	/* Dividing avoids the overflow being tested for; the check on size avoids a division by zero. */
	if (size && n > (size_t)-1 / size) {
		fake_fault("kcalloc(%zu, %zu) overflows", n, size);
		return NULL;
	}
	return kzalloc(n * size, flags);
}

void kfree(const void *p)
{
	int i;

	if (!p)
		return;
	for (i = 0; i < nlive; i++) {
		if (live[i] == p) {
			free(live[i]);
			/* The last entry fills the gap, which keeps the first nlive slots in use. Order is
			   lost, but the search scans them all. */
			live[i] = live[--nlive];
			return;
		}
	}
	fake_fault("kfree of %p, not allocated or already freed", p);
}

/* BUG() */

jmp_buf *fake_bug_jump;
int fake_bugs;

void fake_bug(const char *file, int line)
{
	/* Counted before the jump, so the test finds the count after longjmp(). Neither path returns
	   to the caller, as with the kernel's BUG(). */
	fake_bugs++;
	if (fake_bug_jump)
		longjmp(*fake_bug_jump, 1);
	fprintf(stderr, "BUG at %s:%d outside a test that expects it\n", file, line);
	abort();
}

void fake_reset(void)
{
	memset(fake_accesses, 0, sizeof(fake_accesses));
	fake_naccesses = 0;
	/* Must precede the memset, which erases the only pointer to a window left mapped. */
	free(win.base);
	memset(&win, 0, sizeof(win));
	win.script.mode = REG_KEEPS;
	memset(fake_log, 0, sizeof(fake_log));
	fake_nlog = 0;
	while (nlive)
		free(live[--nlive]);
	nalloc = 0;
	fail_nth = 0;
	fake_bug_jump = NULL;
	fake_bugs = 0;
	fake_faults = 0;
	fake_first_fault[0] = '\0';
	/* The patch a fake core may still hold was among the allocations just freed, so its pointer
	   has to be dropped too. */
	fake_klp_reset();
}
