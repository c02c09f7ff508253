// A prediction's tensors share a memory budget: what they hold at once, the network's weights left
// out. A node that would pass it is refused naming itself and the sizes, before it allocates.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/ArrayCopy.h"
#include "platform/ml/Graph.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/PredictionMemory.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/HostInfo.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ProcessorTimeStop.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::ElementType;
using testsupport::makeArray;
using testsupport::ModelBuilder;
using testsupport::TensorValue;
using testsupport::thrownError;
using ::testing::HasSubstr;

constexpr int64_t kMemoryMiB = int64_t{1} << 20;

std::optional<MLModelError> memoryFailureOf(const ml::Graph& graph, const std::map<std::string, ml::Tensor>& feeds) {
  return thrownError<MLModelError>([&] { graph.run(feeds); });
}

std::shared_ptr<const ml::Graph> loadWithBudget(const ModelBuilder& builder, int64_t budgetBytes) {
  ml::GraphLoadOptions options;
  options.predictionMemoryBudgetBytes = budgetBytes;
  return ml::Graph::load(builder.serialize(), {}, options);
}

ml::Tensor memoryFloats(std::vector<int64_t> shape) { return ml::Tensor(ml::ElementType::float32, ml::Shape(shape)); }

TEST(PredictionMemoryTest, ChargesWhatTensorsHoldAtOnceAndRefusesWhatWouldPassTheBudget) {
  const ml::Shape shape{4};
  // Without a prediction on the thread nothing is counted.
  EXPECT_EQ(ml::PredictionMemory::charge(int64_t{1} << 40, shape, ml::ElementType::float32), 0u);

  uint64_t ended = 0;
  {
    const ml::PredictionMemory memory(100);
    const uint64_t ticket = ml::PredictionMemory::charge(60, shape, ml::ElementType::float32);
    EXPECT_NE(ticket, 0u);
    const auto refused = thrownError<MLModelError>([&] { ml::PredictionMemory::charge(50, shape, ml::ElementType::float32); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->errorCode(), MLModelError::Code::invalidModel);
    EXPECT_THAT(refused->description(), HasSubstr("A tensor [4] of FLOAT needs 50 bytes beside the 60 bytes"));
    EXPECT_THAT(refused->description(), HasSubstr("memory budget of 100 bytes"));
    EXPECT_THROW(ml::PredictionMemory::chargeScratch(41, "a table"), MLModelError);
    ml::PredictionMemory::credit(ticket, 60);
    // Scratch is held like a tensor until it is credited, a node's own until the node ends.
    const uint64_t table = ml::PredictionMemory::chargeScratch(60, "a table");
    EXPECT_THROW(ml::PredictionMemory::chargeScratch(41, "a second table"), MLModelError);
    ml::PredictionMemory::credit(table, 60);
    {
      const ml::PredictionMemory::NodeScope node;
      ml::PredictionMemory::chargeScratchForNode(60, "the integers of a tensor");
      {
        const ml::PredictionMemory::NodeScope inner;
        ml::PredictionMemory::chargeScratchForNode(40, "the integers of a tensor");
      }
      EXPECT_THROW(ml::PredictionMemory::chargeScratch(41, "a table"), MLModelError);
    }
    ml::PredictionMemory::credit(ml::PredictionMemory::chargeScratch(100, "a table"), 100);
    ended = ml::PredictionMemory::charge(50, shape, ml::ElementType::float32);
    {
      // A network run from inside a kernel keeps the outer budget and count.
      const ml::PredictionMemory inner(1000);
      EXPECT_THROW(ml::PredictionMemory::charge(51, shape, ml::ElementType::float32), MLModelError);
    }
    EXPECT_THROW(ml::PredictionMemory::charge(51, shape, ml::ElementType::float32), MLModelError);
  }
  const ml::PredictionMemory next(100);
  const uint64_t ticket = ml::PredictionMemory::charge(100, shape, ml::ElementType::float32);
  // A tensor of the ended prediction, freed now, gives nothing back to this one; nor does one that
  // another thread's prediction was charged for.
  ml::PredictionMemory::credit(ended, 50);
  std::thread([] {
    const ml::PredictionMemory other(100);
    const uint64_t theirs = ml::PredictionMemory::charge(100, ml::Shape{4}, ml::ElementType::float32);
    std::thread([theirs] { ml::PredictionMemory::credit(theirs, 100); }).join();
  }).join();
  EXPECT_THROW(ml::PredictionMemory::charge(1, shape, ml::ElementType::float32), MLModelError);
  ml::PredictionMemory::credit(ticket, 100);
  EXPECT_NO_THROW(ml::PredictionMemory::charge(1, shape, ml::ElementType::float32));
}

TEST(PredictionMemoryTest, TheDefaultIsTheSmallerOfFourGibibytesAndHalfTheMachine) {
  ModelBuilder builder("Neg");
  builder.input("x", ElementType::float32, {1}).output("y", ElementType::float32, {1}).node("Neg", {"x"}, {"y"});
  const int64_t half = static_cast<int64_t>(HostInfo::physicalMemoryBytes().value() / 2);
  EXPECT_EQ(ml::PredictionMemory::defaultBudgetBytes(), std::min(int64_t{4} << 30, half));
  EXPECT_EQ(ml::Graph::load(builder.serialize(), {})->predictionMemoryBudgetBytes(), ml::PredictionMemory::defaultBudgetBytes());
  EXPECT_EQ(loadWithBudget(builder, 12345)->predictionMemoryBudgetBytes(), 12345);
  const auto negative = thrownError<MLModelError>([&] { loadWithBudget(builder, -1); });
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->errorCode(), MLModelError::Code::parameters);
}

