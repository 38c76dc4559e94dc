/* A shared library without the entry point of a local fetcher module. */
int wrpcmod_noinit_marker(void) { return 1; }
