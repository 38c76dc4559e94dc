/*
 * Loads the first usable library from a candidate list, runs its entry function, and offers C
 * helpers such a library can call back. LoadPlugin chooses the path and load_auth_plugin does the
 * loading: OpenSafe returns a checked descriptor, and dlopen goes through that descriptor's /proc
 * name, so the file mapped is the file checked. g_auth_handle keeps the result of the latest
 * attempt that passed the check; a refused path leaves it unchanged.
 */
#include "wplugin/aaa/auth_plugin.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devstore.h"
#include "infagent.h"
#include "ziv/core/logs/logs.h"

void* g_auth_handle = nullptr;

namespace wplugin::aaa {

namespace logs = ziv::core::logs;

namespace {

// Owned by root or by the worker's user, and writable by no one else.
bool SafeOwner(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The descriptor of the safe file at the path, or -1.
int OpenSafe(const char* path) {
  char resolved[PATH_MAX];
  // Links are resolved first, so the directory and file checks below apply to the real target.
  if (!path || !::realpath(path, resolved)) return -1;
  const std::string file(resolved);
  const size_t slash = file.rfind('/');
  // "/x.so" has its slash at 0 and gives "/"; "/a/b.so" gives "/a".
  const std::string dir = slash == 0 || slash == std::string::npos ? std::string("/") : file.substr(0, slash);
  struct stat ds{};
  if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !SafeOwner(ds)) return -1;
  const int fd = ::open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat fs{};
  // The checks use the open descriptor, so renaming or replacing the path afterwards cannot change
  // which file was judged.
  if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || !SafeOwner(fs)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string>& AuthPluginCandidates() {
  static auto* l = new std::vector<std::string>;
  return *l;
}

ziv::Error AuthPluginModule::LoadPlugin() {
  const auto candidates = AuthPluginCandidates();
  bool any = false;
  for (const auto& p : candidates) any = any || Exists(p);
  // No candidate on disk counts as success. The error at the end needs at least one existing file
  // and no successful load.
  if (!any) return {};
  for (const auto& p : candidates) {
    if (!Exists(p)) continue;
    if (load_auth_plugin(p.c_str()) == 0) {
      // Without a slash, npos + 1 wraps to 0 and the whole path is logged.
      logs::Info("[plugin]load %s success", p.substr(p.rfind('/') + 1));
      return {};
    }
  }
  return ziv::Error("failure to load so");
}

// Fills seven bytes in UTC: a two-byte year in host byte order, then month, day, hour, minute and
// second. tm counts years from 1900 and months from 0, so 125 and 11 become 2025 and 12.
int getSysTimeAt(std::time_t when, void* record) {
  std::tm tm{};
  if (!record || !::gmtime_r(&when, &tm)) return -1;
  auto* r = static_cast<uint8_t*>(record);
  const uint16_t year = static_cast<uint16_t>(tm.tm_year + 1900);
  std::memcpy(r, &year, 2);
  r[2] = static_cast<uint8_t>(tm.tm_mon + 1);
  r[3] = static_cast<uint8_t>(tm.tm_mday);
  r[4] = static_cast<uint8_t>(tm.tm_hour);
  r[5] = static_cast<uint8_t>(tm.tm_min);
  r[6] = static_cast<uint8_t>(tm.tm_sec);
  return 0;
}

}  // namespace wplugin::aaa

extern "C" {

int load_auth_plugin(const char* path) {
  const int fd = wplugin::aaa::OpenSafe(path);
  if (fd < 0) {
    wplugin::aaa::logs::Warn("[plugin]refuse unsafe plugin %s", std::string(path ? path : ""));
    return 1;
  }
  // The loader knows an object by the name it was opened with: a descriptor number whose
  // /proc/self/fd name an earlier plug-in was loaded under would give that plug-in back. (The same
  // file loaded before is found by its inode whatever the name: a few tries, then it is that one.)
  int use = fd;
  std::string viaFd;
  for (int tries = 0; tries < 16; ++tries) {
    viaFd = "/proc/self/fd/" + std::to_string(use);
    // RTLD_NOLOAD maps nothing new, but a hit still adds a reference, which has to be given back.
    void* earlier = ::dlopen(viaFd.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!earlier) break;
    ::dlclose(earlier);
    // The duplicate gets the lowest free number above the one just tried, hence a name not tried
    // yet.
    const int next = ::fcntl(fd, F_DUPFD_CLOEXEC, use + 1);
    if (use != fd) ::close(use);
    use = next;
    if (use < 0) break;
  }
  void* h = use < 0 ? nullptr : ::dlopen(viaFd.c_str(), RTLD_LAZY);
  // The mapping outlives the descriptors, so both can be closed once dlopen has returned.
  if (use >= 0 && use != fd) ::close(use);
  ::close(fd);
  g_auth_handle = h;
  if (!h) return 1;
  auto init = reinterpret_cast<void (*)()>(::dlsym(h, "auth_stub_init"));
  if (!init) {
    ::dlclose(h);
    // Clearing the global keeps it from naming a library that has just been closed.
    g_auth_handle = nullptr;
    return 1;
  }
  init();
  return 0;
}

int getSysTime(void* record) { return wplugin::aaa::getSysTimeAt(std::time(nullptr), record); }

int tolvReportLogById(uint32_t a, uint32_t logId, const char* text) {
  // The fixed "%s" format keeps percent signs in the text from being read as conversions.
  return IM_Agent_ReportLogById(a, logId, "%s", text ? text : "") == 0 ? 0 : -1;
}

void* getObjectHandle(uint32_t a, uint32_t b, uint32_t c) {
  void* handle = nullptr;
  if (IM_Agent_ObjCreate(a, b, &handle, c) != 0) {
    std::fflush(stdout);
    return nullptr;
  }
  return handle;
}

// The result is in network byte order. Text that does not parse gives 0xFFFFFFFF, the same value
// as 255.255.255.255.
uint32_t getActMpuIpAddr(const char* ip) { return ::inet_addr(ip ? ip : ""); }

void* initImLib(const char* module, const char* ip, uint16_t number) {
  IM_AGENT_INIT_S rec;
  std::memset(&rec, 0, sizeof rec);
  // The name must leave room for its terminating zero; a longer one is refused before the agent is
  // called.
  if (!module || std::strlen(module) >= sizeof rec.module) return nullptr;
  std::memcpy(rec.module, module, std::strlen(module) + 1);
  rec.number = number;
  rec.time_fn = &getSysTime;
  void* agent = IM_Agent_Init(&rec);
  if (!agent) return nullptr;
  const uint32_t addr = getActMpuIpAddr(ip);
  if (addr == 0xFFFFFFFFu) return nullptr;
  if (IM_Agent_SetMainBoardIP(agent, addr) != 0 || IM_Agent_SetLocalIP(agent, addr) != 0) return nullptr;
  return agent;
}

uint32_t GetSelfBoardIP(void) {
  uint32_t ip = 0;
  return DEVM_DB_GetSelfBoardIp(&ip) == 0 ? ip : 0;
}
}
