// Client side of the value stream of one subscribed path: the queue the pushed
// values wait in, the StreamingHandle server that fills it, and the client's hold
// on the subscription.
#pragma once

#include <kj/async.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "connection/capnp/subscription_queue_limits.h"
#include "connection/schema/session_protocol.h"

namespace vorlix {

class SubscriptionQueue : public std::enable_shared_from_this<SubscriptionQueue> {
  using Value = kj::Own<vorlix_capnp::AnnotatedValue::Reader>;

 public:
  // A shared owner of a queue through which consumers read its live contents.
  class ReadView {
   public:
    explicit ReadView(std::shared_ptr<SubscriptionQueue> queue) : queue_(std::move(queue)) {}
    bool empty() const { return queue_->values_.empty(); }
    uint64_t size() const { return queue_->values_.size(); }
    const std::string& path() const { return queue_->path_; }
    vorlix_capnp::AnnotatedValue::Reader operator[](uint64_t index) const { return *queue_->values_[index]; }
    // Removes the first min(n, size) values.
    void consume(uint64_t n) { queue_->consume(n); }

   private:
    std::shared_ptr<SubscriptionQueue> queue_;
  };

  static std::shared_ptr<SubscriptionQueue> create(std::string path, SubscriptionQueueLimits limits = {});

  const std::string& path() const { return path_; }

  // Files the values of one push, skipping those older than the sync point; then
  // wakes the first waiting reader when values are queued.
  void push(capnp::List<vorlix_capnp::AnnotatedValue>::Reader values);
  // Drops the values older than the timestamp and refuses such values from now on.
  void discardBefore(uint64_t timestamp);
  // Resolves with a view at the next push that leaves values queued.
  kj::Promise<ReadView> waitForData();

 private:
  SubscriptionQueue(std::string path, SubscriptionQueueLimits limits);
  void consume(uint64_t n);

  std::string path_;
  uint64_t minTimestamp_ = 0;
  std::deque<Value> values_;
  std::deque<uint64_t> valueBytes_;
  uint64_t bytes_ = 0;
  SubscriptionQueueLimits limits_;
  std::deque<kj::Own<kj::PromiseFulfiller<ReadView>>> readers_;
};

// The client's hold on one subscription. Destroying it tells the StreamingHandle
// server to refuse further pushes.
class Subscription {
 public:
  Subscription(std::shared_ptr<SubscriptionQueue> queue, kj::Own<kj::PromiseFulfiller<void>> unsubscribeSignal)
      : queue(std::move(queue)), unsubscribeSignal(kj::mv(unsubscribeSignal)) {}
  Subscription(Subscription&&) = default;
  Subscription& operator=(Subscription&& other);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  std::shared_ptr<SubscriptionQueue> queue;
  kj::Own<kj::PromiseFulfiller<void>> unsubscribeSignal;

 private:
  void end();
};

// Serves the StreamingHandle of one subscription: files every pushed batch into the
// path's queue until the client gives the subscription up.
class SubscriptionServer final : public vorlix_capnp::StreamingHandle::Server {
 public:
  SubscriptionServer(std::shared_ptr<SubscriptionQueue> queue, kj::Promise<void> unsubscribed);

 protected:
  kj::Promise<void> sendValues(SendValuesContext context) override;

 private:
  std::shared_ptr<SubscriptionQueue> queue_;
  std::string path_;
  kj::Promise<void> unsubscribed_;
};

// A prepared subscription: the client's hold and the capability to hand to the
// server in the subscribe request.
struct PreparedSubscription {
  Subscription subscription;
  vorlix_capnp::StreamingHandle::Client handle;
};
PreparedSubscription prepareSubscription(const std::string& path, SubscriptionQueueLimits limits = {});

}  // namespace vorlix
