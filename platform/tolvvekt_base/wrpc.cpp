// Fetch-key calls on RPC servers and the fetch functions of local modules (see tolvvekt_base.h).
#include <cjson/cJSON.h>
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ddm_osal.h"
#include "tolvvekt_base.h"

// These checks pin the 64-bit layout of structures shared with callers, so a moved or resized
// field stops the build instead of shifting what the other side reads.
static_assert(sizeof(VEKT_INVOKE_ATTR_S) == 80 && offsetof(VEKT_INVOKE_ATTR_S, uiTimeOutS) == 8 &&
                  offsetof(VEKT_INVOKE_ATTR_S, uiReserved) == 12 && offsetof(VEKT_INVOKE_ATTR_S, aucReserved) == 32,
              "call attributes layout");
static_assert(sizeof(wrpc_callback_param_struct) == 64 && offsetof(wrpc_callback_param_struct, callbackType) == 8 &&
                  offsetof(wrpc_callback_param_struct, requestParam) == 16 &&
                  offsetof(wrpc_callback_param_struct, fileQuery) == 24 &&
                  offsetof(wrpc_callback_param_struct, sessionIndex) == 32 &&
                  offsetof(wrpc_callback_param_struct, globalId) == 40 &&
                  offsetof(wrpc_callback_param_struct, asynExportSwitch) == 48 &&
                  offsetof(wrpc_callback_param_struct, fileName) == 56,
              "call request layout");
static_assert(sizeof(wrpc_callback_rst_struct) == 64 && offsetof(wrpc_callback_rst_struct, filePath) == 8 &&
                  offsetof(wrpc_callback_rst_struct, fileState) == 16 &&
                  offsetof(wrpc_callback_rst_struct, fileTypeBitMap) == 24 &&
                  offsetof(wrpc_callback_rst_struct, fileTypeSizeLimit_len) == 32 &&
                  offsetof(wrpc_callback_rst_struct, fileTypeSizeLimit) == 40 &&
                  offsetof(wrpc_callback_rst_struct, deleteExportFileFlag) == 48 &&
                  offsetof(wrpc_callback_rst_struct, deleteUploadFileFlag) == 56,
              "call result layout");

namespace {

// ---- memory handed out ----

struct Allocator {
  DDM_OsalMemCacheAlloc_PF alloc = nullptr;  // null: malloc
};

// Chosen once, at the first allocation, and kept for the life of the process. The module allocator
// is used only if its flag function is loaded and answers 1; otherwise malloc serves.
const Allocator& TheAllocator() {
  static const Allocator a = [] {
    Allocator r;
    auto flag = reinterpret_cast<DDM_OsalMemUseFlagGet_PF>(::dlsym(RTLD_DEFAULT, "DDM_OsalMemUseFlagGet"));
    if (flag && flag(DDM_MODULE_TOLV) == 1) {
      auto alloc = reinterpret_cast<DDM_OsalMemCacheAlloc_PF>(::dlsym(RTLD_DEFAULT, "DDM_OsalMemCacheAlloc"));
      // The free function is only looked up, not called: without it, blocks handed out could not
      // be given back, so malloc stays in use.
      if (alloc && ::dlsym(RTLD_DEFAULT, "DDM_OsalMemFree")) r.alloc = alloc;
    }
    return r;
  }();
  return a;
}

void* Alloc(size_t size) {
  const Allocator& a = TheAllocator();
  // Asks for at least one byte, so a null result is not mistaken for an empty block.
  if (size == 0) size = 1;
  return a.alloc ? a.alloc(size, DDM_MODULE_TOLV, "tolvvekt_base") : std::malloc(size);
}

// ---- JSON texts ----

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // The lead byte gives the length and the top bits. C3 A9 starts with 3, and the next byte makes
  // it 3 << 6 | 0x29, which is 0xE9.
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is invalid, and the bytes after it must not be read.
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (s[i + k] & 0x3F);
  }
  // The smallest code point for each length rejects overlong forms: C0 80 decodes to 0, below
  // 0x80. Surrogates and values above 0x10FFFF are refused as well.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// A JSON string of the NUL-terminated text; bytes that are not UTF-8 become U+FFFD.
