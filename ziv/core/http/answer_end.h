#pragma once
// The end of an answer and what its handler left for it (ResponseWriter::AfterAnswer).
//
// What is given back there (a download's permit, say) comes back a moment after the answer's last
// bytes have gone to the socket, while a client that has read them all may already ask again. So a
// writer marks the answer as ending from before its last bytes go out until what was left for its end
// has run, and a request that finds such a thing still taken may wait briefly for the answers that are
// ending: it is refused only when none of them gave back what it needs.
#include <atomic>
#include <functional>

#include "common/rt/duration.h"

namespace ziv::core::http {

// Marks one answer as ending while it lives (moved, the mark goes with it).
class AnswerEnding {
 public:
  AnswerEnding();
  AnswerEnding(AnswerEnding&& o) noexcept : on_(o.on_) { o.on_ = false; }
  AnswerEnding(const AnswerEnding&) = delete;
  AnswerEnding& operator=(const AnswerEnding&) = delete;
  AnswerEnding& operator=(AnswerEnding&&) = delete;
  ~AnswerEnding();

 private:
  bool on_ = true;
};

// Calls take until it succeeds; while it fails and answers are ending, waits for the next of them to
// end, at most `wait` in all. False once it failed with no answer ending (or the wait is over).
bool TakeAfterAnswerEnds(const std::function<bool()>& take, common::rt::Duration wait);

// How many answers are ending now (for tests).
long AnswersEnding();

namespace seams {
// Called before what a handler left for the end of its answer runs (the answer is out, or cannot go
// out any more). Unset (null) outside tests.
inline std::atomic<void (*)()> answerEnd{nullptr};
}  // namespace seams

}  // namespace ziv::core::http
