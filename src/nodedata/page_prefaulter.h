// Faults the pages of large storage in on threads of its own, a little ahead of
// the thread that fills it.
//
// A stream that fills fresh storage waits for a page fault every 4 KiB (every
// 2 MiB with huge pages), and on a virtual machine whose memory the host backs
// lazily each fault is slow: a single thread then fills fresh memory several
// times slower than the network brings samples. Faulting pages in is work
// several threads can share, and it does not touch the data: the pages are
// populated by the kernel (MADV_POPULATE_WRITE), their contents stay as they
// are. Pages are faulted in at most `lookaheadBytes` ahead of what the writer
// reported, so room never filled still takes no memory beyond that.
//
// Where the kernel cannot populate pages (before Linux 5.14) nothing is done;
// neither in a process made by fork from the one that made the prefaulter.
//
// Thread-safety: a PagePrefaulter may be used from any thread; a Region by the
// one thread that fills its storage.
#pragma once

#include <cstddef>
#include <memory>

namespace vorlix {

class PagePrefaulter {
 public:
  static constexpr size_t kDefaultLookaheadBytes = size_t{64} << 20;
  // Half the processor's cores, at least one and at most four: faulting in
  // fresh memory ahead keeps a stream at full speed with that many.
  static unsigned defaultThreads() noexcept;

  struct Options {
    unsigned threads = defaultThreads();
    size_t lookaheadBytes = kDefaultLookaheadBytes;
  };

  struct Job;

  // Storage being faulted in. Stopping (or destroying) the region returns once
  // no thread faults its pages in any more: stop it before the storage goes.
  class Region {
   public:
    Region() = default;
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region() { stop(); }

    // The writer has filled the storage up to `filledBytes` from its start.
    void advance(size_t filledBytes) noexcept;
    void stop() noexcept;
    // The start of the storage as given, or nullptr for a stopped region.
    const void* data() const noexcept;

   private:
    friend class PagePrefaulter;
    std::shared_ptr<Job> job_;
  };

  PagePrefaulter();
  explicit PagePrefaulter(Options options);
  // Stops the threads; every region must have been stopped before.
  ~PagePrefaulter();
  PagePrefaulter(const PagePrefaulter&) = delete;
  PagePrefaulter& operator=(const PagePrefaulter&) = delete;

  // The process's prefaulter, with the default options; never destroyed.
  static PagePrefaulter& shared();

  // Starts faulting in the pages of [data, data + bytes), from `filledBytes` on.
  // The storage must stay mapped until the region is stopped. A region that
  // cannot be faulted in (this kernel cannot populate pages) is returned stopped.
  Region prefault(void* data, size_t bytes, size_t filledBytes);

  // Whether this kernel populates pages; where it does not, nothing is done.
  static bool supported() noexcept;

  // Bytes faulted in so far by this prefaulter's threads.
  size_t faultedBytes() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlix
