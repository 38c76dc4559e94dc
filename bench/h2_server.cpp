// A small HTTPS server for the HTTP/2 benchmark: the transport's own TLS listener set-up and HTTP/1.1
// engine (ALPN "h2" sessions included) with a handler that answers a fixed small body.
//   h2_server <port> <cert.pem> <key.pem> [body]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ziv/server/http1/http1.h"
#include "ziv/server/listen/listen.h"
#include "ziv/server/tls/tls.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: h2_server <port> <cert.pem> <key.pem> [body]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  static std::string body = argc > 4 ? argv[4] : "hello, world\n";
  ziv::core::config::HTTPConfig c;
  c.TLSCertFile = argv[2];
  c.TLSKeyFile = argv[3];
  ziv::server::http1::Options o;
  if (auto err = ziv::server::tls::BuildTlsContext(c, o.tls)) {
    std::fprintf(stderr, "tls: %s\n", err.Text().c_str());
    return 1;
  }
  o.handler = [](ziv::core::http::ResponseWriter& w, ziv::core::http::Request&) {
    w.GetHeader().Set("Content-Type", "text/plain");
    w.GetHeader().Set("Content-Length", std::to_string(body.size()));
    w.Write(body);
  };
  int fd = -1;
  if (auto err = ziv::server::listen::ListenTCP("127.0.0.1", std::atoi(argv[1]), fd)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  ziv::server::http1::HttpServer srv(o);
  auto err = srv.Serve(fd);
  std::fprintf(stderr, "serve: %s\n", err.Text().c_str());
  return 1;
}
