// Runs the sweep's hostile single-node networks (written into the folder given as the first argument
// by write_onnx_sweep_cases.py), and the networks of any further folders given (inputs other tools
// found, fed zeros of their declared shapes), through the executor, each loaded and run once in this process with a
// stop asked for soon after it starts and, where the runtime has one, a small memory budget. Each must
// be refused with an MLModelError naming its node, run, or end with CancellationError after its stop.
// A crash or a sanitizer report ends the binary naming the case; a run still going kWatchdog after its
// stop ends it at once, naming the case. With --check-watchdog the binary runs one stand-in case that
// ignores its stop instead, to show that the watchdog ends it; with --show-refusals it prints each refusal.

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileIO.h"
#if __has_include("platform/ml/PredictionMemory.h")
#include "platform/ml/PredictionMemory.h"
#endif

namespace platform::ml {
namespace {

std::vector<std::filesystem::path> gCaseFolders;
// With --show-refusals, each refusal is printed: to see which cases reach their kernel's work.
bool gShowRefusals = false;

// The case running now, for the reports of a crash.
char gCurrentCase[256] = "";

extern "C" void reportCurrentCase() {
  static const char prefix[] = "\nwhile running sweep case ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, gCurrentCase, std::strlen(gCurrentCase));
  (void)!write(2, "\n", 1);
}

extern "C" void reportCurrentCaseAndDie(int signal) {
  reportCurrentCase();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// How long a case runs before its stop is asked for: short, so that work that ignores the stop shows.
constexpr auto kStopAfter = std::chrono::milliseconds(20);
// How long a case may go on after its stop: a bound on a hang, far above any kernel's time between
// two looks at the stop, on a loaded machine and under the sanitizers.
constexpr auto kWatchdog = std::chrono::seconds(10);

// Small enough that a kernel asked for gigabytes is refused, large enough for every sane case here.
[[maybe_unused]] constexpr int64_t kMemoryBudgetBytes = int64_t{64} << 20;

// Asks each run to stop kStopAfter after it starts, on one thread for the whole sweep, and ends the
// process naming the case when the run goes on kWatchdog after that.
class Stopper {
 public:
  Stopper() : thread_([this](std::stop_token finished) { loop(finished); }) {}

  // Arms the stop of the run of `name`; returns its token.
  std::stop_token arm(const std::string& name) {
    std::scoped_lock lock(mutex_);
    source_ = std::stop_source();
    name_ = name;
    deadline_ = std::chrono::steady_clock::now() + kStopAfter;
    armed_ = true;
    ++run_;
    wake_.notify_all();
    return source_.get_token();
  }

  void disarm() {
    std::scoped_lock lock(mutex_);
    armed_ = false;
    wake_.notify_all();
  }

 private:
  void loop(std::stop_token finished) {
    std::unique_lock lock(mutex_);
    while (!finished.stop_requested()) {
      if (!armed_) {
        wake_.wait(lock, finished, [this] { return armed_; });
        continue;
      }
      const uint64_t run = run_;
      if (wake_.wait_until(lock, finished, deadline_, [&] { return !armed_ || run_ != run; })) continue;
      if (finished.stop_requested()) return;
      if (source_.stop_requested()) {
        std::fprintf(stderr, "sweep case %s still running %lld s after its stop\n", name_.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWatchdog).count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
      source_.request_stop();
      deadline_ = std::chrono::steady_clock::now() + kWatchdog;
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::stop_source source_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  uint64_t run_ = 0;
  std::jthread thread_;
};

// Small inputs of the graph's declared shapes, all zero; none when a shape is open or large.
std::optional<std::map<std::string, Value>> zeroFeeds(const Graph& graph) {
  std::map<std::string, Value> feeds;
  for (const auto& input : graph.inputs()) {
    if (input.kind != ValueInfo::Kind::tensor || !input.hasShape) return std::nullopt;
    int64_t count = 1;
    for (int64_t d : input.dims) {
      if (d < 0 || d > (int64_t{1} << 20)) return std::nullopt;
      count *= d;
      if (count > (int64_t{1} << 20)) return std::nullopt;
    }
    feeds.emplace(input.name, Tensor(input.type, input.dims));
  }
  return feeds;
}

std::map<std::string, Value> feedsOf(const std::filesystem::path& file) {
  onnx::GraphProto graph;
  const std::string bytes = platform::readFile(file);
  if (!graph.ParseFromString(bytes)) throw std::runtime_error("unreadable feeds " + file.string());
  std::map<std::string, Value> feeds;
  for (const auto& tensor : graph.initializer()) feeds.emplace(tensor.name(), Graph::parseTensor(tensor.SerializeAsString()));
  return feeds;
}

bool namesTheNode(const std::string& description) {
  return description.find("'sweep'") != std::string::npos || description.find("'feed'") != std::string::npos;
}

std::string caseName(const std::filesystem::path& model) { return model.parent_path().filename().string() + "/" + model.stem().string(); }

struct Tally {
  int refusedAtLoad = 0, refusedAtRun = 0, ran = 0, stopped = 0;
};

// Loads and runs one case; returns what became of it, or fails the test naming the case.
void runCase(const std::filesystem::path& model, Stopper& stopper, Tally& tally) {
  const std::string name = caseName(model);
  std::snprintf(gCurrentCase, sizeof gCurrentCase, "%s", name.c_str());
  std::shared_ptr<const Graph> graph;
  try {
    graph = Graph::load(platform::readFile(model), model.parent_path());
  } catch (const MLModelError& e) {
    EXPECT_TRUE(namesTheNode(e.description())) << name << " refused at load without naming its node: " << e.description();
    if (gShowRefusals) std::printf("%s refused at load: %s\n", name.c_str(), e.description().c_str());
    ++tally.refusedAtLoad;
    return;
  }
  const auto feedsFile = std::filesystem::path(model).replace_extension(".feeds");
  auto feeds = std::filesystem::exists(feedsFile) ? std::optional(feedsOf(feedsFile)) : zeroFeeds(*graph);
  if (!feeds) return;
  const auto stop = stopper.arm(name);
  try {
#if __has_include("platform/ml/PredictionMemory.h")
    PredictionMemory budget(kMemoryBudgetBytes);
#endif
    graph->runValues(*feeds, stop);
    ++tally.ran;
  } catch (const CancellationError&) {
    EXPECT_TRUE(stop.stop_requested()) << name << " cancelled without a stop";
    ++tally.stopped;
  } catch (const MLModelError& e) {
    EXPECT_TRUE(namesTheNode(e.description())) << name << " refused at run without naming its node: " << e.description();
    if (gShowRefusals) std::printf("%s refused at run: %s\n", name.c_str(), e.description().c_str());
    ++tally.refusedAtRun;
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << " threw " << typeid(e).name() << ": " << e.what();
  }
  stopper.disarm();
}

bool gCheckWatchdog = false;

TEST(OperatorSweepTest, EveryCaseIsRefusedNamingItsNodeOrRuns) {
  if (gCheckWatchdog) {
    // A stand-in for a kernel that never looks at its stop.
    Stopper stopper;
    const auto stop = stopper.arm("watchdog/ignores-its-stop");
    const auto end = std::chrono::steady_clock::now() + 6 * kWatchdog;
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopper.disarm();
    ADD_FAILURE() << "the watchdog let a case run on " << std::chrono::duration_cast<std::chrono::seconds>(6 * kWatchdog).count() << " s after its stop";
    return;
  }
  ASSERT_FALSE(gCaseFolders.empty()) << "pass the folder of generated cases as the first argument";
  std::vector<std::filesystem::path> models;
  for (const auto& folder : gCaseFolders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.path().extension() == ".onnx") models.push_back(entry.path());
    }
  }
  std::sort(models.begin(), models.end());
  ASSERT_FALSE(models.empty());
  Stopper stopper;
  std::map<std::string, Tally> tallies;
  for (const auto& model : models) {
    runCase(model, stopper, tallies[model.parent_path().filename().string()]);
  }
  Tally total;
  for (const auto& [op, t] : tallies) {
    std::printf("%-28s load %4d  run %4d  ran %4d  stopped %4d\n", op.c_str(), t.refusedAtLoad, t.refusedAtRun, t.ran, t.stopped);
    total.refusedAtLoad += t.refusedAtLoad;
    total.refusedAtRun += t.refusedAtRun;
    total.ran += t.ran;
    total.stopped += t.stopped;
  }
  std::printf("%zu cases in %zu folders: %d refused at load, %d refused at run, %d ran, %d stopped\n",
              models.size(), tallies.size(), total.refusedAtLoad, total.refusedAtRun, total.ran, total.stopped);
}

}  // namespace
}  // namespace platform::ml

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// Each sanitizer runtime ends the process through its own death callback: one for clang's single
// runtime, one per library where gcc links AddressSanitizer and UndefinedBehaviorSanitizer apart.
void reportCasesOnSanitizerDeath() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(platform::ml::reportCurrentCase);
  for (const char* library : {"libasan.so.8", "libubsan.so.1"}) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    if (void* set = dlsym(handle, "__sanitizer_set_death_callback")) reinterpret_cast<void (*)(void (*)())>(set)(platform::ml::reportCurrentCase);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  reportCasesOnSanitizerDeath();
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, platform::ml::reportCurrentCaseAndDie);
  for (int k = 1; k < argc; ++k) {
    if (std::string_view(argv[k]) == "--check-watchdog") platform::ml::gCheckWatchdog = true;
    else if (std::string_view(argv[k]) == "--show-refusals") platform::ml::gShowRefusals = true;
    else platform::ml::gCaseFolders.emplace_back(argv[k]);
  }
  return RUN_ALL_TESTS();
}
