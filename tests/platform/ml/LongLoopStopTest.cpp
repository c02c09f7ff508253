// Nodes whose loops run long over an output far larger than their input (Pad) or over a sort of
// millions of distinct values (Unique in order of appearance) hear a stop within a slice of work,
// wherever in the node it comes. The work done after the stop is counted in processor time of the
// thread that runs the network, not on the wall clock.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/ProcessorTimeStop.h"

namespace platform {
namespace {

using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;
using testsupport::threadProcessorTime;
using Feeds = std::map<std::string, ml::Tensor>;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Pad of `x` (uint8 of one open axis) by `pads`, in `mode`.
ModelBuilder pad(const std::string& mode, std::vector<int64_t> pads) {
  ModelBuilder builder("Pad");
  builder.opset(18)
      .input("x", ElementType::uint8, {-1})
      .initializer("pads", TensorValue::int64s(std::move(pads)))
      .outputWithoutShape("y", ElementType::uint8)
      .node("Pad", {"x", "pads"}, {"y"}, {{"mode", mode.c_str()}});
  return builder;
}

ml::Tensor bytes(int64_t count) { return ml::Tensor(ml::ElementType::uint8, {count}); }

// The values 0 ..< count (each exact in float32) in an order of their own.
ml::Tensor shuffledDistinct(int64_t count) {
  std::vector<float> values(static_cast<size_t>(count));
  std::iota(values.begin(), values.end(), 0.0f);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  ml::Tensor tensor(ml::ElementType::float32, {count});
  std::copy(values.begin(), values.end(), tensor.data<float>());
  return tensor;
}

TEST(LongLoopStopTest, AStopAnywhereInTheNodeEndsItWithinASlice) {
  // The heap keeps what a stopped node frees (blocks up to 32 MiB) instead of handing it back to the
  // system, so that the count is the node's own work, not the unmapping of its scratch.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // 64 Mi output elements: hundreds of milliseconds of element loop.
  constexpr int64_t kPadded = int64_t{1} << 26;
  // 2 Mi distinct values, each table of them 16 MiB: the sort into order of first appearance takes a
  // third of the node.
  constexpr int64_t kDistinct = int64_t{1} << 21;
  // A slice is about a millisecond of work, a few on a busy machine; the node's unwinding after it
  // frees into the heap. Before they heard their stop, these nodes ran on for the whole rest of
  // their loop or sort: hundreds of milliseconds here, seconds at the sizes a hostile file asks for.
  constexpr milliseconds kAfterStop{50};
  struct Case {
    const char* name;
    ModelBuilder network;
    Feeds feeds;
  };
  const Case cases[] = {
      {"Pad of an empty input", pad("constant", {0, kPadded}), {{"x", bytes(0)}}},
      {"Pad reflecting two values", pad("reflect", {kPadded / 2 - 1, kPadded / 2 - 1}), {{"x", bytes(2)}}},
      {"Unique in order of first appearance",
       [] {
         ModelBuilder builder("Unique");
         builder.opset(17)
             .input("x", ElementType::float32, {-1})
             .outputWithoutShape("y", ElementType::float32)
             .node("Unique", {"x"}, {"y"}, {{"sorted", int64_t{0}}});
         return builder;
       }(),
       {{"x", shuffledDistinct(kDistinct)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto graph = ml::Graph::load(c.network.serialize(), {});
    // Runs on memory the first left in the heap, as the stopped ones do; the quickest of them places
    // the stops, and a stopped run that ends before its stop was quicker still and places them anew.
    graph->run(c.feeds);
    nanoseconds whole = nanoseconds::max();
    const auto timed = [&](const std::stop_token& token) {
      const nanoseconds start = threadProcessorTime();
      graph->run(c.feeds, token);
      whole = std::min(whole, threadProcessorTime() - start);
    };
    timed({});
    timed({});
    // Stops at eighths of the node's run, each well before its end.
    for (int eighth = 1; eighth <= 6; ++eighth) {
      SCOPED_TRACE(std::to_string(eighth) + " eighths in");
      bool heard = false;
      for (int attempt = 0; attempt < 3 && !heard; ++attempt) {
        const testsupport::ProcessorTimeStop stop(std::chrono::duration_cast<milliseconds>(whole * eighth / 8));
        try {
          timed(stop.token());
          continue;
        } catch (const CancellationError&) {
          heard = true;
        }
        const nanoseconds after = stop.processorTimeSinceStop();
        // Where every step runs slower (a sanitizer build), so does a slice: the bound grows with the
        // node, staying far below the quarter of it or more that a stop at six eighths would leave.
        EXPECT_LE(after, std::max<nanoseconds>(kAfterStop, whole / 32));
        std::fprintf(stderr, "%s, stopped %d/8 into %lld ms: %.1f ms of processor time after the stop\n", c.name,
                     eighth, static_cast<long long>(std::chrono::duration_cast<milliseconds>(whole).count()),
                     std::chrono::duration<double, std::milli>(after).count());
      }
      EXPECT_TRUE(heard) << "every run ended before its stop";
    }
  }
}

}  // namespace
}  // namespace platform
