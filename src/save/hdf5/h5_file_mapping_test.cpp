#include "save/hdf5/h5_file_mapping.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/testsupport/log_capture.h"
#include "save/hdf5/testsupport/write_steps.h"

namespace vorlix::h5 {
namespace {

// The process's disposition of bus errors, as far as a test tells them apart.
struct Disposition {
  void* handler;
  int flags;
  bool masksUsr1;
  bool operator==(const Disposition&) const = default;
};

Disposition busDisposition() {
  // The flag of the return path the C library gives every handler it sets.
  constexpr int kRestorer = 0x04000000;
  struct sigaction current {};
  ::sigaction(SIGBUS, nullptr, &current);
  return {reinterpret_cast<void*>(current.sa_sigaction), current.sa_flags & ~kRestorer,
          sigismember(&current.sa_mask, SIGUSR1) == 1};
}

void setBusHandler(void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGUSR1);
  ::sigaction(SIGBUS, &action, nullptr);
}

// What the program's handlers below saw, in memory a forked child shares.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> code{0};
  std::atomic<int> value{0};
};
Seen* seen = nullptr;

// Ends the process when it runs a second time: a one-shot handler that ran
// again.
constexpr int kRanTwice = 42;
// A child whose copy returned.
constexpr int kReturned = 43;

void programHandler(int, siginfo_t* info, void*) {
  if (seen->calls.fetch_add(1) > 0) ::_exit(kRanTwice);
  seen->code = info->si_code;
  seen->value = info->si_value.sival_int;
}

void otherProgramHandler(int, siginfo_t*, void*) {}

// A page of a file of the test's own, mapped and then cut: touching it is a
// bus error that is not the copies'.
class CutPage {
 public:
  explicit CutPage(const std::string& path) {
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (descriptor_ < 0 || ::ftruncate(descriptor_, static_cast<off_t>(page)) < 0) throw std::runtime_error("no file");
    page_ = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_, 0);
    if (page_ == MAP_FAILED || ::ftruncate(descriptor_, 0) < 0) throw std::runtime_error("no mapping");
  }
  ~CutPage() {
    ::munmap(page_, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
    ::close(descriptor_);
  }
  CutPage(const CutPage&) = delete;
  CutPage& operator=(const CutPage&) = delete;
  void touch() const { *static_cast<volatile char*>(page_) = 1; }

 private:
  int descriptor_ = -1;
  void* page_ = nullptr;
};

// A file of three pages and its mapping; the process's disposition of bus
// errors, the thread's mask and the action at the copies are put back after
// each test.
class H5FileMappingTest : public ::testing::Test {
 protected:
  H5FileMappingTest() {
    path_ = folder_.path() + "/f";
    descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::string pages(3 * ::sysconf(_SC_PAGESIZE), 'a');
    if (descriptor_ < 0 || ::pwrite(descriptor_, pages.data(), pages.size(), 0) != static_cast<ssize_t>(pages.size())) {
      throw std::runtime_error("no file");
    }
    ::sigaction(SIGBUS, nullptr, &disposition_);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    seen = new (::mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Seen();
  }
  ~H5FileMappingTest() override {
    testing::atInPlaceStep({});
    ::sigaction(SIGBUS, &disposition_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::munmap(seen, sizeof(Seen));
    ::close(descriptor_);
  }

  // Two spans, on the first and the second page.
  static std::vector<FileBytes> spans() { return {{100, {'x', 'y'}}, {5000, {'z'}}}; }
  bool holdsSpans() const {
    char bytes[3] = {};
    return ::pread(descriptor_, bytes, 2, 100) == 2 && ::pread(descriptor_, bytes + 2, 1, 5000) == 1 &&
           std::string(bytes, 3) == "xyz";
  }

  testing::TemporaryDirectory folder_;
  std::string path_;
  int descriptor_ = -1;
  struct sigaction disposition_ {};
  sigset_t mask_;
  FileMapping mapping_;
};

// After every copy the disposition of bus errors is the program's: the one it
// had, or the one it set while the copies ran, which stays for later copies.
TEST_F(H5FileMappingTest, TheDispositionOfBusErrorsIsTheProgramsAfterEveryCopy) {
  const struct {
    const char* what;
    std::function<void(int descriptor)> duringCopies;
    FileMapping::Copied copied;
  } cases[] = {
      {"copies", [](int) {}, FileMapping::Copied::kWritten},
      {"copies cut by another program", [](int descriptor) { ::ftruncate(descriptor, 0); },
       FileMapping::Copied::kCut},
      {"a handler set during the copies", [](int) { setBusHandler(otherProgramHandler, SA_RESETHAND); },
       FileMapping::Copied::kWritten},
  };
  const std::string pages(3 * ::sysconf(_SC_PAGESIZE), 'a');
  for (const bool handlerBefore : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (handlerBefore ? ", a handler of the program's set before" : ""));
      ::sigaction(SIGBUS, &disposition_, nullptr);
      if (handlerBefore) setBusHandler(programHandler, SA_ONSTACK | SA_RESTART);
      const Disposition before = busDisposition();
      testing::atInPlaceStep([&] { c.duringCopies(descriptor_); });
      EXPECT_EQ(mapping_.copy(descriptor_, spans()), c.copied);
      testing::atInPlaceStep({});
      const Disposition after = busDisposition();
      if (c.what == cases[2].what) {
        EXPECT_EQ(after, (Disposition{reinterpret_cast<void*>(otherProgramHandler), static_cast<int>(SA_SIGINFO | SA_RESETHAND),
                                      true}));
      } else {
        EXPECT_EQ(after, before);
      }
      // The next copies leave it so too.
      ASSERT_EQ(::pwrite(descriptor_, pages.data(), pages.size(), 0), static_cast<ssize_t>(pages.size()));
      EXPECT_EQ(mapping_.copy(descriptor_, spans()), FileMapping::Copied::kWritten);
      EXPECT_TRUE(holdsSpans());
      EXPECT_EQ(busDisposition(), after);
    }
  }
  EXPECT_EQ(seen->calls, 0);
}

