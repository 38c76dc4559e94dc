// The front end of the simulated device: accepts browser connections on TCP and carries each, byte for
// byte, to the worker's Unix socket over a socket bound to the peer name
// "<dir>/<client ip>#<client port>#<vpn>#<listen ip>#<listen port>" (the worker reads the client from it).
//
//   frontsim --listen 127.0.0.1:0 --socket /tmp/web_server.sock --peer-dir /tmp/peers [--vpn N]
//
// Events on standard output: {"ev":"ready","port":P}, {"ev":"open"|"close","peer":...} per connection.
// It ends at the end of its standard input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "devsim/sim_io.h"

namespace {

std::mutex g_out;

void Event(const char* ev, const std::string& peer) {
  std::lock_guard<std::mutex> lk(g_out);
  devsim::Emit({{"ev", ev}, {"peer", peer}});
}

// Copies from one socket to the other until the end of input, then passes the half-close on.
void Pump(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      off += static_cast<size_t>(w);
    }
  }
  ::shutdown(to, SHUT_WR);
}

void Serve(int client, std::string peerPath, std::string socketPath) {
  int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un local{}, remote{};
  local.sun_family = remote.sun_family = AF_UNIX;
  bool ok = up >= 0 && peerPath.size() < sizeof local.sun_path && socketPath.size() < sizeof remote.sun_path;
  if (ok) {
    std::memcpy(local.sun_path, peerPath.c_str(), peerPath.size() + 1);
    std::memcpy(remote.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(peerPath.c_str());
    ok = ::bind(up, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
         ::connect(up, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  Event("open", peerPath);
  if (ok) {
    std::thread back(Pump, up, client);
    Pump(client, up);
    back.join();
  }
  if (up >= 0) ::close(up);
  ::close(client);
  ::unlink(peerPath.c_str());
  Event("close", peerPath);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", socketPath = "/tmp/web_server.sock", peerDir = "/tmp", vpn = "0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--listen") listen = argv[i + 1];
    else if (k == "--socket") socketPath = argv[i + 1];
    else if (k == "--peer-dir") peerDir = argv[i + 1];
    else if (k == "--vpn") vpn = argv[i + 1];
  }
  auto colon = listen.rfind(':');
  std::string ip = listen.substr(0, colon);
  int port = std::atoi(listen.substr(colon + 1).c_str());
  std::string err;
  int listenPort = port;
  int lfd = devsim::ListenTcp(ip, listenPort, 128, err);
  if (lfd < 0) {
    std::fprintf(stderr, "frontsim: cannot listen on %s: %s\n", listen.c_str(), err.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lk(g_out);
    devsim::Emit({{"ev", "ready"}, {"port", listenPort}});
  }
  // The end of standard input ends the simulator, whatever connections are open.
  std::thread([] {
    char c[256];
    while (::read(0, c, sizeof c) > 0) {
    }
    std::fflush(stdout);
    ::_exit(0);
  }).detach();
  for (;;) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return 1;
    }
    char pip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, pip, sizeof pip);
    std::string path = peerDir + "/" + pip + "#" + std::to_string(ntohs(peer.sin_port)) + "#" + vpn + "#" + ip + "#" +
                       std::to_string(listenPort);
    std::thread(Serve, c, std::move(path), socketPath).detach();
  }
}
