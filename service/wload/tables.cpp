// The fixed tables of the transfer service, its text helpers and its bookkeeping.
#include <algorithm>
#include <array>
#include <cctype>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "common/tolvutils/base64.h"
#include "service/wload/wload.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/files.h"

namespace service::wload {

namespace logs = ziv::core::logs;

// Holds the fixed tables and text helpers used by uploads and downloads, and the locked books in
// which transfers record what they hold. Token queues limit how many run at once, ClaimTable names
// one holder per target path, SpaceBook sums disk space promised but not yet written, and
// SessionFiles lists temporary files by session. Each book has its own mutex, and claims are given
// up by id, so a late call from a displaced upload changes nothing. The destructor here wipes
// pkiPwd so that it does not linger in freed memory.
wloadRequestData::~wloadRequestData() { common::rt::WipeString(pkiPwd); }

namespace {

// Callers select a list by its position, for example 6 for uploads to the device and 7 for
// downloads from it, so inserting one in the middle would shift their meaning. The views point at
// string literals, which last for the whole program.
const std::array<std::vector<std::string_view>, 9>& Lists() {
  static const std::array<std::vector<std::string_view>, 9> l = {{
      {"uploadFile", "importCfg"},
      {"downloadFile", "exportCfg", "exportSecurity"},
      {"asynchronousExport", "get_asynchronous_export_state"},
      {"start", "stop"},
      {"importupgradeCfg", "uploadCert", "importISPFile", "uploadVPNClient", "uploadVPNClientSign",
       "uploadVPNClientCrl"},
      {"policy_org", "sys_system", "alarm_org", "thrt_org", "idm_org", "downloadCert", "exportISP", "pkttrace",
       "ipsecdiagnose", "sys_operate", "sys_service", "trf_org", "downloadVPNClient", "thrt_packet",
       "CM_ExportApLogZip"},
      {"uploadConfigFile", "uploadSysFile", "uploadPatchFile", "uploadUrlFile", "uploadIndustryComplianceFile",
       "uploadUkwFile", "uploadContentSecFile"},
      {"currentconfig", "downloadSysFile", "downloadPatchFile", "downloadConfigFile", "downloadUrlFile",
       "downloadIndustryComplianceFile", "downloadUkwFile", "downloadContentSecFile"},
      {"currentconfig"},
  }};
  return l;
}

}  // namespace

bool InList(int list, std::string_view s) {
  // at() throws for a number outside 0 to 8; a negative one becomes a huge index and throws too.
  const auto& l = Lists().at(static_cast<size_t>(list));
  return std::find(l.begin(), l.end(), s) != l.end();
}

// The keys are the same seven types as list 6; a type added only there would run with the default
// rule. Each entry gives the check-software switch, the size limit in bytes (838860800 is 800 MiB,
// 268435456 is 256 MiB), the suffix bitmap and the prefix for the name sent to the check.
uploadConfigDef UploadRule(const std::string& type) {
  static const std::map<std::string, uploadConfigDef> rules = {
      {"uploadSysFile", {false, 838860800, 0x9, ""}},
      {"uploadPatchFile", {false, 838860800, 0x2000020000, ""}},
      {"uploadConfigFile", {false, 268435456, 0x2000220, ""}},
      {"uploadContentSecFile", {false, 268435456, 0x200000000, ""}},
      {"uploadUrlFile", {true, 268435456, 0x200000000, ""}},
      {"uploadIndustryComplianceFile", {true, 268435456, 0x100000000, "$_install_mod/"}},
      {"uploadUkwFile", {true, 268435456, 0x200000000, ""}},
  };
  auto it = rules.find(type);
  return it == rules.end() ? uploadConfigDef{} : it->second;
}

// The key is the complete message text, so a message that is reworded only where it is produced
// falls through to "517".
std::string UploadErrCode(const std::string& result) {
  static const std::map<std::string, std::string, std::less<>> codes = {
      {kNoSpace, "513"}, {kTooBig, "513"},   {"failed to read the content of the uploaded file", "514"},
      {kSuccess, "515"}, {kSameName, "518"}, {kNoToken, "580"},
      {kInvalidFile, "599"},
  };
  auto it = codes.find(result);
  return it == codes.end() ? "517" : it->second;
}

std::optional<std::string> TransferLang(uint32_t n) {
  if (n == 0) return "en";
  if (n == 1) return "zh_CN";
  return std::nullopt;
}

// Cuts at either kind of slash, since a client may send a full path of its own system:
// C:\docs\a.txt gives a.txt. A name that ends in a slash gives an empty string.
std::string CutName(std::string_view name) {
  size_t p = name.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

bool ValidFileName(std::string_view name) {
  if (!ziv::core::utils::CheckFileName(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Plain char may be signed, and the bytes of UTF-8 letters would then be negative and count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool checkFileSuffix(std::string_view name, int64_t bitmap) {
  if (name.empty()) return false;
  if (bitmap == kAllSuffixes) return true;
  std::string_view last = name;
  if (size_t s = last.rfind('/'); s != std::string_view::npos) last = last.substr(s + 1);
  size_t dot = last.rfind('.');
  // Only the last suffix of the last element counts: /x.y/a.tar.gz gives .gz, and /x.y/readme
  // gives an empty one, because the dot in the directory has been cut off.
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : last.substr(dot);
  const auto& names = ziv::core::utils::FileTypeNameArray();
  for (size_t i = 0; i < names.size() && i < 38; ++i) {
    // Bit i permits the suffix at position i of the name table: 0x9 permits positions 0 and 3. The
    // bound of 38 keeps the shift below the 64 bits of the value.
    if ((static_cast<uint64_t>(bitmap) >> i & 1) && names[i] == ext) return true;
  }
  return false;
}

// "/a/b/" gives "b", "///" gives "/" and an empty string stays empty.
std::string LastElement(std::string_view s) {
  if (s.empty()) return "";
  size_t end = s.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  s = s.substr(0, end + 1);
  size_t p = s.rfind('/');
  return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&apos;"; ++i; continue;
      default: break;
    }
    size_t n = common::rt::Utf8Len(s, i);
    // A byte that starts no valid sequence is replaced by U+FFFD, and the scan goes on one byte
    // later, so the loop always advances and the output stays valid UTF-8.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string CheckSoftwareXml(std::string_view name, int64_t messageId) {
  return "<rpc xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"" + std::to_string(messageId) +
         "\"><codesign:check-software xmlns:codesign=\"urn:norvex:yang:norvex-codesign\"><codesign:name>" +
         XmlEscape(name) + "</codesign:name></codesign:check-software></rpc>";
}

int64_t SessionIndexOf(std::string_view sessionId) {
  std::string out;
  if (!common::tolvutils::Base64StdDecode(sessionId, out)) logs::Error("[wload]base64 decode fail");
  return static_cast<int64_t>(std::min<size_t>(out.size(), 512));
}

// ---- tokens ----

bool TokenQueue::Take(int64_t capacity) {
  if (capacity < 1) capacity = 1;
  int64_t cur = taken_.load();
  while (cur < capacity) {
    // On failure cur is reloaded with the present count and tested against the capacity again, so
    // parallel takers cannot pass the limit. If the limit drops below the number taken, requests
    // are refused until enough tokens are back.
    if (taken_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

// There is no lower bound, so each successful Take must be matched by exactly one Give; a second
// one would admit a transfer too many.
void TokenQueue::Give() { taken_.fetch_sub(1); }

// ---- upload results ----

void StatusMap::Store(const std::string& sessionId, const std::string& timeFlag, const std::string& result) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& q = m_[sessionId];
  auto it = std::find_if(q.begin(), q.end(), [&](const auto& e) { return e.first == timeFlag; });
  // Removing the old entry and appending the new one makes a renewed result the youngest, so the
  // trimming below drops the results stored longest ago.
  if (it != q.end()) q.erase(it);
  q.emplace_back(timeFlag, result);
  while (q.size() > kPerSession) q.pop_front();
}

std::optional<std::string> StatusMap::Find(const std::string& sessionId, const std::string& timeFlag) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto s = m_.find(sessionId);
  if (s == m_.end()) return std::nullopt;
  for (const auto& [flag, result] : s->second)
    if (flag == timeFlag) return result;
  return std::nullopt;
}

void StatusMap::Forget(const std::string& sessionId) {
  std::lock_guard<std::mutex> lk(mu_);
  m_.erase(sessionId);
}

size_t StatusMap::Count(const std::string& sessionId) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto s = m_.find(sessionId);
  return s == m_.end() ? 0 : s->second.size();
}

// ---- claims ----

ClaimTable::Outcome ClaimTable::Claim(const std::string& path, const std::string& sessionId, uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(path);
  if (it == m_.end()) {
    m_[path] = Holder{sessionId, id, true};
    return Outcome::kClaimed;
  }
  // The same session may replace its own upload while that is still writing. Once the file is
  // written, or when another session holds the path, the claim is refused.
  if (it->second.session != sessionId || !it->second.writing) return Outcome::kRefused;
  // The new id displaces the old one: if 7 was writing and 8 takes over, Holds(path, 7) turns
  // false and Release(path, 7) leaves the claim of 8 in place.
  it->second = Holder{sessionId, id, true};
  return Outcome::kTakenOver;
}

void ClaimTable::Written(const std::string& path, uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(path);
  if (it != m_.end() && it->second.id == id) it->second.writing = false;
}

bool ClaimTable::Holds(const std::string& path, uint64_t id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(path);
  return it != m_.end() && it->second.id == id;
}

void ClaimTable::Release(const std::string& path, uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(path);
  if (it != m_.end() && it->second.id == id) m_.erase(it);
}

size_t StatusMap::Sessions() const {
  std::lock_guard<std::mutex> lk(mu_);
  return m_.size();
}

size_t ClaimTable::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return m_.size();
}

// ---- disk space ----

bool SpaceBook::Reserve(uint64_t dev, int64_t avail, int64_t want) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t& announced = m_[dev];
  // With 100 available and 60 announced, a request for 50 is refused and one for 40 accepted.
  // Subtracting instead of adding want keeps a huge want from overflowing.
  if (want > avail - announced) {
    // The lookup above creates an entry for a new device; it is removed again so that refusals
    // leave no empty entries.
    if (announced == 0) m_.erase(dev);
    return false;
  }
  announced += want;
  return true;
}

void SpaceBook::Written(uint64_t dev, int64_t count) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(dev);
  if (it == m_.end()) return;
  // Also used by an upload to return space it reserved but did not write. The minimum keeps the
  // sum from going below zero.
  it->second -= std::min(count, it->second);
  if (it->second <= 0) m_.erase(it);
}

int64_t SpaceBook::Announced(uint64_t dev) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(dev);
  return it == m_.end() ? 0 : it->second;
}