TEST(PredictionMemoryTest, TensorsFreedAlongTheWayAndWeightsDoNotCount) {
  // Ten 16 MiB values one after another, each freed once the next is made; beside a 32 MiB weight.
  ModelBuilder chain("Chain");
  chain.input("x", ElementType::float32, {4 * kMemoryMiB})
      .initializer("w", {ElementType::float32, {8 * kMemoryMiB}, std::vector<double>(static_cast<size_t>(8 * kMemoryMiB), 1.0)})
      .output("y", ElementType::float32, {4 * kMemoryMiB})
      .output("s", ElementType::float32, {1})
      .node("ReduceSum", {"w"}, {"s"}, {{"keepdims", 1}});
  std::string previous = "x";
  for (int k = 0; k < 10; ++k) {
    const std::string next = k == 9 ? "y" : "v" + std::to_string(k);
    chain.node("Neg", {previous}, {next});
    previous = next;
  }
  const auto graph = loadWithBudget(chain, 40 * kMemoryMiB);
  EXPECT_NO_THROW(graph->run({{"x", memoryFloats({4 * kMemoryMiB})}}));
}

TEST(PredictionMemoryTest, ANodeThatWouldPassTheBudgetIsRefusedNamingItAndTheSizes) {
  // a and b (16 MiB each, and 264 bytes each of object and shape) stay alive for the Add; c, made
  // beside them, would pass 40 MiB.
  ModelBuilder builder("Held");
  builder.input("x", ElementType::float32, {-1})
      .output("y", ElementType::float32, {-1})
      .node("Neg", {"x"}, {"a"})
      .node("Neg", {"x"}, {"b"})
      .node("Neg", {"x"}, {"c"})
      .named("third")
      .node("Sum", {"a", "b", "c"}, {"y"});
  const auto graph = loadWithBudget(builder, 40 * kMemoryMiB);
  const auto error = memoryFailureOf(*graph, {{"x", memoryFloats({4 * kMemoryMiB})}});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
  EXPECT_THAT(error->description(), HasSubstr("Neg 'third': A tensor [4194304] of FLOAT needs 16777216 bytes beside the 33554960 bytes"));
  EXPECT_THAT(error->description(), HasSubstr("memory budget of 41943040 bytes"));
  // The model stays usable, and a smaller prediction fits.
  EXPECT_NO_THROW(graph->run({{"x", memoryFloats({kMemoryMiB})}}));
}

TEST(PredictionMemoryTest, TensorsOfSubgraphsCountTowardsTheirPrediction) {
  ModelBuilder branch("then");
  branch.outputWithoutShape("t", ElementType::float32).node("Neg", {"x"}, {"n"}).node("Neg", {"x"}, {"m"}).node("Add", {"n", "m"}, {"t"}).named("inner");
  ModelBuilder other("else");
  other.outputWithoutShape("e", ElementType::float32).node("Identity", {"x"}, {"e"});
  ModelBuilder builder("Branch");
  builder.input("x", ElementType::float32, {-1})
      .input("c", ElementType::bool_, {})
      .outputWithoutShape("y", ElementType::float32)
      .node("If", {"c"}, {"y"}, {{"then_branch", branch}, {"else_branch", other}})
      .named("choose");
  const auto graph = loadWithBudget(builder, 40 * kMemoryMiB);
  ml::Tensor yes(ml::ElementType::bool_, {});
  yes.data<bool>()[0] = true;
  const auto error = memoryFailureOf(*graph, {{"x", memoryFloats({4 * kMemoryMiB})}, {"c", yes}});
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->description(), HasSubstr("If 'choose': Add 'inner': A tensor [4194304] of FLOAT needs"));
}

