#pragma once
// The root-CA download and the CA certificate names.
//
// A GET on the configured GetRootCAFileURL asks the master for the device's root CA ("GET_ROOT_CA",
// code "2", initiative 1) and waits up to 20 s for its answer, the command "CERT" (CertOnRecvCa):
//   "ERR"       200, "get root ca file failed."
//   any other   200, "application/x-x509-ca-cert", the last certificate of the PEM text (getLastCa)
//   none        500, "get ca timeout."
// One download runs at a time (a second waits, then sends its own request); answers already waiting
// when a download starts are late answers of earlier requests and are dropped. The answer queue holds
// one answer and exists from program load; an answer arriving while another waits replaces it, and
// CertOnRecvCa never waits, so the master's control loop is never held up.
//
// The CA names are set only by the master's commands ("2566", the snapshot "0E9D") and read by any
// task; the list has its own lock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/error.h"
#include "service/auth/certificate/pem.h"
#include "service/auth/config/config.h"
#include "ziv/application.h"
#include "ziv/core/router.h"

namespace service::auth::certificate {

using ziv::core::context::Transaction;

// The download with its answer queue. The process has one (ProcessRootCa); tests make their own.
class RootCaDownload {
 public:
  struct Options {
    std::function<void()> ask;      // sends the request to the master; empty: the control channel
    std::chrono::nanoseconds wait{0};  // 0: 20 s (scaled in test builds)
  };
  RootCaDownload();
  explicit RootCaDownload(Options o);
  RootCaDownload(const RootCaDownload&) = delete;
  RootCaDownload& operator=(const RootCaDownload&) = delete;

  // The master's answer; never waits (a waiting older answer is replaced).
  void OnAnswer(std::string text);
  // The download action: writes the answer of the transaction.
  void GetRootCert(Transaction& t);

 private:
  std::function<void()> ask_;
  std::chrono::nanoseconds wait_;
  common::rt::Chan<std::string> caAnswerQueue_{1};
  std::mutex caDownloadLock_;
};
RootCaDownload& ProcessRootCa();

// The controller of the root-CA route (action "GetRootCert").
class cerController : public ziv::core::BaseController {
 public:
  cerController();
};

// Registers GetRootCAFileURL with "get:GetRootCert" (nothing when the path is empty; a registration
// error is not reported).
void InitCertificateAuth(ziv::Application& app, const config::AuthServiceConfig& cfg);

// The master's command "CERT": hands the text to the download; no answer.
std::optional<std::string> CertOnRecvCa(std::string_view payload, std::string_view code);

// The CA certificate names, in order of adding; adding a held name or deleting an unknown one changes
// nothing. Both always succeed.
common::rt::Error AddCaCert(const std::string& name);
common::rt::Error DeleteCaCert(const std::string& name);
std::vector<std::string> GetCaCertFiles();

}  // namespace service::auth::certificate
