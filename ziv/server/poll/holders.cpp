/*
 * Owners and the list settle each holder's fate through one atomic, since_: Quiet, Touch and Busy
 * change it without a lock, and AskBackFirst claims a quiet holder by swapping in kAskedBack,
 * which nothing here undoes. The list's mutex guards the links, not the times, so a scan's choice
 * counts only once its swap succeeds.
 */
#include "ziv/server/poll/holders.h"

#include <algorithm>

namespace ziv::server::poll {

Holder::~Holder() = default;

bool Holder::Quiet(int64_t sinceNs) {
  // Zero means busy and -1 asked back, so a start time of 0 or less becomes 1.
  sinceNs = std::max<int64_t>(sinceNs, 1);
  int64_t v = since_.load(std::memory_order_relaxed);
  do {
    if (v == kAskedBack) return false;
  } while (!since_.compare_exchange_weak(v, sinceNs, std::memory_order_relaxed));
  if (!mayBeListed_) {
    mayBeListed_ = true;
    list_.Link(*this);
  }
  return true;
}

void Holder::Touch(int64_t nowNs) {
  // Holders touched often by many threads (a page many streams read) are written once a millisecond.
  constexpr int64_t kGrain = 1'000'000;
  int64_t v = since_.load(std::memory_order_relaxed);
  // A failed swap reloads v, so a holder that turned busy or asked back meanwhile ends the loop
  // unchanged.
  while (v > 0 && nowNs - v >= kGrain && !since_.compare_exchange_weak(v, nowNs, std::memory_order_relaxed)) {
  }
}

bool Holder::Busy() {
  int64_t v = since_.load(std::memory_order_relaxed);
  while (v > 0 && !since_.compare_exchange_weak(v, 0, std::memory_order_relaxed)) {
  }
  return v != kAskedBack;
}

void Holder::Leave() {
  if (!mayBeListed_) return;
  mayBeListed_ = false;
  list_.Unlink(*this);
}

bool Holders::AskBackQuietest(const void* group) {
  return AskBackFirst([group](const Holder& h) -> std::optional<std::pair<int64_t, int64_t>> {
    if (group && h.group_ != group) return std::nullopt;
    // Equal ranks leave the choice to the earliest since_.
    return std::pair<int64_t, int64_t>{0, 0};
  });
}

bool Holders::AskBackFirst(const Rank& rank) {
  // Declared outside the lock: dropping the last reference may run a destructor that calls Leave,
  // which locks mu_ again.
  std::shared_ptr<void> keep;
  Holder* victim = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A holder that became busy (or was touched) while it was chosen is passed over: the next is tried.
    for (int attempt = 0; attempt < 4 && !victim; ++attempt) {
      Holder* first = nullptr;
      std::pair<int64_t, int64_t> best;
      int64_t since = 0;
      for (Holder* h = head_; h; h = h->next_) {
        const int64_t v = h->since_.load(std::memory_order_relaxed);
        if (v <= 0) continue;
        const auto r = rank(*h);
        if (!r) continue;
        // With equal ranks, since 700 beats since 900; a higher rank wins whatever its time.
        if (!first || *r > best || (*r == best && v < since)) {
          first = h;
          best = *r;
          since = v;
        }
      }
      if (!first) return false;
      if (first->since_.compare_exchange_strong(since, Holder::kAskedBack, std::memory_order_relaxed)) victim = first;
    }
    if (!victim) return false;
    UnlinkLocked(*victim);
    // A holder being destroyed gives back what it holds as it goes.
    keep = victim->Keep();
  }
  // A null keep still counts as success.
  if (keep) victim->GiveBack();
  return true;
}

void Holders::Link(Holder& h) {
  std::lock_guard<std::mutex> lk(mu_);
  h.prev_ = nullptr;
  h.next_ = head_;
  if (head_) head_->prev_ = &h;
  head_ = &h;
  h.listed_ = true;
}

void Holders::Unlink(Holder& h) {
  std::lock_guard<std::mutex> lk(mu_);
  UnlinkLocked(h);
}

void Holders::UnlinkLocked(Holder& h) {
  // The owner's Leave may come after AskBackFirst has unlinked the holder.
  if (!h.listed_) return;
  if (h.prev_) h.prev_->next_ = h.next_;
  else head_ = h.next_;
  if (h.next_) h.next_->prev_ = h.prev_;
  h.prev_ = h.next_ = nullptr;
  h.listed_ = false;
}

}  // namespace ziv::server::poll