void AppendText(std::string& out, const char* text) {
  static const char* hex = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  out += '"';
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    } else if (size_t len = Utf8Len(s, n, i)) {
      out.append(text + i, len);
      i += len;
    } else {
      // Skips just one byte, so what follows a bad lead byte is examined afresh: E2 41 gives the
      // replacement character and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

// Callers share one first flag per object, which keeps the comma off its first member. The key is
// written unescaped, so it has to be plain text.
void Member(std::string& out, bool& first, const char* key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

void TextMember(std::string& out, bool& first, const char* key, const char* text) {
  if (!text) return;  // an absent text is left out
  Member(out, first, key);
  AppendText(out, text);
}

void IntMember(std::string& out, bool& first, const char* key, int64_t v) {
  Member(out, first, key);
  out += std::to_string(v);
}

// Packs two results into one return value, ok in the low half and the error in the high half:
// Outcome(0, 5) is 0x500000000.
constexpr uint64_t Outcome(uint32_t ok, uint32_t err) { return uint64_t{ok} | uint64_t{err} << 32; }

// ---- modules ----

struct LocalFunc {
  std::string taskName;
  int32_t opType = 0;
  int32_t supportVsys = 0;
  char* (*fn)(const char*) = nullptr;
};

// Guards the map of registered functions; it is held for lookups and changes but not while a
// registered function runs.
std::mutex g_funcsMu;
std::map<std::string, LocalFunc>& Funcs() {
  static auto* m = new std::map<std::string, LocalFunc>;  // lives as long as the process
  return *m;
}

struct FreeText {
  // Results of local functions are released with free, so those functions must return malloc
  // memory or null.
  void operator()(char* p) const { std::free(p); }
};
// One result per thread, owned here and valid until that thread's next tolv_wrpc_exec or its end.
thread_local std::unique_ptr<char, FreeText> t_execResult;

}  // namespace

extern "C" {

int tolv_wrpc_get_callback_infos(void** record, char** text, const VEKT_INVOKE_ATTR_S* attr) {
  if (!record || !text || !attr) return VEKT_ERR_INVALID;
  *record = nullptr;
  *text = nullptr;
  // Checked after both outputs were cleared, so a missing client leaves the caller with nulls and
  // no stale pointers.
  if (!attr->pClient) return VEKT_ERR_INVALID;
  *record = Alloc(16);
  if (*record) std::memset(*record, 0, 16);
  // A bare member without braces, for example "marker":5.
  std::string members = "\"marker\":" + std::to_string(attr->uiReserved);
  VEKT_ANSWER_S a;
  // Cleared first so that fields the call leaves unset reach the caller as null or 0.
  std::memset(&a, 0, sizeof a);
  int rc = VEKT_Invoke(attr->pClient, "reglist", attr->uiTimeOutS, members.c_str(), &Alloc, &a);
  *text = a.pText;  // whatever was allocated belongs to the caller
  return rc;
}

uint64_t tolv_wrpc_callback_by_key(const wrpc_callback_param_struct* req, wrpc_callback_rst_struct* rst,
                                   const VEKT_INVOKE_ATTR_S* attr) {
  // On this path the result structure is left untouched; past it, every result field is assigned
  // even if the call fails.
  if (!req || !rst || !attr || !attr->pClient) return Outcome(0, VEKT_ERR_INVALID);
  std::string m = "\"req\":{";
  bool first = true;
  TextMember(m, first, "mappingStr", req->mappingStr);
  IntMember(m, first, "callbackType", req->callbackType);
  TextMember(m, first, "requestParam", req->requestParam);
  TextMember(m, first, "fileQuery", req->fileQuery);
  IntMember(m, first, "sessionIndex", req->sessionIndex);
  IntMember(m, first, "globalId", req->globalId);
  IntMember(m, first, "asynExportSwitch", req->asynExportSwitch);
  TextMember(m, first, "fileName", req->fileName);
  m += '}';
  VEKT_ANSWER_S a;
  std::memset(&a, 0, sizeof a);
  int rc = VEKT_Invoke(attr->pClient, "call", attr->uiTimeOutS, m.c_str(), &Alloc, &a);
  // Copied before rc is looked at, so that anything allocated for a failed call still reaches the
  // caller, who can then release it.
  rst->getDataResult = a.pText;
  rst->filePath = a.pFilePath;
  rst->fileState = a.iFileState;
  rst->fileTypeBitMap = a.llFileTypeBitMap;
  rst->fileTypeSizeLimit_len = a.uiSizeLimitLen;
  rst->fileTypeSizeLimit = a.pSizeLimit;
  rst->deleteExportFileFlag = a.llDeleteExportFileFlag;
  rst->deleteUploadFileFlag = a.llDeleteUploadFileFlag;
  // A failed invocation reports its own code with ok 0; otherwise the pair from the answer is
  // passed on.
  if (rc != 0) return Outcome(0, static_cast<uint32_t>(rc));
  return Outcome(a.uiOk, a.uiErrno);
}

int tolv_wrpc_reg_local_func(const char* mapStr, const char* taskName, int32_t opType, int32_t supportVsys,
                             char* (*fn)(const char* param)) {
  if (!mapStr || !*mapStr || !fn) return VEKT_ERR_INVALID;
  std::lock_guard<std::mutex> lk(g_funcsMu);
  // Registering the same mapStr again replaces the earlier entry, and a null task name is stored
  // as empty text.
  Funcs()[mapStr] = LocalFunc{taskName ? taskName : "", opType, supportVsys, fn};
  return 0;
}

// Lists the registrations in key order as JSON, or returns null if there are none. The text is a
// new cJSON allocation that the caller must release.
char* tolv_get_all_reginfo_str(void) {
  std::lock_guard<std::mutex> lk(g_funcsMu);
  if (Funcs().empty()) return nullptr;
  cJSON* root = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(root, "regInf");
  for (const auto& [key, f] : Funcs()) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "mapStr", key.c_str());
    cJSON_AddNumberToObject(e, "MID", 0);
    cJSON_AddNumberToObject(e, "SID", 0);
    cJSON_AddNumberToObject(e, "fTypBmp", 0);
    cJSON_AddNumberToObject(e, "noDelTmp", 0);
    cJSON_AddNumberToObject(e, "isAsyn", 0);
    cJSON_AddNumberToObject(e, "intervalTime", 0);
    cJSON_AddNumberToObject(e, "expireTime", 0);
    cJSON_AddNumberToObject(e, "supportVsys", f.supportVsys);
    cJSON_AddStringToObject(e, "taskName", f.taskName.c_str());
    cJSON_AddNumberToObject(e, "opType", f.opType);
    cJSON_AddItemToArray(list, e);
  }
  char* out = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return out;
}

char* tolv_wrpc_exec(const char* mapStr, const char* param) {
  // The previous result is freed even if this call then fails, so neither mapStr nor param may
  // point into it.
  t_execResult.reset();
  if (!mapStr) return nullptr;
  char* (*fn)(const char*) = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_funcsMu);
    auto it = Funcs().find(mapStr);
    // Only the pointer is taken under the lock. The function runs after it is released, so it may
    // register others without blocking itself.
    if (it != Funcs().end()) fn = it->second.fn;
  }
  if (!fn) return nullptr;
  // The returned text remains owned by the thread's slot, so the caller must not free it.
  t_execResult.reset(fn(param ? param : ""));
  return t_execResult.get();
}

}  // extern "C"
