/* A local fetcher module whose entry point fails with 5. */
int wrpc_mod_init(void) { return 5; }
