// The lock of a set on a file system without locks (NFS without a lock daemon, shared by several
// machines): a ".held" file whose holder crashed, on this host or another, is taken over once it
// went unrenewed for longer than the lease; a renewed one never is; every wait for a set's lock
// ends on its caller's stop.

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "platform/sys/FileIO.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/Download/SetLockClock.h"
#include "tests/speech/Shared/Download/FileSystemFaults.h"
#include "tests/speech/Shared/Download/ModelHubFixture.h"

namespace tesselaudio {
namespace {

using namespace tesselaudio::hubtest;
using std::chrono::nanoseconds;

// A clock that stands still until the test advances it. A sleep ends once the clock reaches its
// deadline, or on its stop.
class ManualLockClock final : public SetLockClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::scoped_lock lock(mutex_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }

  void sleepFor(nanoseconds duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    const auto sleeper = deadlines_.insert(elapsed_ + duration);
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return elapsed_ >= *sleeper; });
    deadlines_.erase(sleeper);
    changed_.notify_all();
    if (!reached) platform::CancellationError::throwIfRequested(stop);
  }

  void advance(nanoseconds by) {
    std::scoped_lock lock(mutex_);
    elapsed_ += by;
    changed_.notify_all();
  }

  // Waits until exactly `count` threads sleep and none of them is due (whatever the last advance
  // woke has run and gone back to sleep), or until `orEnded` holds.
  void waitForSleepers(std::size_t count, const std::function<bool()>& orEnded = {}) const {
    std::unique_lock lock(mutex_);
    const auto settled = [&] {
      return deadlines_.size() == count && (deadlines_.empty() || *deadlines_.begin() > elapsed_);
    };
    // A thread that ends tells the clock nothing: look again now and then.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(2), settled)) {
      if (orEnded && orEnded()) return;
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  nanoseconds elapsed_{0};
  mutable std::multiset<nanoseconds> deadlines_;
};

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The start time of process `pid` in clock ticks since boot, as /proc tells it.
unsigned long long startTimeOf(pid_t pid) {
  const std::string stat = platform::readFile(fmt::format("/proc/{}/stat", pid));
  unsigned long long start = 0;
  std::sscanf(stat.c_str() + stat.rfind(')') + 1,
              " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &start);
  return start;
}

// Replaces what ".held" holds without making a new file, as its holder's renewal does.
void rewriteInPlace(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  out << content;
}

// A load waiting for the set's lock on a thread of its own, with the test's clock; it holds the
// lock it gets until it ends, noting what ".held" said meanwhile.
class Waiter {
 public:
  Waiter(const fs::path& set, const SetLockClock& clock) {
    thread_ = std::thread([this, set, &clock, stop = stop_.get_token()] {
      try {
        const ModelCache::SetLock lock(set, stop, clock);
        heldWhileLocked_ = platform::readFile(ModelCache::detail::besideFolder(set, ".held"));
      } catch (...) {
        failure_ = std::current_exception();
      }
      std::scoped_lock lock(mutex_);
      ended_ = true;
    });
  }
  ~Waiter() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ended() {
    std::scoped_lock lock(mutex_);
    return ended_;
  }
  void stop() { stop_.request_stop(); }
  // Waits for the end; what ".held" held while the lock was this load's, or none.
  std::optional<std::string> join() {
    thread_.join();
    return heldWhileLocked_;
  }
  std::exception_ptr failure() const { return failure_; }

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  bool ended_ = false;
  std::optional<std::string> heldWhileLocked_;
  std::exception_ptr failure_;
  std::thread thread_;
};

class SetLockLeaseTest : public ModelHubFixture {
 protected:
  void SetUp() override {
    ModelHubFixture::SetUp();
    filesystemfaults::setLockError(ENOLCK);
    fs::create_directories(root());
  }
  void TearDown() override {
    filesystemfaults::setLockError(0);
    ModelHubFixture::TearDown();
  }

  fs::path held() const { return root() / ".sortformer.held"; }

  ManualLockClock clock_;
};

// A holder that stopped renewing is waited for through the whole lease by the waiter's clock and
// taken over just after, whatever host it names and whatever it wrote.
TEST_F(SetLockLeaseTest, HeldFileIsTakenOverOnceItsLeaseRanOut) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"a crashed process on another host", "far-host.example 4242 77 0123456789abcdef 0000000000000003\n"},
      {"another host, by a version that did not renew", "far-host.example 4242 77 0123456789abcdef\n"},
      {"a holder that died before writing", ""},
      {"a live process of this host that stopped renewing",
       fmt::format("{} 1 {} 0123456789abcdef 0000000000000000\n", hostName(), startTimeOf(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeBytes(held(), c.content);
    Waiter waiter(sortformerFolder(), clock_);
    clock_.waitForSleepers(1);

    clock_.advance(ModelCache::SetLock::kLease);
    clock_.waitForSleepers(1, [&] { return waiter.ended(); });
    EXPECT_FALSE(waiter.ended()) << "taken over before its lease ran out";

    // The waiter sleeps; woken by the advance it looks once more before its stop ends the wait.
    clock_.advance(std::chrono::milliseconds(25));
    waiter.stop();
    const std::optional<std::string> ours = waiter.join();
    ASSERT_FALSE(waiter.failure()) << platform::Error::messageOf(waiter.failure());
    ASSERT_TRUE(ours);
    EXPECT_THAT(*ours, ::testing::StartsWith(fmt::format("{} {} ", hostName(), ::getpid())));
    EXPECT_FALSE(fs::exists(held())) << "the lock outlived its holder";
    EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
  }
}

// A holder on another host that keeps renewing is waited for long past the lease, until the
// waiter's stop ends the wait; its file stays as it wrote it.
TEST_F(SetLockLeaseTest, RenewedHeldFileIsNeverTakenOver) {
  const auto content = [](int renewals) {
    return fmt::format("far-host.example 4242 77 0123456789abcdef {:016x}\n", renewals);
  };
  testsupport::writeBytes(held(), content(0));
  Waiter waiter(sortformerFolder(), clock_);
  clock_.waitForSleepers(1);

  const int renewals = 3 * static_cast<int>(ModelCache::SetLock::kLease / ModelCache::SetLock::kRenewal);
  for (int renewal = 1; renewal <= renewals; ++renewal) {
    rewriteInPlace(held(), content(renewal));
    clock_.advance(ModelCache::SetLock::kRenewal);
    clock_.waitForSleepers(1, [&] { return waiter.ended(); });
    ASSERT_FALSE(waiter.ended()) << "taken over after " << renewal << " renewals";
  }

  waiter.stop();
  EXPECT_FALSE(waiter.join());
  EXPECT_TRUE(RetryPolicy::isCancellation(waiter.failure()));
  EXPECT_EQ(testsupport::fileBytes(held()), content(renewals));
}

// A holder rewrites its ".held" at every renewal while it holds the lock, and at its end removes
// only its own file, not one that a waiter who judged it gone put there.
TEST_F(SetLockLeaseTest, HolderRenewsItsHeldFileAndRemovesOnlyItsOwn) {
  for (const bool takenOver : {false, true}) {
    SCOPED_TRACE(takenOver ? "taken over meanwhile" : "held to the end");
    std::string last;
    {
      const ModelCache::SetLock holder(sortformerFolder(), {}, clock_);
      last = testsupport::fileBytes(held());
      EXPECT_THAT(last, ::testing::StartsWith(fmt::format("{} {} ", hostName(), ::getpid())));
      for (int renewal = 0; renewal < 3; ++renewal) {
        clock_.waitForSleepers(1);
        clock_.advance(ModelCache::SetLock::kRenewal);
        clock_.waitForSleepers(1);
        const std::string now = testsupport::fileBytes(held());
        EXPECT_NE(now, last) << "renewal " << renewal;
        EXPECT_EQ(now.size(), last.size());
        EXPECT_EQ(now.substr(0, now.rfind(' ')), last.substr(0, last.rfind(' ')));
        last = now;
      }
      if (takenOver) {
        fs::rename(held(), root() / "old.held");
        testsupport::writeBytes(held(), "far-host.example 4242 77 fedcba9876543210 0000000000000000\n");
      }
    }
    EXPECT_EQ(fs::exists(held()), takenOver);
    if (takenOver) {
      EXPECT_EQ(testsupport::fileBytes(held()), "far-host.example 4242 77 fedcba9876543210 0000000000000000\n");
      fs::remove(held());
      fs::remove(root() / "old.held");
    }
  }
}

// The calls that change a downloaded set under its lock wait for it until their caller's stop, with
// flock and without; the set stays as it was.
TEST_F(SetLockLeaseTest, CallsOnADownloadedSetEndOnTheirCallersStop) {
  struct Call {
    const char* name;
    std::function<void(const fs::path& set, const fs::path& scratch, std::stop_token stop)> run;
  };
  const Call calls[] = {
      {"writing into the set",
       [](const fs::path& set, const fs::path&, std::stop_token stop) {
         ModelCache::writeIntoDownloadedSet(set, "vocab.json", "{}", stop);
       }},
      {"moving into the set",
       [](const fs::path& set, const fs::path& scratch, std::stop_token stop) {
         testsupport::writeBytes(scratch / "compiled.bin", "compiled");
         ModelCache::moveIntoDownloadedSet(scratch / "compiled.bin", set / "compiled.bin", stop);
       }},
      {"removing the set",
       [](const fs::path& set, const fs::path&, std::stop_token stop) { ModelCache::removeDownloadedSet(set, stop); }},
      {"clearing the cache",
       [](const fs::path& set, const fs::path&, std::stop_token stop) {
         ModelHub::clearCache(Repo::sortformer, set.parent_path(), stop);
       }},
  };
  for (const int lockError : {0, ENOLCK}) {
    filesystemfaults::setLockError(lockError);
    for (const Call& call : calls) {
      SCOPED_TRACE(fmt::format("{}, flock errno {}", call.name, lockError));
      fs::remove_all(root());
      cacheBundle(sortformerFolder(), kModel);
      recordDownload();
      const auto before = contentsBelow(sortformerFolder());
      const std::size_t waitsBefore = countStartingWith("Waiting for another load of");
      std::stop_source stop;
      std::exception_ptr failure;
      {
        const ModelCache::SetLock holder(sortformerFolder(), {});
        std::thread caller([&] {
          try {
            call.run(sortformerFolder(), scratch_.path(), stop.get_token());
          } catch (...) {
            failure = std::current_exception();
          }
        });
        while (countStartingWith("Waiting for another load of") <= waitsBefore) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop.request_stop();
        caller.join();
      }
      EXPECT_TRUE(RetryPolicy::isCancellation(failure)) << platform::Error::messageOf(failure);
      EXPECT_EQ(contentsBelow(sortformerFolder()), before);
    }
  }
}

}  // namespace
}  // namespace tesselaudio
