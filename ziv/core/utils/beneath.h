#pragma once
// Opening paths beneath a directory: every element of the path, symbolic links included, must resolve
// inside the directory. A link that stays inside is followed; an absolute link, or ".." climbing above
// the directory, fails with EXDEV; a loop fails with ELOOP. The kernel's openat2 (RESOLVE_BENEATH) does
// the work where it exists; elsewhere the same rules are applied element by element.
//
//   Fd root(::open("/opt/zuvv8/home/logfile", O_PATH | O_DIRECTORY | O_CLOEXEC));
//   Fd f(OpenBeneath(root.get(), "x/app.log", O_RDONLY));
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

namespace ziv::core::utils {

// An owned descriptor (closed when it goes).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens rel (relative; "" is the directory itself) beneath dirfd with flags (O_CLOEXEC is added).
// -1 with errno on failure.
int OpenBeneath(int dirfd, std::string_view rel, int flags);
// The status of what rel resolves to beneath dirfd; false with errno.
bool StatBeneath(int dirfd, std::string_view rel, struct stat& st);

namespace detail {
// Applies the rules element by element even where openat2 exists (tests of the fallback).
void ForceManualResolve(bool on);
}  // namespace detail

}  // namespace ziv::core::utils
