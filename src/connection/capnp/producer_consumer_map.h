// A keyed table of ready items that serves its keys in turn.
#pragma once

#include <kj/async.h>

#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace vorlix::kj_asio {

// At most one item per key. Items are taken in the order of their keys, starting
// after the key taken last and wrapping around, so that no key starves the others.
// A consumer waits for an item to arrive and then takes it itself, so that an item
// is never lost to a consumer that gave up waiting.
template <class Key, class Value>
class ProducerConsumerMap {
 public:
  // Files the value under the key unless the key is present; wakes a waiting consumer.
  void push(const Key& key, Value value) {
    items_.emplace(key, std::move(value));
    while (!consumers_.empty()) {
      auto consumer = kj::mv(consumers_.front());
      consumers_.pop_front();
      if (consumer->isWaiting()) {
        consumer->fulfill();
        break;
      }
    }
  }

  // Takes the next item in turn, if any.
  std::optional<Value> tryPop() {
    if (items_.empty()) return std::nullopt;
    auto it = items_.upper_bound(lastKey_);
    if (it == items_.end()) it = items_.begin();
    lastKey_ = it->first;
    std::optional<Value> value(std::move(it->second));
    items_.erase(it);
    return value;
  }

  // Takes items in turn, dropping those that fail the predicate, until one passes.
  template <class Predicate>
  std::optional<Value> tryPopUntil(Predicate&& predicate) {
    while (auto value = tryPop()) {
      if (predicate(*value)) return value;
    }
    return std::nullopt;
  }

  // Resolves when an item is pushed.
  kj::Promise<void> waitForItem() {
    while (!consumers_.empty() && !consumers_.front()->isWaiting()) consumers_.pop_front();
    auto paf = kj::newPromiseAndFulfiller<void>();
    consumers_.push_back(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);
  }

  void erase(const Key& key) { items_.erase(key); }
  bool empty() const { return items_.empty(); }

 private:
  std::map<Key, Value> items_;
  Key lastKey_{};
  std::deque<kj::Own<kj::PromiseFulfiller<void>>> consumers_;
};

}  // namespace vorlix::kj_asio
