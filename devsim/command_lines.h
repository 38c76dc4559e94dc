#pragma once
// The command input of the simulators: one command a line on a descriptor (standard input).
#include <unistd.h>

#include <string>

namespace devsim {

// Reads what fd holds and calls onLine with every complete, non-empty line; a partial line waits in
// pending. False at the end of the input.
template <class F>
bool ReadCommandLines(int fd, std::string& pending, F onLine) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, static_cast<size_t>(n));
  size_t pos;
  while ((pos = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, pos);
    pending.erase(0, pos + 1);
    if (!line.empty()) onLine(line);
  }
  return true;
}

}  // namespace devsim
