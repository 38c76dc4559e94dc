#include "ziv/server/poll/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/rt/duration.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/poll/pool.h"

namespace ziv::server::poll {

namespace logs = ziv::core::logs;

namespace {
// How long a newcomer waits for a descriptor when many holders asked back are still closing.
const std::chrono::nanoseconds kCrowdedWait = common::rt::Millis(50);
}  // namespace

// ---- the budget ----

Descriptors& Descriptors::Get() {
  static Descriptors* d = new Descriptors(OfProcess{});  // lives as long as the process
  return *d;
}

Descriptors::Descriptors(OfProcess) : process_(true) { Refresh(); }

Descriptors::Descriptors(int64_t limit) : process_(false) { SetLimit(limit); }

int64_t Descriptors::ReserveOf(int64_t limit) {
  // What the process holds itself (a few dozen when idle: the loops' sets, the listeners, the master's
  // and the device services' channels, logs) and what running handlers open for a while; more where
  // more connections may run handlers at once. Never more than half of the limit.
  return std::min(limit / 2, 64 + limit / 16);
}

void Descriptors::Refresh() {
  if (!process_) return;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const int64_t limit = rl.rlim_cur == RLIM_INFINITY ? int64_t{1} << 20 : static_cast<int64_t>(rl.rlim_cur);
  if (limit != Limit()) SetLimit(limit);
}

void Descriptors::SetLimit(int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  limit_.store(limit, std::memory_order_relaxed);
  size_.store(limit - ReserveOf(limit), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(mu_);
  WarnLocked();
}

void Descriptors::Expect(int64_t connections) {
  expected_.store(connections, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(mu_);
  WarnLocked();
}

void Descriptors::WarnLocked() {
  // A connection holds its socket and, while a file is part of its answer, the file's descriptor.
  const int64_t fit = Size() / 2, want = expected_.load(std::memory_order_relaxed);
  if (warned_ || want <= fit) return;
  warned_ = true;
  logs::Warn("[server] the descriptor limit %d holds %d connections with their answers' files, fewer than the %d "
             "set (MaxSocketNum): beyond them a new connection takes the place of a client that takes nothing",
             Limit(), fit, want);
}

bool Descriptors::Take() {
  const int64_t was = held_.fetch_add(1, std::memory_order_relaxed);
  if (was < Size()) return true;
  // Beyond the budget a quiet holder gives way. Holders asked back close a moment later, on their own
  // loops, and count until then: beyond half the reserve of them the newcomer waits a little for one.
  const bool crowded = was >= Size() + Reserve() / 2;
  if (crowded) Arm();
  const bool shed = Shed();
  if (crowded) {
    if (shed) Pool::Blocking();
    (void)AwaitGiveBack(shed ? kCrowdedWait : std::chrono::nanoseconds(0));
  }
  if (shed) return true;
  held_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

int Descriptors::Dup(int fd) {
  if (!Take()) return -1;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own >= 0) return own;
  const int err = errno;
  Give();
  if (err == EMFILE || err == ENFILE) Refresh();
  return -1;
}

void Descriptors::Close(int fd) {
  ::close(fd);
  Give();
}

bool Descriptors::Add() {
  const int64_t was = held_.fetch_add(1, std::memory_order_relaxed);
  return was < Size() || Shed();
}

void Descriptors::Give() {
  held_.fetch_sub(1, std::memory_order_relaxed);
  if (armed_.load(std::memory_order_relaxed) > 0) given_.TrySend(1);
}

void Descriptors::Arm() {
  armed_.fetch_add(1);
  while (given_.TryRecv()) {
  }
}

bool Descriptors::AwaitGiveBack(std::chrono::nanoseconds wait) {
  const bool got = wait.count() > 0 ? given_.RecvFor(wait).has_value() : given_.TryRecv().has_value();
  armed_.fetch_sub(1);
  return got;
}

}  // namespace ziv::server::poll
