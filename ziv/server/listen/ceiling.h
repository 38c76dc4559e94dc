#pragma once
// The connection ceiling of one listener (internal to the package; its tests drive it directly).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ziv/server/listen/listen.h"

namespace ziv::server::listen {

// The connection-state hook of one listener: the per-listener ceiling and the connection records.
// At the ceiling a new connection takes the place of the one that has waited longest for the rest of
// a request (a slow client's), which leaves the count at once; its own close report, which always
// comes later, is not counted again.
struct ConnLimitHook {
  std::atomic<int64_t> count{0};
  std::mutex mu;
  int64_t max = 0;
  ConnRecords records;
  std::weak_ptr<ziv::server::http1::HttpServer> server;  // set once it serves (under mu)
  // Shed and not counted any more, kept until their close reports (so that no other connection can
  // take the address of one meanwhile). Under mu.
  std::unordered_map<const ServerConn*, std::shared_ptr<ServerConn>> shed;
  void operator()(ServerConn* c, ziv::server::conn::ConnState s);
};

}  // namespace ziv::server::listen
