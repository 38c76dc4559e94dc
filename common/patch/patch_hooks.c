/* Patch hooks and buffers of the worker's code units, found by name by the hot-patch platform. Each
 * hook is a patch area of four no-operation instructions followed by a return of 0; nothing in the
 * worker calls it. Each buffer is 4096 zero bytes for the platform's use. This object is linked into
 * the program directly and the six names are exported from its dynamic symbol table. */
#define PAT_EXPORT __attribute__((used, visibility("default")))
#if defined(__clang__)
#define PAT_KEEP __attribute__((noinline)) /* clang makes no clones */
#else
#define PAT_KEEP __attribute__((noinline, noclone))
#endif
#define PAT_HOOK(name)                                          \
  PAT_EXPORT PAT_KEEP int name(void);                           \
  int name(void) {                                              \
    __asm__ __volatile__("nop\n\tnop\n\tnop\n\tnop" ::: "memory"); \
    return 0;                                                   \
  }

PAT_HOOK(tolv_m_PAT_C2HSyncHookFunc)
PAT_HOOK(tolvvekt_base_PAT_C2HSyncHookFunc)
PAT_HOOK(tolvutils_PAT_C2HSyncHookFunc)

PAT_EXPORT unsigned char g_tolv_m_pat_buf[4096];
PAT_EXPORT unsigned char g_tolvvekt_base_pat_buf[4096];
PAT_EXPORT unsigned char g_tolvutils_pat_buf[4096];
