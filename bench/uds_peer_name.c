// LD_PRELOAD shim for the benchmark client (h2load): binds every Unix-socket client to a peer name of
// the front end's form "<dir>/<ip>#<port>#<vpn>#<devip>#<devport>" before connecting, as the front
// end does, so that the worker sees its five fields. The directory comes from UDS_PEER_DIR (default
// /tmp/fe, created when absent); each socket takes the next port from UDS_PEER_PORT (default 20000).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static atomic_int next_port = -1;

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real_connect)(int, const struct sockaddr*, socklen_t);
  if (!real_connect) real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  if (addr && addr->sa_family == AF_UNIX) {
    const char* dir = getenv("UDS_PEER_DIR");
    if (!dir || !*dir) dir = "/tmp/fe";
    mkdir(dir, 0755);
    struct sockaddr_un self;
    memset(&self, 0, sizeof self);
    self.sun_family = AF_UNIX;
    int expected = -1;
    const char* base = getenv("UDS_PEER_PORT");
    atomic_compare_exchange_strong(&next_port, &expected, base && *base ? atoi(base) : 20000);
    int port = atomic_fetch_add(&next_port, 1);
    snprintf(self.sun_path, sizeof self.sun_path, "%s/10.0.0.9#%d#0#192.168.0.1#443", dir, port);
    unlink(self.sun_path);
    bind(fd, (struct sockaddr*)&self, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(self.sun_path) + 1));
  }
  return real_connect(fd, addr, len);
}
