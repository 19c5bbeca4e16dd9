/*
 * Turns the values pushed for many paths into events that a caller polls for. A loop per
 * subscription waits on its queue and, once a push leaves values there, puts a view of the queue
 * into the shared table of ready paths. Polling takes a view from that table, fills the event,
 * consumes what it used and puts the view back while values remain. The continuations hold the
 * manager and the event by reference, so both must outlive the promises handed out.
 */
#include "connection/capnp/subscription_manager.h"

#include <kj/time.h>

#include <algorithm>
#include <utility>

#include "foundation/client_exception.h"
#include "foundation/logger.h"

namespace vorlix {

using utils::ts::ExceptionOr;

namespace {

// Throws and catches on the spot because captureCurrentException takes the exception in flight.
template <class R>
ExceptionOr<R> internalFailure(const std::string& description) {
  try {
    VORLIX_THROW(ApiInternalException(description));
  } catch (...) {
    return ExceptionOr<R>::captureCurrentException();
  }
}

// The failure being handled, as the caller of populate sees it: exceptions of the
// library's own family unchanged, anything else as an internal failure.
ExceptionOr<uint64_t> capturePopulateFailure() {
  // Needs an exception being handled, since a bare throw without one ends the program. Handlers
  // are tried in order, so the library's own family comes first.
  try {
    throw;
  } catch (const QZException&) {
    return ExceptionOr<uint64_t>::captureCurrentException();
  } catch (const kj::Exception& e) {
    return internalFailure<uint64_t>(e.getDescription().cStr());
  } catch (const std::exception& e) {
    return internalFailure<uint64_t>(e.what());
  } catch (...) {
    return internalFailure<uint64_t>("unknown failure");
  }
}

}  // namespace

// The loop starts last because it uses the other members, and as the last member it is also
// destroyed first, which cancels it before the queue is let go. Eager evaluation lets it run
// although nobody waits on it.
WaitingSubscription::WaitingSubscription(Subscription subscription, ReadyPaths& ready)
    : subscription_(std::move(subscription)),
      path_(subscription_.queue->path()),
      ready_(ready),
      loop_(waitRead().eagerlyEvaluate([](kj::Exception&&) {})) {}

// Waits again after each push by returning a new wait from the continuation. The view shows live
// contents, so it can be empty by now if a poll took the values first.
kj::Promise<void> WaitingSubscription::waitRead() {
  return subscription_.queue->waitForData().then([this](SubscriptionQueue::ReadView view) {
    if (!view.empty()) {
      VORLIX_LOG(trace) << "Received " << view.size() << " new elements for subscription " << path_;
      ready_.push(path_, view);
    }
    return waitRead();
  });
}

SubscriptionManager::SubscriptionManager(AsyncCapnpConnection& connection, kj::Timer& timer)
    : connection_(connection), timer_(timer) {}

SubscriptionManager::~SubscriptionManager() = default;

kj::Promise<ExceptionOr<void>> SubscriptionManager::subscribe(const std::string& path) {
  // Sees finished subscriptions only: two calls in flight for one path both send a request, and
  // addSubscription settles which one stays.
  if (subscriptions_.count(path) != 0) return ExceptionOr<void>();
  return connection_.subscribe(NodePath(path)).then([this](ExceptionOr<Subscription>&& result) {
    if (result.hasException()) {
      try {
        result.rethrowIfException();
      } catch (...) {
        return ExceptionOr<void>::captureCurrentException();
      }
    }
    addSubscription(std::move(result).value());
    return ExceptionOr<void>();
  });
}

void SubscriptionManager::addSubscription(Subscription subscription) {
  // Copied first, because the next line moves the queue away.
  const std::string path = subscription.queue->path();
  auto waiting = std::make_unique<WaitingSubscription>(std::move(subscription), ready_);
  // A second subscription of one path that was in flight ends at once.
  subscriptions_.emplace(path, std::move(waiting));
}

bool SubscriptionManager::unsubscribe(const std::string& path) {
  // Erasing the subscription cancels its loop, so nothing can announce the path again. The table
  // entry must go too: its view shares ownership of the queue, and leftover values would still be
  // delivered.
  const bool erased = subscriptions_.erase(path) != 0;
  ready_.erase(path);
  return erased;
}

void SubscriptionManager::discardBefore(uint64_t timestamp) {
  for (auto& [path, subscription] : subscriptions_) subscription->queue().discardBefore(timestamp);
}

kj::Promise<ExceptionOr<uint64_t>> SubscriptionManager::populate(QZEvent& event,
                                                                 std::chrono::milliseconds timeout) {
  // The timer's own reading stands still between turns of the loop, which may lie
  // long ago; the deadline counts from now. A year is as good as forever.
  const int64_t milliseconds = std::clamp<int64_t>(timeout.count(), 0, int64_t{365} * 24 * 3600 * 1000);
  // The clamp turns -5 ms into 0 and a huge time-out into 31,536,000,000 ms, about 3.2e16 ns,
  // which fits the 64-bit nanosecond count.
  const auto deadline = kj::systemPreciseMonotonicClock().now() + milliseconds * kj::MILLISECONDS;
  return readUntil(event, deadline).catch_([&event](kj::Exception&&) {
    detail::clearEvent(event);
    return ExceptionOr<uint64_t>(uint64_t{0});
  });
}

kj::Promise<ExceptionOr<uint64_t>> SubscriptionManager::readUntil(QZEvent& event, kj::TimePoint deadline) {
  // Reading comes before waiting, so queued values are delivered even with a time-out of zero.
  if (auto result = tryRead(event)) return std::move(*result);
  auto woken = ready_.waitForItem().then([]() { return true; });
  auto expired = timer_.atTime(deadline).then([]() { return false; });
  // The join cancels the loser. A wake-up may find nothing but emptied views, so reading is
  // retried against the same deadline: woken in vain after 40 of 100 ms, it waits 60 more.
  return woken.exclusiveJoin(kj::mv(expired))
      .then([this, &event, deadline](bool wokenUp) -> kj::Promise<ExceptionOr<uint64_t>> {
        if (!wokenUp) {
          detail::clearEvent(event);
          return ExceptionOr<uint64_t>(uint64_t{0});
        }
        return readUntil(event, deadline);
      });
}

std::optional<ExceptionOr<uint64_t>> SubscriptionManager::tryRead(QZEvent& event) {
  auto view = ready_.tryPopUntil([](const SubscriptionQueue::ReadView& v) { return !v.empty(); });
  if (!view) return std::nullopt;
  std::optional<ExceptionOr<uint64_t>> result;
  // Stays 1 if runLength itself throws, so that one value is still dropped.
  uint64_t attempted = 1;
  try {
    attempted = CapnpApiDeserializer::runLength(*view);
    const auto fill = CapnpApiDeserializer::populateEvent(*view, view->path(), event);
    view->consume(fill.values);
    result.emplace(fill.bytes);
  } catch (...) {
    // The values that failed are reported once and dropped, so that they do not
    // block the path.
    detail::clearEvent(event);
    // At least one value goes even for a run length of 0; otherwise the requeued view would fail
    // the same way on the next poll.
    view->consume(std::max<uint64_t>(attempted, 1));
    result.emplace(capturePopulateFailure());
  }
  requeue(std::move(*view));
  return result;
}

void SubscriptionManager::requeue(SubscriptionQueue::ReadView view) {
  if (!view.empty()) {
    // Copied because path() refers into the queue that the view owns, and the view is moved in the
    // same call.
    const std::string path = view.path();
    ready_.push(path, std::move(view));
  }
}

}  // namespace vorlix
