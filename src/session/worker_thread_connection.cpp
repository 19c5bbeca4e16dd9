/*
 * Confines a wrapped connection to one thread, which makes it, runs its operations and destroys
 * it. The forwarding methods pass a lambda to onWorker, which queues it on the Worker and blocks
 * the caller until the result or exception comes back through a future. Calls made on the worker
 * thread itself run at once. takeDroppedPaths is the exception: it reads droppedPaths_, which poll
 * fills on the worker, directly on the caller's thread and without a lock, so it must not overlap
 * a poll.
 */
#include "session/worker_thread_connection.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/logger.h"
#include "nodedata/qz_event.h"

namespace vorlix {

// One thread that runs posted jobs in the order they arrive. lock_ guards the queue and the stop
// flag; the jobs themselves run without it.
class WorkerThreadConnection::Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}

  // Jobs still queued are run before the thread ends, because the loop returns only once the queue
  // is empty. This must not run on the worker thread, which cannot join itself.
  ~Worker() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  bool isWorkerThread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      jobs_.push_back(std::move(job));
    }
    // One notification is enough, since the loop's thread is the only one that waits.
    changed_.notify_one();
  }

 private:
  void loop() {
    logging::setThreadName("connection");
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate is checked before sleeping and after each wakeup, so a job posted before
        // the wait began is not missed and a spurious wakeup does no harm.
        changed_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        // An empty queue here means that stopping_ ended the wait. With jobs left, the loop
        // carries on even when stopping.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so that other threads can post meanwhile. An exception leaving a
      // job would end the program; onWorker's jobs keep theirs in the packaged task.
      job();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Declared last because the thread starts in the constructor and uses the members above at once;
  // they have to exist by then.
  std::thread thread_;
};

// The return type is deduced from the body, so this definition has to stand before the methods
// that use it.
template <class F>
auto WorkerThreadConnection::onWorker(F&& call) const {
  using Result = std::invoke_result_t<F&>;
  // A call made from within a job has to run directly: queued, it would wait for the very thread
  // that is waiting for it.
  if (worker_->isWorkerThread()) return call();
  std::packaged_task<Result()> task([&call]() -> Result { return call(); });
  std::future<Result> done = task.get_future();
  // std::function needs a copyable callable and a packaged task can only be moved, so the job
  // holds a reference. The task and the call live on this stack frame, which stays in place
  // because get() below waits for the outcome.
  worker_->post([&task] { task(); });
  // Returns the value or rethrows on the caller's thread what the call threw. The wait has no time
  // limit of its own.
  return done.get();
}

// If the maker throws, the exception leaves this constructor, and the destruction of worker_ still
// stops and joins the thread.
WorkerThreadConnection::WorkerThreadConnection(const Maker& maker) : worker_(std::make_unique<Worker>()) {
  onWorker([&] { inner_ = maker(); });
}

WorkerThreadConnection::~WorkerThreadConnection() {
  try {
    // Reset explicitly on the worker; left to the member destructors, the connection would be
    // destroyed on the thread that runs this destructor. The worker itself goes afterwards, with
    // the members.
    onWorker([&] { inner_.reset(); });
  } catch (const std::exception& error) {
    VORLIX_LOG(debug) << "Closing a connection failed: " << error.what();
  } catch (...) {
  }
}

