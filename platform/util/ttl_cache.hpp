#pragma once
// A memoising cache with a size limit and an entry lifetime. An entry lives for `ttl` seconds from
// the moment it was stored (reading it does not extend it) on the clock platform::hooks::monotonic,
// so tests can move time on without waiting. When the cache is full, expired entries go first,
// then the least recently used one.
//
//   platform::TtlCache<std::tuple<std::string, std::string>, std::string> cache(1, 1200);
//   std::string v = cache.get_or_compute(key, [&] { return fetch(); });  // an exception stores nothing
//
// Safe to share between threads; the computation runs outside the lock, so two threads missing the
// same key at once may both compute it (the later result is kept).
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/util/hooks.hpp"

namespace platform {

template <typename Key, typename Value, typename Less = std::less<Key>>
class TtlCache {
 public:
  TtlCache(std::size_t maxsize, double ttl_seconds) : maxsize_(maxsize), ttl_(ttl_seconds) {}

  // The live entry for `key`, if any.
  std::optional<Value> get(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    const double now = hooks::monotonic();
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (!(now < it->second->expires)) {
      erase(it);
      return std::nullopt;
    }
    order_.splice(order_.end(), order_, it->second);  // most recently used at the back
    return it->second->value;
  }

  // Stores `value` under `key` with a fresh lifetime. With a size limit of 0 nothing is kept.
  void put(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mu_);
    const double now = hooks::monotonic();
    if (auto it = index_.find(key); it != index_.end()) erase(it);
    if (maxsize_ == 0) return;
    expire(now);
    while (index_.size() >= maxsize_) erase(index_.find(order_.front().key));
    order_.push_back(Node{key, std::move(value), now + ttl_});
    index_.emplace(key, std::prev(order_.end()));
  }

  // The cached value, or compute() stored and returned. An exception of compute() reaches the
  // caller and leaves the cache as it was.
  template <typename Compute>
  Value get_or_compute(const Key& key, Compute&& compute) {
    if (auto hit = get(key)) return std::move(*hit);
    Value value = compute();
    put(key, value);
    return value;
  }

  // Number of entries that are still alive.
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    expire(hooks::monotonic());
    return index_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    index_.clear();
    order_.clear();
  }

  std::size_t maxsize() const { return maxsize_; }
  double ttl() const { return ttl_; }

 private:
  struct Node {
    Key key;
    Value value;
    double expires;
  };
  using Order = std::list<Node>;
  using Index = std::map<Key, typename Order::iterator, Less>;

  void erase(typename Index::iterator it) {
    order_.erase(it->second);
    index_.erase(it);
  }

  void expire(double now) {
    for (auto it = order_.begin(); it != order_.end();) {
      auto next = std::next(it);
      if (!(now < it->expires)) index_.erase(it->key), order_.erase(it);
      it = next;
    }
  }

  std::mutex mu_;
  const std::size_t maxsize_;
  const double ttl_;
  Order order_;
  Index index_;
};

}  // namespace platform