// ---- temporary files ----

std::shared_ptr<SessionFiles::List> SessionFiles::find(const std::string& sessionId, bool create) {
  // mu_ guards only the map and is released on return; the paths have their own lock in List. The
  // shared_ptr keeps a list alive for a caller even when TakeAll removes it from the map
  // meanwhile.
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(sessionId);
  if (it != m_.end()) return it->second;
  if (!create) return nullptr;
  return m_[sessionId] = std::make_shared<List>();
}

void SessionFiles::Add(const std::string& sessionId, const std::string& path) {
  auto l = find(sessionId, true);
  std::lock_guard<std::mutex> lk(l->mu);
  l->paths.push_back(path);
}

void SessionFiles::Remove(const std::string& sessionId, const std::string& path) {
  auto l = find(sessionId, false);
  if (!l) return;
  std::lock_guard<std::mutex> lk(l->mu);
  auto it = std::find(l->paths.begin(), l->paths.end(), path);
  if (it != l->paths.end()) l->paths.erase(it);
}

std::string SessionFiles::TakeByName(const std::string& sessionId, const std::string& name) {
  auto l = find(sessionId, false);
  if (!l) return "";
  std::lock_guard<std::mutex> lk(l->mu);
  for (auto it = l->paths.begin(); it != l->paths.end(); ++it) {
    const size_t slash = it->rfind('/'), dot = it->rfind('.');
    if (slash == std::string::npos || dot == std::string::npos || dot < slash) continue;
    // Compares what lies between the last slash and the last dot, which fits the names made by
    // openTemp: /dir/a.zip.uploadtemp42 matches "a.zip".
    if (it->compare(slash + 1, dot - slash - 1, name) != 0) continue;
    std::string p = std::move(*it);
    l->paths.erase(it);
    return p;
  }
  return "";
}

std::vector<std::string> SessionFiles::TakeAll(const std::string& sessionId) {
  std::shared_ptr<List> l;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = m_.find(sessionId);
    if (it == m_.end()) return {};
    // The list is detached under the map's lock and emptied under its own, so the two locks are
    // never held together.
    l = std::move(it->second);
    m_.erase(it);
  }
  std::lock_guard<std::mutex> lk(l->mu);
  return std::move(l->paths);
}

size_t SessionFiles::Sessions() {
  std::lock_guard<std::mutex> lk(mu_);
  return m_.size();
}

State& state() {
  static auto* s = new State;
  return *s;
}

}  // namespace service::wload
