#pragma once
// The three listeners of the web server: plain HTTP (or TLS) over the Unix socket, HTTPS on TCP, and
// the plain-HTTP listener that sends browsers to HTTPS. A listener object serves one run.
#include <memory>
#include <string>

#include "ziv/core/config/config.h"
#include "ziv/server_http.h"
#include "ziv/service.h"

namespace ziv {

// listen may be null (the listener's start then fails with its error text).
std::shared_ptr<Server> NewUdsServer(ziv::core::config::ListenConfig* listen, HttpHandler h);
std::shared_ptr<Server> NewTlsServer(ziv::core::config::ListenConfig* listen, HttpHandler h);
std::shared_ptr<Server> NewRedirectServer(ziv::core::config::ListenConfig* listen);

// The redirect listener's handler: POST connections are closed without an answer; every other method
// gets 303 to "https://<host without its port>:<tlsPort>".
HttpHandler RedirectHandler(int64_t tlsPort);

// Removes what stands at a socket path without following a symbolic link (a link is removed itself,
// a directory with everything below it). False when something is left.
bool RemoveSocketPath(const std::string& path);

}  // namespace ziv
