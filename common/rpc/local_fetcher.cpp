/*
 * Keeps one process-wide table from fetch key to local function, filled from two sides: worker
 * functions come through RegLocalFetchData, module functions through InitLocalFetcher. The latter
 * runs each module's init function and afterwards reads the registrations of all modules as one
 * JSON text from the bridge library. Lookups copy the entry out under a shared lock.
 * ExecLocalFetcher does not consult the table; it hands key and parameter straight to the library.
 */
#include "common/rpc/local_fetcher.h"

#include <cjson/cJSON.h>
#include <dlfcn.h>

#include <map>
#include <shared_mutex>

#include "common/rpc/rpc_glue.h"
#include "ziv/core/logs/logs.h"

namespace common::rpc {

namespace logs = ziv::core::logs;

namespace {

// Written while the services start and read afterwards; the lock keeps a display command that arrives
// during the start from reading a table being written.
std::shared_mutex g_localMu;
// Callers hold g_localMu. The map is never deleted, so it stays usable while other statics are
// destroyed at exit.
std::map<std::string, LocalFetchDataInfo>& LocalTable() {
  static auto* m = new std::map<std::string, LocalFetchDataInfo>;
  return *m;
}

void Store(const std::string& key, LocalFetchDataInfo info) {
  std::unique_lock<std::shared_mutex> lk(g_localMu);
  LocalTable()[key] = std::move(info);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

common::rt::Error InitLocalFetcher(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  for (const auto& p : paths) {
    if (p.empty()) continue;
    // A module that fails is logged and skipped, so the ones after it still load.
    if (auto err = rpcModInit(p)) logs::Debug("local so=%s ret=%s", BaseName(p), err);
  }
  // Runs once after the loop, when every module has had its chance to register, and also when none
  // loaded.
  appendLocalFetcher();
  return {};
}

common::rt::Error rpcModInit(const std::string& path) {
  char* native = native_copy(path.data(), path.size());
  if (!native) return common::rt::Error("dlopen " + path + " error:out of memory");
  // With RTLD_LAZY functions are bound at their first call, so an unresolved one need not fail
  // here.
  void* h = ::dlopen(native, RTLD_LAZY);
  std::free(native);
  if (!h) {
    const char* e = ::dlerror();
    return common::rt::Error("dlopen " + path + " error:" + (e ? e : ""));
  }
  // 13 is the length of the name without its terminator.
  char* sym = native_copy("wrpc_mod_init", 13);
  void* entry = sym ? ::dlsym(h, sym) : nullptr;
  std::free(sym);
  if (!entry) {
    ::dlclose(h);
    return common::rt::Error("dlsym " + path + " error: not find wrpc_mod_init function");
  }
  int rc = wrpc_mod_init_bridge(reinterpret_cast<int (*)()>(entry));
  if (rc != 0) {
    ::dlclose(h);
    return common::rt::Error("dlsym " + path + " error: exec wrpc_mod_init err=" + std::to_string(rc));
  }
  return {};  // the module stays loaded for the life of the process
}

void appendLocalFetcher() {
  char* native = tolv_get_all_reginfo_str();
  if (!native || !*native) {
    if (native) cJSON_free(native);
    return;
  }
  std::string text(native);
  cJSON_free(native);
  ServerRegList list;
  std::string err;
  if (!DecodeRegList(text, list, err)) {
    logs::Error("[wprc]failure to get reg info, err=%s", err);
    return;
  }
  // Entries of the same name overwrite each other, the last one winning, and a worker function
  // already stored under that name is replaced too.
  for (const auto& e : list.ServerRegInfo)
    Store(e.MappingString, LocalFetchDataInfo{nullptr, FuncInfo{e.MappingString, 0, e.TaskName, e.OpType, e.SupportVsys}, true});
}

void RegLocalFetchData(LocalFetchDataCb cb, FuncInfo info) {
  // The key is copied out first because info is moved from in the next statement.
  std::string key = info.FuncName;
  Store(key, LocalFetchDataInfo{std::move(cb), std::move(info), false});
}

bool GetLocalFetcher(const std::string& key, LocalFetchDataInfo& out) {
  std::shared_lock<std::shared_mutex> lk(g_localMu);
  auto it = LocalTable().find(key);
  if (it == LocalTable().end()) return false;
  // The copy lets the caller run the callback without holding the lock.
  out = it->second;
  return true;
}

std::pair<std::string, bool> ExecLocalFetcher(const std::string& key, const std::string& param) {
  char* p = native_copy(param.data(), param.size());
  char* k = native_copy(key.data(), key.size());
  const char* res = (p && k) ? tolv_wrpc_exec(k, p) : nullptr;
  // An empty text from the library gives "" and true, a null one "" and false. The text is copied
  // before the arguments are freed, so a result that points into them is still readable.
  std::pair<std::string, bool> out{res ? std::string(res) : std::string(), res != nullptr};
  std::free(p);
  std::free(k);
  return out;  // the library's text stays the library's
}

std::vector<FuncInfo> GetLocalFuncInfos() {
  std::vector<FuncInfo> out;
  std::shared_lock<std::shared_mutex> lk(g_localMu);
  // The map is ordered, so the entries come out sorted by key.
  for (const auto& [key, e] : LocalTable()) out.push_back(e.FetchInfo);
  return out;
}

}  // namespace common::rpc