TEST(PredictionMemoryTest, TheConfigurationSetsTheBudgetOfAModelsPredictions) {
  testsupport::TemporaryFolder folder;
  ModelBuilder builder("Doubled");
  builder.input("x", ElementType::float32, {-1})
      .output("y", ElementType::float32, {-1})
      .node("Neg", {"x"}, {"n"})
      .node("Add", {"n", "n"}, {"y"})
      .named("sum");
  const auto bundle = builder.writeBundle(folder.path());
  auto inputs = [](int64_t count) {
    return MLDictionaryFeatureProvider({{"x", makeArray({count}, std::vector<double>(static_cast<size_t>(count), 1.0))}});
  };
  MLModelConfiguration small;
  small.predictionMemoryBudgetBytes = 6 * kMemoryMiB;
  const MLModel limited(bundle, small);
  const auto error = thrownError<MLModelError>([&] { limited.prediction(inputs(kMemoryMiB)); });
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->description(), HasSubstr("Add 'sum': A tensor [1048576] of FLOAT needs 4194304 bytes"));
  EXPECT_NO_THROW(limited.prediction(inputs(1024)));
  EXPECT_NO_THROW(MLModel(bundle).prediction(inputs(kMemoryMiB)));
  MLModelConfiguration negative;
  negative.predictionMemoryBudgetBytes = -1;
  EXPECT_THROW(MLModel(bundle, negative), MLModelError);
}

// A network can make an output of a gigabyte at almost no cost (a zero fill the system maps lazily);
// copying it out to the caller's array, a new one or a strided backing, converted or not, must then
// not outlive a stop either.
TEST(PredictionMemoryTest, TheCopyOfAHugeOutputEndsAtAStopAndTheModelStaysUsable) {
  testsupport::TemporaryFolder folder;
  ModelBuilder builder("Zeros");
  builder.input("shape", ElementType::int64, {1}).output("y", ElementType::float32, {-1}).node("ConstantOfShape", {"shape"}, {"y"}).named("zeros");
  const MLModel model(builder.writeBundle(folder.path()));
  auto shape = [](int64_t count) {
    return MLDictionaryFeatureProvider({{"shape", makeArray({1}, {static_cast<double>(count)}, MLMultiArrayDataType::int32)}});
  };
  struct Case {
    const char* name;
    int64_t count;
    std::optional<MLMultiArrayDataType> stridedBacking;  // every other element of reserved memory
  };
  const Case cases[] = {
      {"a new array", int64_t{1} << 28, std::nullopt},
      {"a strided backing", int64_t{1} << 27, MLMultiArrayDataType::float32},
      {"a strided backing of another type", int64_t{1} << 27, MLMultiArrayDataType::float16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MLPredictionOptions stopped;
    std::shared_ptr<MLMultiArray> backing;
    if (c.stridedBacking) {
      // Address space only: the pages the copy reaches before the stop are all it touches.
      const size_t bytes = static_cast<size_t>(c.count) * 2 * elementSize(*c.stridedBacking);
      void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      ASSERT_NE(memory, MAP_FAILED);
      backing = std::make_shared<MLMultiArray>(memory, std::vector<int64_t>{c.count}, *c.stridedBacking,
                                               std::vector<int64_t>{2}, [bytes](void* p) { ::munmap(p, bytes); });
      stopped.outputBackings = {{"y", backing}};
    }
    const testsupport::ProcessorTimeStop stop(std::chrono::milliseconds(10));
    stopped.stopToken = stop.token();
    EXPECT_THROW(model.prediction(shape(c.count), stopped), CancellationError);
    const auto outputs = model.prediction(shape(4));
    EXPECT_EQ(outputs->featureValue("y")->multiArrayValue()->count(), 4);
  }
}

// The copy of an output or a state to the caller's array, in blocks of 5 here: dense, rows apart
// or column-major, of the tensor's type or converted. A stop between blocks ends it after the
// first; an element that does not fit the array's type is named by its place in the whole.
TEST(PredictionMemoryTest, EveryLayoutOfTheCallersArrayIsCopiedInBlocksThatLookAtTheStop) {
  struct Layout {
    const char* name;
    std::vector<int64_t> strides;
    MLMultiArrayDataType type;
  };
  const Layout layouts[] = {
      {"dense", {4, 1}, MLMultiArrayDataType::float32},
      {"dense, converted", {4, 1}, MLMultiArrayDataType::float16},
      {"rows apart", {6, 1}, MLMultiArrayDataType::float32},
      {"rows apart, converted", {6, 1}, MLMultiArrayDataType::float64},
      {"column-major", {1, 3}, MLMultiArrayDataType::float32},
      {"column-major, converted", {1, 3}, MLMultiArrayDataType::int32},
  };
  ml::Tensor tensor(ml::ElementType::float32, ml::Shape{3, 4});
  auto* values = reinterpret_cast<float*>(tensor.bytes());
  for (int i = 0; i < 12; ++i) values[i] = static_cast<float>(i + 1);
  std::stop_source requested;
  requested.request_stop();
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // 16 slots hold every layout; the whole of them is summed, so that a write astray shows.
    std::vector<double> memory(16);
    MLMultiArray array(memory.data(), {3, 4}, layout.type, layout.strides);
    const MLMultiArray slots(memory.data(), {16}, layout.type, {1});
    auto sum = [&] {
      double total = 0;
      for (int64_t i = 0; i < 16; ++i) total += slots[i].doubleValue();
      return total;
    };
    EXPECT_THROW(ml::writeTensorToArray(tensor, array, "y", requested.get_token(), 5), CancellationError);
    EXPECT_EQ(sum(), 1 + 2 + 3 + 4 + 5);
    EXPECT_EQ((array[{1, 0}].doubleValue()), 5);

    ml::writeTensorToArray(tensor, array, "y", {}, 5);
    EXPECT_EQ(sum(), 78);
    for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(array[i].doubleValue(), static_cast<double>(i + 1)) << i;
  }

  values[6] = 1e10f;
  for (const Layout& layout : {layouts[0], layouts[5]}) {
    SCOPED_TRACE(layout.name);
    std::vector<double> memory(16);
    MLMultiArray array(memory.data(), {3, 4}, MLMultiArrayDataType::int32, layout.strides);
    const auto error = thrownError<MLModelError>([&] { ml::writeTensorToArray(tensor, array, "y", {}, 5); });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->description(), HasSubstr("Output 'y' holds 10000000000 at element 6"));
    EXPECT_EQ(array[5].doubleValue(), 6);
  }
}

