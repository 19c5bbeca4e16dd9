// handOverForRead: the reading API thread's side of the transfer handshake
// through which a module thread hands its results to a caller of read.
//
// The reader raises the request and waits, up to a time-out, until the module
// thread has served it (done set under the mutex) or has ended. A reader that
// times out withdraws its request while still holding the mutex, so no result is
// handed over later to a reader that has left (it stays with the module for the
// next read), and the caller keeps its own tree.
//
// Threads: API threads only; the module thread serves the request under the same
// mutex and notifies the condition.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "nodedata/core_node_tree.h"

namespace vorlix {

// The handshake's shared state, owned by the module.
struct ReadHandshake {
  std::mutex& mutex;
  std::condition_variable& condition;
  std::atomic<bool>& requested;
  std::atomic<bool>& done;
};

// How the reader's tree takes part in the hand-over.
enum class ReaderTree {
  kLent,      // goes into the transfer tree for the module thread to fill
  kReplaced,  // left alone; the transfer tree replaces it once served
};

// Takes the module's results over into `tree`. Returns at once, `tree` untouched,
// if the module thread does not run; if the thread ends during the wait, logs
// "Thread exited during transfer lock of <moduleText>." and returns what the
// transfer tree holds.
// Throws: QZAPIException("Timeout during read.") after `timeout` without service,
// with `tree` as the caller passed it.
void handOverForRead(const ReadHandshake& handshake, CoreNodeTree& tree, CoreNodeTree& transfer,
                     ReaderTree readerTree, std::chrono::milliseconds timeout,
                     const std::function<bool()>& isRunning, const std::string& moduleText);

}  // namespace vorlix
