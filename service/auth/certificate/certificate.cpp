/*
 * Passes the master's root CA to a waiting web request and keeps the list of CA names. A download
 * empties the queue, asks the master, then waits on the queue, which CertOnRecvCa fills from the
 * control side. The route and the command must meet in the same ProcessRootCa object, or the
 * answer would reach a queue nobody reads. The names sit behind their own mutex, so a long
 * download does not hold up name changes.
 */
#include "service/auth/certificate/certificate.h"

#include <algorithm>

#include "cmd/worker/channel/channel.h"
#include "common/rt/duration.h"
#include "ziv/core/logs/logs.h"

namespace service::auth::certificate {

namespace logs = ziv::core::logs;

namespace {

struct CaCertList {
  std::mutex mu;
  std::vector<std::string> names;
};
// Never destroyed, so a task still running at process exit can use the list.
CaCertList& caCertList() {
  static auto* l = new CaCertList;
  return *l;
}

// Everything exists from program load, so a "CERT" that comes before the service start finds its queue.
struct AtLoad {
  AtLoad() {
    ProcessRootCa();
    caCertList();
  }
} g_atLoad;

void AskMaster() { cmd::worker::channel::SendControlToMaster("GET_ROOT_CA", "2", 1); }

}  // namespace

RootCaDownload::RootCaDownload() : RootCaDownload(Options{}) {}

RootCaDownload::RootCaDownload(Options o)
    : ask_(o.ask ? std::move(o.ask) : std::function<void()>(&AskMaster)),
      wait_(o.wait > std::chrono::nanoseconds::zero() ? o.wait : common::rt::Seconds(20)) {}

void RootCaDownload::OnAnswer(std::string text) {
  // Only the control loop puts answers; downloads only take them. So after one drop there is room.
  while (!caAnswerQueue_.TrySend(text)) (void)caAnswerQueue_.TryRecv();
}

void RootCaDownload::GetRootCert(Transaction& t) {
  // Held through the whole wait: a second request may wait out the first one's 20 s before its own
  // 20 s begin.
  std::lock_guard<std::mutex> lk(caDownloadLock_);
  // Has to come before ask_(): emptying the queue afterwards could throw away the answer to this
  // very request.
  while (caAnswerQueue_.TryRecv()) {
  }
  ask_();
  auto answer = caAnswerQueue_.RecvFor(wait_);
  // Only the absence of a message counts as a timeout; an empty text is an answer and gives an
  // empty certificate body.
  if (!answer) {
    t.WriteHeader(500);
    (void)t.WriteString("get ca timeout.");
    return;
  }
  if (*answer == "ERR") {
    (void)t.WriteString("get root ca file failed.");
    return;
  }
  logs::Info("[certificate] get ca by local cert success.");
  t.Output.SetHeader("Content-Type", "application/x-x509-ca-cert");
  (void)t.WriteString(getLastCa(*answer));
}

RootCaDownload& ProcessRootCa() {
  static auto* d = new RootCaDownload;  // lives as long as the process
  return *d;
}

cerController::cerController() {
  AddAction("GetRootCert", [](Transaction& t) { ProcessRootCa().GetRootCert(t); });
}

void InitCertificateAuth(ziv::Application& app, const config::AuthServiceConfig& cfg) {
  if (cfg.GetRootCAFileURL.empty()) return;
  (void)app.Router(cfg.GetRootCAFileURL, std::make_shared<cerController>(), {"get:GetRootCert"});
}

std::optional<std::string> CertOnRecvCa(std::string_view payload, std::string_view) {
  ProcessRootCa().OnAnswer(std::string(payload));
  return std::nullopt;
}

common::rt::Error AddCaCert(const std::string& name) {
  auto& l = caCertList();
  std::lock_guard<std::mutex> lk(l.mu);
  // Search and insertion share one lock, so two tasks adding the same name cannot both insert it.
  if (std::find(l.names.begin(), l.names.end(), name) != l.names.end()) {
    logs::Info("[certificate] add ca cert exist: %s", name);
    return {};
  }
  logs::Info("[certificate] add ca file %s .", name);
  l.names.push_back(name);
  return {};
}

common::rt::Error DeleteCaCert(const std::string& name) {
  auto& l = caCertList();
  std::lock_guard<std::mutex> lk(l.mu);
  auto it = std::find(l.names.begin(), l.names.end(), name);
  if (it == l.names.end()) {
    logs::Warn("[certificate] delete ca cert %s not find.", name);
    return {};
  }
  // One erase is enough because AddCaCert keeps names unique; the others keep their order.
  l.names.erase(it);
  logs::Info("[certificate] ca cert deleted: %s", name);
  return {};
}

std::vector<std::string> GetCaCertFiles() {
  std::vector<std::string> names;
  {
    // The lock covers only the copy, so the logging below does not delay other users of the list.
    auto& l = caCertList();
    std::lock_guard<std::mutex> lk(l.mu);
    names = l.names;
  }
  for (const auto& n : names) logs::Warn("[certificate] get ca filename=%s", n);
  return names;
}

}  // namespace service::auth::certificate
