// A small HTTPS server for the HTTP/2 benchmark: TLS with ALPN ("h2", then "http/1.1"), every h2
// connection served by ServeHTTP2 with a handler that answers a fixed small body. Used by
// bench/h2_bench.sh until it runs against the worker's own TLS listener.
//   h2_server <port> <cert.pem> <key.pem> [body]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/rt/go.h"
#include "ziv/http2_server.h"

namespace {

class SslTransport : public ziv::Http2Transport {
 public:
  SslTransport(SSL* ssl, int fd, std::string peer) : ssl_(ssl), fd_(fd), peer_(std::move(peer)) {}
  long Read(char* buf, size_t n, std::chrono::nanoseconds wait, int wakeFd) override {
    if (SSL_pending(ssl_) == 0) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int ms = wait.count() < 0 ? -1 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      int r = ::poll(p, wakeFd >= 0 ? 2 : 1, ms);
      if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return r < 0 && errno != EINTR ? -1 : 0;
    }
    int got = SSL_read(ssl_, buf, static_cast<int>(n));
    if (got > 0) return got;
    int e = SSL_get_error(ssl_, got);
    return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? 0 : -1;
  }
  bool WriteAll(const char* data, size_t n) override {
    while (n > 0) {
      int w = SSL_write(ssl_, data, static_cast<int>(n));
      if (w > 0) {
        data += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      int e = SSL_get_error(ssl_, w);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 1000);
    }
    return true;
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string PeerName() const override { return peer_; }

 private:
  SSL* ssl_;
  int fd_;
  std::string peer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: h2_server <port> <cert.pem> <key.pem> [body]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  static std::string body = argc > 4 ? argv[4] : "hello, world\n";
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 || SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(ctx, ziv::SelectAlpnH2, nullptr);

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  static const ziv::Http2Handler handler = [](ziv::core::http::ResponseWriter& w, ziv::core::http::Request&) {
    w.GetHeader().Set("Content-Type", "text/plain");
    w.GetHeader().Set("Content-Length", std::to_string(body.size()));
    w.Write(body);
  };
  for (;;) {
    sockaddr_in pa{};
    socklen_t pl = sizeof pa;
    int fd = ::accept(ls, reinterpret_cast<sockaddr*>(&pa), &pl);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &pa.sin_addr, ip, sizeof ip);
    std::string peer = std::string(ip) + ":" + std::to_string(ntohs(pa.sin_port));
    common::rt::Go("BenchConn", [ctx, fd, peer] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1 && ziv::NegotiatedH2(ssl)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        SslTransport t(ssl, fd, peer);
        ziv::ServeHTTP2(t, handler);
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
}
