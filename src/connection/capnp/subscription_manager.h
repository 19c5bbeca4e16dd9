// The subscriptions of one Cap'n Proto connection and the polling of their values.
#pragma once

#include <kj/async.h>
#include <kj/timer.h>

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "connection/capnp/async_capnp_connection.h"
#include "connection/capnp/producer_consumer_map.h"
#include "connection/capnp/subscription.h"
#include "foundation/exception_or.h"
#include "nodedata/qz_event.h"

namespace vorlix {

using ReadyPaths = kj_asio::ProducerConsumerMap<std::string, SubscriptionQueue::ReadView>;

// Announces a subscription's queue to the table of ready paths whenever a push
// leaves values in it.
class WaitingSubscription {
 public:
  WaitingSubscription(Subscription subscription, ReadyPaths& ready);
  const std::string& path() const { return path_; }
  SubscriptionQueue& queue() { return *subscription_.queue; }

 private:
  kj::Promise<void> waitRead();

  Subscription subscription_;
  std::string path_;
  ReadyPaths& ready_;
  kj::Promise<void> loop_;
};

class SubscriptionManager {
 public:
  SubscriptionManager(AsyncCapnpConnection& connection, kj::Timer& timer);
  ~SubscriptionManager();

  // Subscribes the path; a path already subscribed succeeds without a request.
  kj::Promise<utils::ts::ExceptionOr<void>> subscribe(const std::string& path);
  // Ends the subscription of the path without a request; true when it was subscribed.
  bool unsubscribe(const std::string& path);
  // Fills the event with queued values of one ready path, taking the ready paths in
  // turn; after the time-out the event is cleared. Yields the valid bytes written.
  kj::Promise<utils::ts::ExceptionOr<uint64_t>> populate(QZEvent& event, std::chrono::milliseconds timeout);
  // Drops every queued value older than the timestamp and refuses such values later.
  void discardBefore(uint64_t timestamp);

  bool isSubscribed(const std::string& path) const { return subscriptions_.count(path) != 0; }

 private:
  void addSubscription(Subscription subscription);
  // Fills the event from the next ready path, if any.
  std::optional<utils::ts::ExceptionOr<uint64_t>> tryRead(QZEvent& event);
  kj::Promise<utils::ts::ExceptionOr<uint64_t>> readUntil(QZEvent& event, kj::TimePoint deadline);
  void requeue(SubscriptionQueue::ReadView view);

  AsyncCapnpConnection& connection_;
  kj::Timer& timer_;
  ReadyPaths ready_;
  std::map<std::string, std::unique_ptr<WaitingSubscription>> subscriptions_;
};

}  // namespace vorlix