void WorkerThreadConnection::connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) {
  onWorker([&] { inner_->connect(host, port, level); });
}
void WorkerThreadConnection::disconnect() {
  onWorker([&] { inner_->disconnect(); });
}
bool WorkerThreadConnection::isConnected() const {
  return onWorker([&] { return inner_->isConnected(); });
}
int64_t WorkerThreadConnection::getIntegerData(const NodePath& path) {
  return onWorker([&] { return inner_->getIntegerData(path); });
}
void WorkerThreadConnection::disconnectAndClear() {
  onWorker([&] { inner_->disconnectAndClear(); });
}
bool WorkerThreadConnection::isTamberServer() const {
  return onWorker([&] { return inner_->isTamberServer(); });
}
void WorkerThreadConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  // The move happens on the worker but out of this method's parameter, which outlives the job
  // because the caller is blocked.
  onWorker([&] { inner_->setCancelCallback(std::move(callback)); });
}
void WorkerThreadConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  onWorker([&] { inner_->setProgressCallback(std::move(callback)); });
}
QZAPIVersion_enum WorkerThreadConnection::apiLevel() const {
  return onWorker([&] { return inner_->apiLevel(); });
}
void WorkerThreadConnection::updateDevices() {
  onWorker([&] { inner_->updateDevices(); });
}
void WorkerThreadConnection::disconnectDevice(const std::string& deviceSerial) {
  onWorker([&] { inner_->disconnectDevice(deviceSerial); });
}
void WorkerThreadConnection::sync() {
  onWorker([&] { inner_->sync(); });
}
void WorkerThreadConnection::echoDevice(const std::string& deviceSerial) {
  onWorker([&] { inner_->echoDevice(deviceSerial); });
}
void WorkerThreadConnection::connectDevice(const std::string& deviceSerial, const std::string& interface,
                                           const std::string& parameters) {
  onWorker([&] { inner_->connectDevice(deviceSerial, interface, parameters); });
}
std::vector<std::string> WorkerThreadConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  return onWorker([&] { return inner_->listNodes(paths, flags); });
}
std::string WorkerThreadConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  return onWorker([&] { return inner_->listNodesJson(paths, flags); });
}
bool WorkerThreadConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag) {
  return onWorker([&] { return inner_->asyncGetValueAsPollData(path, tag); });
}
bool WorkerThreadConnection::hasHighLevelGetSupport() const {
  return onWorker([&] { return inner_->hasHighLevelGetSupport(); });
}
std::vector<std::unique_ptr<LazyNodeEvent>> WorkerThreadConnection::getNodeEvents(const NodePaths& paths,
                                                                                   uint32_t flags) {
  return onWorker([&] { return inner_->getNodeEvents(paths, flags); });
}
void WorkerThreadConnection::getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) {
  // The worker writes straight into the caller's buffer; there is no copy in between.
  onWorker([&] { inner_->getSample(path, buffer, bufferSize, valueType); });
}
double WorkerThreadConnection::getDoubleData(const NodePath& path) {
  return onWorker([&] { return inner_->getDoubleData(path); });
}
std::complex<double> WorkerThreadConnection::getComplexData(const NodePath& path) {
  return onWorker([&] { return inner_->getComplexData(path); });
}
std::vector<uint8_t> WorkerThreadConnection::getBinaryData(const NodePath& path) {
  return onWorker([&] { return inner_->getBinaryData(path); });
}
std::optional<double> WorkerThreadConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  return onWorker([&] { return inner_->setDoubleData(path, value, mode); });
}
std::optional<std::complex<double>> WorkerThreadConnection::setComplexData(const NodePath& path,
                                                                           std::complex<double> value,
                                                                           SetValueMode mode) {
  return onWorker([&] { return inner_->setComplexData(path, value, mode); });
}
std::optional<int64_t> WorkerThreadConnection::setIntegerData(const NodePath& path, int64_t value,
                                                              SetValueMode mode) {
  return onWorker([&] { return inner_->setIntegerData(path, value, mode); });
}
void WorkerThreadConnection::setBinaryData(const NodePath& path, const std::vector<uint8_t>& bytes,
                                           SetValueMode mode) {
  onWorker([&] { inner_->setBinaryData(path, bytes, mode); });
}
void WorkerThreadConnection::setString(const NodePath& path, const std::string& text, SetValueMode mode) {
  onWorker([&] { inner_->setString(path, text, mode); });
}
bool WorkerThreadConnection::hasTransactionSupport() const {
  return onWorker([&] { return inner_->hasTransactionSupport(); });
}
// Begin and end are separate jobs and nothing reserves the worker between them, so a call from
// another thread could run inside the transaction.
void WorkerThreadConnection::beginTransaction() {
  onWorker([&] { inner_->beginTransaction(); });
}
void WorkerThreadConnection::endTransaction() {
  onWorker([&] { inner_->endTransaction(); });
}
uint64_t WorkerThreadConnection::poll(QZEvent& event, int64_t timeoutMilliseconds) {
  return onWorker([&] {
    // Also when the poll fails: the drops happened before it.
    struct Gather {
      ClientConnection& inner;
      std::vector<std::string>& paths;
      // Runs after the return expression below has been evaluated, or while its exception unwinds.
      // A second exception would then end the program, hence the catch.
      ~Gather() {
        try {
          for (std::string& path : inner.takeDroppedPaths()) {
            // Paths add up over several polls, each kept once in order of first appearance: drops
            // of a and b, then of b and c, leave a, b, c.
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
          }
        } catch (...) {
          // Nothing to gather from a connection that cannot tell.
        }
      }
    } gather{*inner_, droppedPaths_};
    // The worker is busy until this returns, so other calls queue behind it. Time that the poll
    // itself spent in the queue is not taken off the timeout.
    return inner_->poll(event, timeoutMilliseconds);
  });
}

// Hands over the gathered paths and leaves an empty list, so each is reported once per gathering.
// What the wrapped connection drops outside a poll appears only after the next one.
std::vector<std::string> WorkerThreadConnection::takeDroppedPaths() { return std::exchange(droppedPaths_, {}); }
void WorkerThreadConnection::setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                                       uint64_t elementCount, SetValueMode mode) {
  // The elements are not copied here; the blocked caller keeps them in place while the wrapped
  // call reads them.
  onWorker([&] { inner_->setVector(path, data, elementType, elementCount, mode); });
}
void WorkerThreadConnection::subscribe(const NodePath& path) {
  onWorker([&] { inner_->subscribe(path); });
}
std::vector<std::string> WorkerThreadConnection::unsubscribe(const NodePath& path) {
  return onWorker([&] { return inner_->unsubscribe(path); });
}
bool WorkerThreadConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  // The caller still waits for this job and those queued before it; only what the wrapped call
  // itself defers is asynchronous.
  return onWorker([&] { return inner_->asyncSubscribe(path, subscribe, tag); });
}
void WorkerThreadConnection::getValueAsPollData(const NodePath& path) {
  onWorker([&] { inner_->getValueAsPollData(path); });
}
bool WorkerThreadConnection::checksServerRevision() const {
  return onWorker([&] { return inner_->checksServerRevision(); });
}
void WorkerThreadConnection::beginPoll() {
  onWorker([&] { inner_->beginPoll(); });
}
void WorkerThreadConnection::endPoll() {
  onWorker([&] { inner_->endPoll(); });
}

}  // namespace vorlix
