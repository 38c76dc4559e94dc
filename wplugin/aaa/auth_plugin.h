#pragma once
// The authentication plug-in type (0): a shared library found under a built-in list of candidate paths
// (empty in this worker, so nothing is loaded) whose "auth_stub_init" is called once loaded; and the
// functions the worker exports for a plug-in's use.
//
// A candidate loads only from a safe place: its resolved path is a regular file owned by root or by
// the worker's user and writable by no one else, in a directory likewise. The file is opened once
// (without following a final link), checked on the open descriptor and loaded through
// /proc/self/fd/<n>; any other candidate is refused ("[plugin]refuse unsafe plugin %s").
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "wplugin/plugin_service.h"

extern "C" {
// The handle of the loaded authentication plug-in (NULL when none).
extern void* g_auth_handle;
// 0 loaded (its "auth_stub_init" was called), 1 not loaded.
int load_auth_plugin(const char* path);

// The helpers exported for plug-ins (the worker itself does not call them).
int getSysTime(void* record7);
int tolvReportLogById(uint32_t a, uint32_t logId, const char* text);
void* getObjectHandle(uint32_t a, uint32_t b, uint32_t c);
uint32_t getActMpuIpAddr(const char* ip);
void* initImLib(const char* module, const char* ip, uint16_t number);
uint32_t GetSelfBoardIP(void);
}

namespace wplugin::aaa {

class AuthPluginModule final : public PluginModule {
 public:
  ziv::Error LoadPlugin() override;
};

// The candidate paths, in order (empty; tests replace the list).
std::vector<std::string>& AuthPluginCandidates();

// getSysTime for a given time (tests).
int getSysTimeAt(std::time_t when, void* record7);

}  // namespace wplugin::aaa