// Views whose axes of extent 1 drop out or whose axes lie dense against the next merge, walked from
// any block boundary both ways: to the caller's array and, for inputs, back into a tensor.
TEST(PredictionMemoryTest, StridedViewsAreWalkedElementByElementFromAnyBlock) {
  struct View {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  const View views[] = {
      {"one frame of [1, 6, 5]", {1, 6, 1}, {30, 5, 1}},
      {"frames 1..3 of [1, 4, 7]", {1, 4, 3}, {28, 7, 1}},
      {"leading axes dense against each other", {2, 3, 4}, {24, 8, 2}},
      {"column-major with a unit axis between", {3, 1, 4}, {1, 12, 3}},
      {"a single element", {1, 1}, {9, 9}},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const ml::Shape shape(view.shape.begin(), view.shape.end());
    ml::Tensor tensor(ml::ElementType::float32, shape);
    auto* values = reinterpret_cast<float*>(tensor.bytes());
    double expectedSum = 0;
    for (int64_t i = 0; i < tensor.count(); ++i) {
      values[i] = static_cast<float>(i + 1);
      expectedSum += static_cast<double>(i + 1);
    }
    for (int64_t block : {int64_t{1}, int64_t{5}, tensor.count()}) {
      SCOPED_TRACE(block);
      std::vector<float> memory(64);
      MLMultiArray array(memory.data(), view.shape, MLMultiArrayDataType::float32, view.strides);
      ml::writeTensorToArray(tensor, array, "y", {}, block);
      double sum = 0;
      for (float value : memory) sum += value;
      EXPECT_EQ(sum, expectedSum);
      for (int64_t i = 0; i < tensor.count(); ++i) EXPECT_EQ(array[i].floatValue(), values[i]) << i;
      const ml::Tensor back = ml::tensorFromArray(array, ml::ElementType::float32, "x");
      EXPECT_EQ(std::memcmp(back.bytes(), tensor.bytes(), static_cast<size_t>(tensor.count()) * sizeof(float)), 0);
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// An allocation the checks let through and the system refuses still ends as MLModelError naming the
// node: the process's address space is cut to a little above what it uses.
TEST(PredictionMemoryTest, AnAllocationTheSystemRefusesFailsTheNodeWithAModelError) {
  ModelBuilder builder("Large");
  builder.input("shape", ElementType::int64, {1})
      .outputWithoutShape("y", ElementType::float32)
      .node("ConstantOfShape", {"shape"}, {"y"})
      .named("fill");
  const auto graph = ml::Graph::load(builder.serialize(), {});
  ml::Tensor shape(ml::ElementType::int64, {1});
  shape.data<int64_t>()[0] = int64_t{1} << 28;
  EXPECT_EXIT(
      {
        // Room for what the process maps now, not for the 1 GiB tensor.
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::exit(2);
        std::fclose(statm);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
        setrlimit(RLIMIT_AS, &limit);
        const auto description = testsupport::thrownDescription<MLModelError>([&] { graph->run({{"shape", shape}}); });
        std::exit(description.find("ConstantOfShape 'fill': ran out of memory") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace platform
