/*
 * Opens a path so that it cannot leave a starting directory, through openat2 or, failing that, by
 * walking the elements in user space. OpenBeneath tries the system call first; the first ENOSYS
 * sets a process-wide flag that sends later calls straight to ManualOpen. The walk keeps a stack
 * of open directories, and splices link targets into the queue of names still to resolve.
 * StatBeneath builds on the same opening, so both obey one set of rules.
 */
#include "ziv/core/utils/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <vector>

namespace ziv::core::utils {

namespace {

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

std::atomic<bool> g_forceManual{false};
std::atomic<bool> g_noOpenat2{false};  // the kernel (or an emulator) lacks openat2

constexpr int kMaxLinks = 40;

// Empty elements vanish: "a//b/" gives "a" and "b". With front set, the parts go in as one block
// and keep their order ahead of what was pending.
void SplitInto(std::string_view p, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  if (front) out.insert(out.begin(), parts.begin(), parts.end());
  else out.insert(out.end(), parts.begin(), parts.end());
}

// The element-by-element resolution: a chain of directories from dirfd down, ".." popping one.
int ManualOpen(int dirfd, std::string_view rel, int flags) {
  if (!rel.empty() && rel.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::deque<std::string> pending;
  SplitInto(rel, pending, false);
  std::vector<Fd> chain;  // directories below dirfd; empty: dirfd itself
  auto cur = [&] { return chain.empty() ? dirfd : chain.back().get(); };
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // An empty stack means the walk stands at dirfd, so one more ".." would leave it. Popping
      // the stack never asks the file system for a parent.
      if (chain.empty()) {
        errno = EXDEV;
        return -1;
      }
      chain.pop_back();
      continue;
    }
    struct stat st;
    if (::fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      // Counts links over the whole walk, not per element; the 41st fails, which is what ends a
      // loop.
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      ssize_t n = ::readlinkat(cur(), name.c_str(), target.data(), target.size());
      if (n < 0) return -1;
      target.resize(static_cast<size_t>(n));
      if (target.empty()) {
        errno = ENOENT;
        return -1;
      }
      if (target.front() == '/') {
        errno = EXDEV;
        return -1;
      }
      // The stack is unchanged, so the target resolves from the directory holding the link. For
      // b/up_inside -> ../a/f.log the queue becomes "..", "a", "f.log", and ".." pops b.
      SplitInto(target, pending, true);
      continue;
    }
    // O_NOFOLLOW matters although the entry was just checked: a link put in its place since then
    // is not followed.
    if (pending.empty()) return ::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    int d = ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return -1;
    chain.emplace_back(d);
  }
  // The directory reached itself.
  if (chain.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC);
  return ::openat(chain.back().get(), ".", flags | O_CLOEXEC);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenBeneath(int dirfd, std::string_view rel, int flags) {
  // c_str() would end the path at the NUL, and a different path would be opened.
  if (rel.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  if (!g_forceManual.load() && !g_noOpenat2.load()) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // openat2 fails with ENOENT on an empty path, so the directory itself is asked for as ".".
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    for (;;) {
      long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // Under RESOLVE_BENEATH the kernel returns EAGAIN when a rename or mount races with a ".."
      // step; trying again is the expected answer.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      g_noOpenat2.store(true);
      break;
    }
  }
  return ManualOpen(dirfd, rel, flags);
}

bool StatBeneath(int dirfd, std::string_view rel, struct stat& st) {
  // O_PATH needs no read permission on the target and does not wait on a FIFO or touch a device.
  Fd f(OpenBeneath(dirfd, rel, O_PATH));
  if (!f) return false;
  return ::fstat(f.get(), &st) == 0;
}

namespace detail {
void ForceManualResolve(bool on) { g_forceManual.store(on); }
}  // namespace detail

}  // namespace ziv::core::utils
