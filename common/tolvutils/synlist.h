#pragma once
// A list of values under a mutex, and the unlocked pop of a plain list.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace common::tolvutils {

template <class T>
class SynList {
 public:
  // An element of a list; it knows its list, so removing it through another list does nothing.
  struct Element {
    T Value;
    std::atomic<const SynList*> owner{nullptr};
    typename std::list<std::shared_ptr<Element>>::iterator pos;
  };
  using ElementPtr = std::shared_ptr<Element>;

  SynList() = default;
  SynList(const SynList&) = delete;
  SynList& operator=(const SynList&) = delete;

  ElementPtr PushBack(T v) {
    auto e = std::make_shared<Element>();
    e->Value = std::move(v);
    std::lock_guard<std::mutex> lk(m_);
    e->owner = this;
    l_.push_back(e);
    e->pos = std::prev(l_.end());
    len_.fetch_add(1, std::memory_order_relaxed);
    return e;
  }
  // Unlinks an element of this list; returns the element's value either way (none for none).
  std::optional<T> Remove(const ElementPtr& e) {
    if (!e) return std::nullopt;
    std::lock_guard<std::mutex> lk(m_);
    if (e->owner == this) {
      l_.erase(e->pos);
      e->owner = nullptr;
      len_.fetch_sub(1, std::memory_order_relaxed);
    }
    return e->Value;
  }
  // The count, read without the lock.
  int Len() const { return len_.load(std::memory_order_relaxed); }
  // Removes every element whose value equals v.
  void RemoveByKey(const T& v) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto it = l_.begin(); it != l_.end();) {
      if ((*it)->Value == v) {
        (*it)->owner = nullptr;
        it = l_.erase(it);
        len_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
  // The values in order (a snapshot taken under the lock).
  std::list<T> Values() const {
    std::lock_guard<std::mutex> lk(m_);
    std::list<T> r;
    for (const auto& e : l_) r.push_back(e->Value);
    return r;
  }

 private:
  mutable std::mutex m_;
  std::list<ElementPtr> l_;
  std::atomic<int> len_{0};
};

// Removes and returns the first value; none for an empty list. No lock: the caller guards the list.
template <class T>
std::optional<T> PopList(std::list<T>& l) {
  if (l.empty()) return std::nullopt;
  std::optional<T> v(std::move(l.front()));
  l.pop_front();
  return v;
}

}  // namespace common::tolvutils
