// handOverForRead: the reading API thread's side of the transfer handshake
// through which a module thread hands its results to a caller of read.
//
// The reader raises the request and waits, up to a time-out, until the module
// thread has served it (done set and the request cleared under the mutex) or has
// ended. A reader that times out withdraws its request while still holding the
// mutex, so no result is handed over later to a reader that has left (it stays
// with the module for the next read), and the caller keeps its own tree.
//
// A module thread may end without a word (by a failure): the reader looks at it
// again every few tens of milliseconds. When no module thread runs, or it ended
// before it served the request, the reader serves it itself with the module's
// own serving step: the results a module keeps after its loop ended stay
// readable, and such a read returns at once.
//
// Threads: API threads only; the module thread serves the request under the same
// mutex and notifies the condition. The reader runs `serveHere` without the mutex
// and only when no module thread runs.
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

// Takes the module's results over into `tree`. When the module thread does not
// run, or ends during the wait (logged: "Thread exited during transfer lock of
// <moduleText>."), calls `serveHere`, which serves the raised request as the
// module thread would, and returns what it handed over.
// Throws: QZAPIException("Timeout during read.") after `timeout` without service
// while the module thread runs, with `tree` as the caller passed it; what
// `serveHere` throws.
void handOverForRead(const ReadHandshake& handshake, CoreNodeTree& tree, CoreNodeTree& transfer,
                     ReaderTree readerTree, std::chrono::milliseconds timeout,
                     const std::function<bool()>& isRunning, const std::string& moduleText,
                     const std::function<void()>& serveHere);

}  // namespace vorlix
