// The split fence against the store-buffer litmus test: each of two threads stores its flag, passes
// its side of the fence and loads the other's flag. Without a working fence x86 lets both loads
// run ahead of the stores, and both threads miss the other's store within a few thousand rounds.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/AsymmetricFence.h"

namespace platform {
namespace {

struct alignas(64) Slot {
  std::atomic<int> value{0};
};

// Waits until the slot holds the round. The race needs both threads running at once, so a waiter
// spins first; on fewer free cores than the test's three threads a waiter that only spins holds
// the core the thread it waits for needs (20000 rounds took minutes), so it then yields.
void awaitRound(const Slot& slot, int round) {
  for (int spins = 0; slot.value.load(std::memory_order_acquire) != round; ++spins) {
    if (spins >= (1 << 16)) std::this_thread::yield();
  }
}

TEST(AsymmetricFenceTest, OneOfTwoThreadsAlwaysSeesTheOthersStore) {
  constexpr int kRounds = 20000;
  AsymmetricFence::prepare();
  Slot go, lightDone, heavyDone, lightFlag, heavyFlag;
  // What each thread saw of the other's flag, per round; round r stores r.
  std::vector<int> lightSaw(kRounds + 1), heavySaw(kRounds + 1);

  auto side = [&go](Slot& own, Slot& other, Slot& done, std::vector<int>& saw, void (*fence)()) {
    for (int round = 1; round <= kRounds; ++round) {
      awaitRound(go, round);
      own.value.store(round, std::memory_order_relaxed);
      fence();
      saw[static_cast<std::size_t>(round)] = other.value.load(std::memory_order_relaxed);
      done.value.store(round, std::memory_order_release);
    }
  };
  std::thread lightThread(side, std::ref(lightFlag), std::ref(heavyFlag), std::ref(lightDone),
                          std::ref(lightSaw), &AsymmetricFence::light);
  std::thread heavyThread(side, std::ref(heavyFlag), std::ref(lightFlag), std::ref(heavyDone),
                          std::ref(heavySaw), &AsymmetricFence::heavy);
  for (int round = 1; round <= kRounds; ++round) {
    go.value.store(round, std::memory_order_release);
    awaitRound(lightDone, round);
    awaitRound(heavyDone, round);
  }
  lightThread.join();
  heavyThread.join();

  int bothMissed = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const auto r = static_cast<std::size_t>(round);
    if (lightSaw[r] < round && heavySaw[r] < round) ++bothMissed;
  }
  EXPECT_EQ(bothMissed, 0);
}

}  // namespace
}  // namespace platform
