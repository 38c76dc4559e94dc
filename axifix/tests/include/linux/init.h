/* Test build: section annotations have no meaning in user space. */
#ifndef AXIFIX_FAKE_LINUX_INIT_H
#define AXIFIX_FAKE_LINUX_INIT_H

#define __init
#define __exit
#define __initconst

#endif
