/*
 * Turns calls into Cap'n Proto requests on one session capability and hands back promises for the
 * converted replies. Each reply passes through handleReply, which converts the response and holds
 * a failure as an exception instead of letting it break the promise. Sets share sendSet, which
 * also parks the promise of their outcome in pendingSets_; a set that waits, or
 * waitForPendingSets, takes the whole collection and so settles earlier asynchronous sets too.
 * Replies are taken in while the caller runs the thread's KJ event loop.
 */
#include "connection/capnp/async_capnp_connection.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include "foundation/client_exception.h"
#include "foundation/logger.h"

namespace vorlix {

using utils::ts::ExceptionOr;

namespace {

// A failure of the request itself: the connection broke, the server raised an RPC
// exception, or something other than a QZException escaped the conversion.
template <class R>
ExceptionOr<R> returnError(const kj::Exception& failure) {
  // The capture works on the exception being handled, so the failure is thrown and caught on the
  // spot.
  try {
    VORLIX_THROW(ApiConnectionException(std::string(failure.getDescription().cStr())));
  } catch (...) {
    return ExceptionOr<R>::captureCurrentException();
  }
}

// A getValue response converts into several types, so R must be named for it; for the other
// responses the result type follows from the response itself.
template <class R, class Response>
R parse(Response&& response, const std::string& path) {
  if constexpr (std::is_same_v<std::decay_t<Response>, CapnpApiDeserializer::GetValueResponse>) {
    return CapnpApiDeserializer::parseResponse<R>(std::forward<Response>(response), path);
  } else {
    return CapnpApiDeserializer::parseResponse(std::forward<Response>(response), path);
  }
}

// Continues the promise of a response with its conversion into R and turns every
// failure into a held exception.
template <class R, class Results>
AsyncResult<R> handleReply(capnp::RemotePromise<Results>&& promise, std::string path) {
  using Response = capnp::Response<Results>;
  // The continuation owns the path because the reply arrives after the calling method has
  // returned. catch_ stands last to cover both a failed call and whatever the continuation lets
  // through: a QZException keeps its own type, anything else ends as an ApiConnectionException.
  return promise
      .then([path = std::move(path)](Response&& response) -> ExceptionOr<R> {
        try {
          // A void result has no value to hold; parse runs just for the exception it throws on an
          // error reply.
          if constexpr (std::is_void_v<R>) {
            parse<void>(std::move(response), path);
            return ExceptionOr<R>();
          } else {
            return ExceptionOr<R>(parse<R>(std::move(response), path));
          }
        } catch (const QZException&) {
          return ExceptionOr<R>::captureCurrentException();
        }
      })
      .catch_([](kj::Exception&& failure) { return returnError<R>(failure); });
}

std::string localHostName() {
  char buffer[1024];
  if (::gethostname(buffer, sizeof(buffer)) != 0) {
    throw std::system_error(errno, std::generic_category(), "gethostname");
  }
  // gethostname need not terminate a name it had to cut, so the last byte is set to zero before
  // the buffer is read as a string.
  buffer[sizeof(buffer) - 1] = 0;
  return buffer;
}

// Logs the failed sets and returns the result of the last one. sendSet adds its own promise last
// and the join keeps that order, so a waiting caller gets its own result: after {locked: failed,
// a: ok, b: ok} the caller that set b sees success. Without outcomes the answer is success, as
// back() needs an element.
ExceptionOr<void> examineSetCommandsOutcome(kj::Array<detail::SetOutcome>&& outcomes) {
  for (auto& outcome : outcomes) {
    if (outcome.result.hasException()) {
      VORLIX_LOG(debug) << "Setting of path " << outcome.path << " failed";
    }
  }
  if (outcomes.size() == 0) return ExceptionOr<void>();
  return outcomes.back().result;
}

}  // namespace

AsyncCapnpConnection::~AsyncCapnpConnection() = default;

BasicAsyncCapnpConnection::BasicAsyncCapnpConnection(vorlix_capnp::Session::Client session,
                                                     SubscriptionQueueLimits queueLimits)
    : session_(kj::mv(session)), queueLimits_(queueLimits) {}

BasicAsyncCapnpConnection::~BasicAsyncCapnpConnection() noexcept {
  try {
    // Releases the promises, which cancels them, and then the session inside the try block. Left
    // to the member destructors, an exception from either would leave a noexcept destructor and
    // terminate the process.
    pendingSets_.clear();
    session_ = nullptr;
  } catch (const std::exception& e) {
    VORLIX_LOG(debug) << "Caught unexpected exception in DestructorCatcher: " << e.what();
  } catch (const kj::Exception& e) {
    VORLIX_LOG(debug) << "Caught unexpected exception in DestructorCatcher: " << e.getDescription().cStr();
  } catch (...) {
    VORLIX_LOG(debug) << "Caught unexpected exception in DestructorCatcher: unknown exception";
  }
}

AsyncResult<std::vector<std::string>> BasicAsyncCapnpConnection::listNodes(const std::string& pathExpression,
                                                                          uint32_t flags) {
  auto request = session_.listNodesRequest();
  request.setPathExpression(pathExpression);
  request.setFlags(flags);
  return handleReply<std::vector<std::string>>(request.send(), pathExpression);
}

template <class T>
AsyncResult<T> BasicAsyncCapnpConnection::getValue(const std::string& path) {
  auto request = session_.getValueRequest();
  request.setPath(path);
  return handleReply<T>(request.send(), path);
}

AsyncResult<QZIntegerDataTS> BasicAsyncCapnpConnection::getInt(const NodePath& path) {
  return getValue<QZIntegerDataTS>(path.str());
}

AsyncResult<QZDoubleDataTS> BasicAsyncCapnpConnection::getDouble(const NodePath& path) {
  return getValue<QZDoubleDataTS>(path.str());
}

AsyncResult<std::vector<uint8_t>> BasicAsyncCapnpConnection::getBytes(const NodePath& path) {
  return getValue<std::vector<uint8_t>>(path.str());
}

AsyncResult<CapnpApiDeserializer::LazyNodeEvents> BasicAsyncCapnpConnection::get(const std::string& path,
                                                                                 uint32_t flags) {
  if (flags != 0) {
    VORLIX_LOG(debug) << "Flags " << flags << " will be ignored when getting path " << path;
  }
  return getValue<CapnpApiDeserializer::LazyNodeEvents>(path);
}

template <class Fill>
AsyncResult<void> BasicAsyncCapnpConnection::sendSet(const NodePath& path, SetValueMode mode, Fill&& fill) {
  // Refused before a request is built: nothing is sent, and earlier pending sets stay pending.
  if (mode == SetValueMode::transactional) {
    try {
      VORLIX_THROW(ApiInternalException("Transactional set mode is not supported"));
    } catch (...) {
      return ExceptionOr<void>::captureCurrentException();
    }
  }
  auto request = session_.setValueRequest();
  request.setPath(path.str());
  // The server is asked for a synchronous set in any case; the caller's mode decides just whether
  // the returned promise waits for the answer.
  request.setMode(vorlix_capnp::Mode::SYNC);
  // fill runs before this method returns, which is why the callers' lambdas may capture their
  // value by reference.
  fill(request.initValue());
  // Kept for asynchronous sets as well, because dropping a KJ promise cancels it and its outcome
  // would be lost.
  pendingSets_.add(handleReply<void>(request.send(), path.str())
                       .then([path = path.str()](ExceptionOr<void>&& result) {
                         return detail::SetOutcome{path, std::move(result)};
                       }));
  if (mode == SetValueMode::async) return ExceptionOr<void>();
  return takePendingSets().then(
      [](kj::Array<detail::SetOutcome>&& outcomes) { return examineSetCommandsOutcome(kj::mv(outcomes)); });
}

// Empties pendingSets_ at the call, not when the promise resolves, so a set sent afterwards
// belongs to the next collection. The outcomes come in the order of sending.
kj::Promise<kj::Array<detail::SetOutcome>> BasicAsyncCapnpConnection::takePendingSets() {
  auto pending = pendingSets_.releaseAsArray();
  return kj::joinPromises(kj::mv(pending));
}

AsyncResult<void> BasicAsyncCapnpConnection::setString(const NodePath& path, const std::string& value,
                                                       SetValueMode mode) {
  return sendSet(path, mode, [&](vorlix_capnp::Value::Builder v) { v.setString(value); });
}

AsyncResult<void> BasicAsyncCapnpConnection::setInt(const NodePath& path, int64_t value, SetValueMode mode) {
  return sendSet(path, mode, [&](vorlix_capnp::Value::Builder v) { v.setInt64(value); });
}

AsyncResult<void> BasicAsyncCapnpConnection::setBytes(const NodePath& path, const std::vector<uint8_t>& value,
                                                      SetValueMode mode) {
  return sendSet(path, mode, [&](vorlix_capnp::Value::Builder v) {
    auto vector = v.initVectorData();
    vector.setVectorElementType(0);
    vector.setValueType(0);
    vector.setExtraHeaderInfo(0);
    vector.setData(kj::arrayPtr(value.data(), value.size()));
  });
}

AsyncResult<void> BasicAsyncCapnpConnection::setVector(const NodePath& path, const void* data,
                                                       QZVectorElementType_enum elementType, uint64_t count,
                                                       SetValueMode mode) {
  // The message carries a length in bytes: 3 elements of 8 bytes make 24. A count of 0 gives empty
  // data, whatever the pointer.
  const uint64_t bytes = count * elementTypeSize(elementType);
  return sendSet(path, mode, [&](vorlix_capnp::Value::Builder v) {
    auto vector = v.initVectorData();
    vector.setVectorElementType(static_cast<uint8_t>(elementType));
    vector.setValueType(0);
    vector.setExtraHeaderInfo(0);
    vector.setData(kj::arrayPtr(static_cast<const kj::byte*>(data), bytes));
  });
}

AsyncResult<Subscription> BasicAsyncCapnpConnection::subscribe(const NodePath& path) {
  const std::string subscriberId = localHostName();
  auto prepared = prepareSubscription(path.str(), queueLimits_);
  auto request = session_.subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath(path.str());
  subscription.setSubscriberId(subscriberId);
  subscription.setStreamingHandle(kj::mv(prepared.handle));
  // The continuation holds the client's half of the subscription until the server has answered;
  // the caller receives it on success only.
  return handleReply<void>(request.send(), path.str())
      .then([held = std::move(prepared.subscription)](ExceptionOr<void>&& result) mutable {
        if (result.hasException()) {
          // Ends the prepared handle: the server's next push on it fails.
          Subscription ended(std::move(held));
          try {
            // Rethrowing and capturing carries the exception from the void result over to one of
            // type Subscription.
            result.rethrowIfException();
          } catch (...) {
            return ExceptionOr<Subscription>::captureCurrentException();
          }
        }
        return ExceptionOr<Subscription>(std::move(held));
      });
}

kj::Promise<void> BasicAsyncCapnpConnection::waitForPendingSets() {
  return takePendingSets().then([](kj::Array<detail::SetOutcome>&& outcomes) {
    examineSetCommandsOutcome(kj::mv(outcomes));
  });
}

}  // namespace vorlix
