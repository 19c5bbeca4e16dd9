/*
 * Buffers the values a server streams for one node and hands them to waiting readers. The
 * Subscription and the SubscriptionServer share one queue: sendValues pushes into it, and push
 * wakes a reader. Ending the Subscription fulfills a signal on which the server lets go of the
 * queue, so that later sendValues calls fail as DISCONNECTED.
 */
#include "connection/capnp/subscription.h"

#include <capnp/message.h>

#include <algorithm>

#include "foundation/logger.h"

namespace vorlix {

namespace {

// A value without metadata counts as time 0, so push skips it once minTimestamp_ is above 0.
uint64_t timestampOf(vorlix_capnp::AnnotatedValue::Reader value) {
  return value.hasMetadata() ? value.getMetadata().getTimestamp() : 0;
}

}  // namespace

// push calls shared_from_this, which needs the queue to be owned by a shared_ptr.
std::shared_ptr<SubscriptionQueue> SubscriptionQueue::create(std::string path, SubscriptionQueueLimits limits) {
  return std::shared_ptr<SubscriptionQueue>(new SubscriptionQueue(std::move(path), limits));
}

SubscriptionQueue::SubscriptionQueue(std::string path, SubscriptionQueueLimits limits)
    : path_(std::move(path)), limits_(limits) {}

void SubscriptionQueue::push(capnp::List<vorlix_capnp::AnnotatedValue>::Reader values) {
  uint64_t dropped = 0;
  for (auto value : values) {
    // A value from before the last sync point is stale; the rest of the batch may not be.
    if (timestampOf(value) < minTimestamp_) continue;
    // A value of 9 words counts as (9 + 1) * 8 = 80 bytes; the figure is stored so that consume
    // subtracts the same amount.
    const uint64_t bytes = (value.totalSize().wordCount + 1) * sizeof(capnp::word);
    values_.push_back(capnp::clone(value));
    valueBytes_.push_back(bytes);
    bytes_ += bytes;
    // The newest value stays even if it alone exceeds maxBytes. With maxBytes 100, adding 60 to a
    // queued 80 gives 140, so the 80 goes.
    while (values_.size() > 1 && (values_.size() > limits_.maxValues || bytes_ > limits_.maxBytes)) {
      consume(1);
      ++dropped;
    }
  }
  if (dropped != 0) {
    VORLIX_LOG_THROTTLED(warning, 5) << "Subscription queue of " << path_
                                     << " is full; the oldest values were dropped.";
  }
  if (values_.empty()) return;
  // Wakes at most one reader, discarding those that stopped waiting.
  while (!readers_.empty()) {
    auto reader = kj::mv(readers_.front());
    readers_.pop_front();
    if (reader->isWaiting()) {
      reader->fulfill(ReadView(shared_from_this()));
      break;
    }
  }
}

// The binary search needs values_ in timestamp order. For 10, 20, 30 and a timestamp of 20, only
// 10 is removed.
void SubscriptionQueue::discardBefore(uint64_t timestamp) {
  auto first = std::partition_point(values_.begin(), values_.end(),
                                    [timestamp](const Value& v) { return timestampOf(*v) < timestamp; });
  consume(static_cast<uint64_t>(first - values_.begin()));
  minTimestamp_ = timestamp;
}

// Resolves on a later push, not for values already queued.
kj::Promise<SubscriptionQueue::ReadView> SubscriptionQueue::waitForData() {
  while (!readers_.empty() && !readers_.front()->isWaiting()) readers_.pop_front();
  auto paf = kj::newPromiseAndFulfiller<ReadView>();
  readers_.push_back(kj::mv(paf.fulfiller));
  return kj::mv(paf.promise);
}

void SubscriptionQueue::consume(uint64_t n) {
  n = std::min<uint64_t>(n, values_.size());
  for (uint64_t i = 0; i < n; ++i) bytes_ -= valueBytes_[i];
  values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(n));
  valueBytes_.erase(valueBytes_.begin(), valueBytes_.begin() + static_cast<std::ptrdiff_t>(n));
}

Subscription& Subscription::operator=(Subscription&& other) {
  if (this != &other) {
    end();
    queue = std::move(other.queue);
    unsubscribeSignal = kj::mv(other.unsubscribeSignal);
  }
  return *this;
}

Subscription::~Subscription() { end(); }

void Subscription::end() {
  // Clearing the signal makes a second end() harmless, as after a move.
  if (unsubscribeSignal.get() != nullptr) {
    unsubscribeSignal->fulfill();
    unsubscribeSignal = nullptr;
  }
  queue.reset();
}

// The path is copied because sendValues still names it once queue_ is reset. Eager evaluation runs
// the reset though nobody awaits unsubscribed_.
SubscriptionServer::SubscriptionServer(std::shared_ptr<SubscriptionQueue> queue, kj::Promise<void> unsubscribed)
    : queue_(std::move(queue)),
      path_(queue_ ? queue_->path() : std::string()),
      unsubscribed_(unsubscribed.then([this]() { queue_.reset(); }, [this](kj::Exception&&) { queue_.reset(); })
                        .eagerlyEvaluate(nullptr)) {}

kj::Promise<void> SubscriptionServer::sendValues(SendValuesContext context) {
  if (!queue_) {
    return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                         kj::str("Client requested to unsubscribe from node ", path_.c_str()));
  }
  queue_->push(context.getParams().getValues());
  return kj::READY_NOW;
}

PreparedSubscription prepareSubscription(const std::string& path, SubscriptionQueueLimits limits) {
  auto queue = SubscriptionQueue::create(path, limits);
  auto signal = kj::newPromiseAndFulfiller<void>();
  auto forked = signal.promise.fork();
  auto server = kj::heap<SubscriptionServer>(queue, forked.addBranch());
  vorlix_capnp::StreamingHandle::Client handle(kj::mv(server));
  return PreparedSubscription{Subscription(std::move(queue), kj::mv(signal.fulfiller)), kj::mv(handle)};
}

}  // namespace vorlix
