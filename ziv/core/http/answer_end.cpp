#include "ziv/core/http/answer_end.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "common/rt/chan.h"

namespace ziv::core::http {
namespace {

struct Endings {
  std::mutex mu;
  long ending = 0;
  // Closed when an answer's end is over, which wakes every waiter; made by the first waiter.
  std::shared_ptr<common::rt::Chan<char>> over;
};

Endings& endings() {
  static auto* e = new Endings();
  return *e;
}

}  // namespace

AnswerEnding::AnswerEnding() {
  Endings& e = endings();
  std::lock_guard<std::mutex> lk(e.mu);
  ++e.ending;
}

AnswerEnding::~AnswerEnding() {
  if (!on_) return;
  Endings& e = endings();
  std::shared_ptr<common::rt::Chan<char>> over;
  {
    std::lock_guard<std::mutex> lk(e.mu);
    --e.ending;
    over = std::move(e.over);
  }
  if (over) over->Close();
}

bool TakeAfterAnswerEnds(const std::function<bool()>& take, common::rt::Duration wait) {
  if (take()) return true;
  Endings& e = endings();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::shared_ptr<common::rt::Chan<char>> over;
    {
      std::lock_guard<std::mutex> lk(e.mu);
      if (e.ending > 0) {
        if (!e.over) e.over = std::make_shared<common::rt::Chan<char>>(1);
        over = e.over;
      }
    }
    // Looked at after the count: what an answer that was no longer counted gave back is seen here.
    if (take()) return true;
    if (!over) return false;
    // Closed: an answer's end is over (or it was while this looked), and the take is tried again.
    if (!over->RecvUntil(deadline) && !over->Closed()) return take();
  }
}

long AnswersEnding() {
  Endings& e = endings();
  std::lock_guard<std::mutex> lk(e.mu);
  return e.ending;
}

}  // namespace ziv::core::http