// A bus error that is not the copies' (a mapping of the program's own cut,
// here touched in the copying thread or in another one while the copies run)
// meets the program's disposition with its flags: a one-shot handler runs once,
// and the fault, coming again, ends the process as it would without the copies.
TEST_F(H5FileMappingTest, AOneShotHandlerOfTheProgramRunsOnceForABusErrorNotTheCopies) {
  const CutPage page(folder_.path() + "/own");
  for (const bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "in another thread" : "in the copying thread");
    seen->calls = 0;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setBusHandler(programHandler, SA_RESETHAND);
      testing::atInPlaceStep([&] {
        if (otherThread) {
          std::thread([&] { page.touch(); }).join();
        } else {
          page.touch();
        }
      });
      mapping_.copy(descriptor_, spans());
      ::_exit(kReturned);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "child status " << status;
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->code, BUS_ADRERR);
  }
}

// A bus error a program sends to the copying thread is not the copies': it
// reaches the program once the copies end, as it came, and they succeed. A
// thread that blocks bus errors finds it pending, to take with sigwait; one
// that does not has the program's handler run once.
TEST_F(H5FileMappingTest, ABusErrorSentToTheCopyingThreadReachesTheProgramAfterTheCopies) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "a thread that blocks bus errors" : "a thread with the program's handler");
    seen->calls = 0;
    std::thread([&] {
      sigset_t bus;
      sigemptyset(&bus);
      sigaddset(&bus, SIGBUS);
      if (blocked) {
        ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
      } else {
        setBusHandler(programHandler, 0);
      }
      sigset_t before;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &before);
      testing::atInPlaceStep([] { ::pthread_sigqueue(::pthread_self(), SIGBUS, sigval{7}); });
      EXPECT_EQ(mapping_.copy(descriptor_, spans()), FileMapping::Copied::kWritten);
      EXPECT_TRUE(holdsSpans());
      sigset_t after;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
      EXPECT_EQ(sigismember(&after, SIGBUS), sigismember(&before, SIGBUS));
      if (blocked) {
        EXPECT_EQ(seen->calls, 0);
        siginfo_t info{};
        const timespec none{};
        ASSERT_EQ(::sigtimedwait(&bus, &info, &none), SIGBUS);
        EXPECT_EQ(info.si_code, SI_QUEUE);
        EXPECT_EQ(info.si_value.sival_int, 7);
      } else {
        EXPECT_EQ(seen->calls, 1);
        EXPECT_EQ(seen->code, SI_QUEUE);
        EXPECT_EQ(seen->value, 7);
      }
    }).join();
    testing::atInPlaceStep({});
  }
}

}  // namespace
}  // namespace vorlix::h5
