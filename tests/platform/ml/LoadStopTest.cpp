// A stop asked while the loader packs or folds a large weight ends the load within a slice of that
// copy, on every path that copies a weight at load: the loader looks at the stop between slices, not
// only between nodes and passes. The work done after the stop is counted in pages of the copy written,
// not in time.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WriteTrap.h"

namespace platform {
namespace {

using testsupport::sharedWeightNetwork;
using testsupport::TemporaryFolder;
using testsupport::WriteTrap;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(LoadStopTest, AStopWhileAWeightIsCopiedEndsTheLoadWithinASlice) {
  struct Case {
    const char* path;
    const char* form;  // of sharedWeightNetwork, read by one node
    std::vector<int64_t> dims;
    std::size_t copyBytes;
    // Which allocation of copyBytes is the copy: the weight's own tensor comes first where it is
    // as large.
    int nth;
    // The copy's first plane, which it fills from start to end: the stop is asked halfway through it.
    std::size_t firstPlaneBytes;
  };
  const Case cases[] = {
      // 256 taps of 256 x 256: every plane is written side by side, a row of each at a time.
      {"packed per tap", "conv", {256, 256, 256}, 64 * kMiB, 2, 256 * 256 * 4},
      // Three taps transformed into four planes.
      {"packed for Winograd", "conv", {2048, 2048, 3}, 64 * kMiB, 1, 16 * kMiB},
      {"folded into a convolution", "scaled conv", {1024, 1024, 4, 4}, 64 * kMiB, 2, 64 * kMiB},
      {"folded into a product", "shared chains", {4096, 4096}, 64 * kMiB, 2, 64 * kMiB},
      // A bias row as large as its weight [1, N], scaled by the scalar after it: the third
      // allocation of its size, after the weight and the bias.
      {"bias folded with a scalar", "scaled biased product", {1, 16 << 20}, 64 * kMiB, 3, 64 * kMiB},
  };
  try {
    WriteTrap probe(kMiB, 1, 0, [] {});
  } catch (const std::system_error& e) {
    // Containers may refuse userfaultfd(2) (a seccomp filter, or no user-mode faults for the unprivileged).
    if (e.code().value() == EPERM || e.code().value() == ENOSYS || e.code().value() == EACCES) {
      GTEST_SKIP() << "this system does not hand page faults to user space: " << e.what();
    }
    throw;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TemporaryFolder folder;
    int64_t weightBytes = 4;
    for (int64_t d : c.dims) weightBytes *= d;
    // Room for a bias row after the weight.
    const int64_t fileBytes = weightBytes + 4 * c.dims.back();
    std::filesystem::resize_file((std::ofstream(folder / "weights.bin"), folder / "weights.bin"), static_cast<uintmax_t>(fileBytes));
    const std::string bytes = sharedWeightNetwork(c.form, 1, c.dims);
    std::stop_source stop;
    WriteTrap trap(c.copyBytes, c.nth, c.firstPlaneBytes / 2, [&] { stop.request_stop(); });
    // A thread of its own, whose memory pool hands the copy back when it ends.
    std::thread([&] {
      trap.armedWhile([&] { EXPECT_THROW(ml::Graph::load(bytes, folder.path(), {}, stop.get_token()), CancellationError); });
    }).join();
    ASSERT_GE(trap.pagesWrittenWhenSprung(), 0) << "the copy was never written halfway";
    ASSERT_GE(trap.pagesWrittenWhenFreed(), 0) << "the copy was never freed";
    // The stop comes with half the copy to go; a slice of it is a mebi-element, 4 MiB.
    const int64_t afterStop = trap.pagesWrittenWhenFreed() - trap.pagesWrittenWhenSprung();
    EXPECT_LE(afterStop, trap.pages() / 8);
    std::fprintf(stderr, "%s: %lld of %lld pages written before the stop, %lld after\n", c.path,
                 static_cast<long long>(trap.pagesWrittenWhenSprung()), static_cast<long long>(trap.pages()),
                 static_cast<long long>(afterStop));
  }
}

}  // namespace
}  // namespace platform
