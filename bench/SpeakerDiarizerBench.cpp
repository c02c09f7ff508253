// The application's speaker diarizer.
//
// BM_DiarizeRanges: two 5-minute ranges ([0 s, 300 s) and [300 s, 600 s)) of a 10-minute AAC
//   recording at 48 kHz with four speakers taking turns, diarized with the band-oracle stand-in
//   model from a models folder that already holds it: model load, frame-accurate reading,
//   conversion to 16 kHz, the whole-recording run and the placement in file time.
//   RTF = time ÷ 600 s of joined audio; peakMB = the peak resident memory during the call, the
//   ten minutes of joined audio included.
//   callMB = what the call added to the resident memory it started with.
// BM_DiarizeThreeHours: one range over a 3-hour AAC recording (the ten minutes above, 18 times),
//   diarized in a child process so that nothing an earlier benchmark left resident counts.
//   peakMB = the child's peak resident memory over the whole call; RTF as above.
// BM_Append: what the audio tap pays for half a second of 480-sample buffers (10 ms at 48 kHz):
//   the lock and the copy into the pending samples, between drains as the timer makes them.
// BM_Append_Baseline: a memcpy of the same buffers into a vector reserved in advance.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "bench/PeakMemory.h"
#include "DevadEvev/SpeakerDiarizer.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace devadevev {
namespace {

constexpr double kRate = 48000;
constexpr double kJoinedSeconds = 600;
constexpr std::size_t kTapBuffer = 480;
// Tap buffers between two drains: half a second of 10 ms buffers.
constexpr int kBuffersPerDrain = 50;

double peakRssMiB() { return benchmemory::statusMiB("VmHWM:"); }
double currentRssMiB() { return benchmemory::statusMiB("VmRSS:"); }

// Ten minutes: each slot talks for 5 s in turn, from 5-second clips made once per slot.
std::vector<float> tenMinutes() {
  std::vector<std::vector<float>> clips;
  for (int slot = 0; slot < 4; ++slot) {
    clips.push_back(testsupport::sortformerBandAudio(slot, static_cast<std::size_t>(5 * kRate),
                                                      static_cast<unsigned>(slot + 1), kRate));
  }
  std::vector<float> audio;
  audio.reserve(static_cast<std::size_t>(600 * kRate));
  for (int turn = 0; turn < 600 / 5; ++turn) {
    const auto& clip = clips[static_cast<std::size_t>(turn % 4)];
    audio.insert(audio.end(), clip.begin(), clip.end());
  }
  return audio;
}

// One folder for the whole process, removed when it ends: the models folder and the recordings are
// made on first use and read by every repetition, since encoding them takes longer than
// diarizing them.
const testsupport::TemporaryFolder& sharedFolder() {
  static const testsupport::TemporaryFolder folder;
  return folder;
}

const std::filesystem::path& modelsFolder() {
  static const std::filesystem::path models = [] {
    auto path = sharedFolder().path() / "Models";
    testsupport::installSortformerBundle(testsupport::sortformerBandOracleModel(), path);
    return path;
  }();
  return models;
}

const std::filesystem::path& tenMinuteRecording() {
  static const std::filesystem::path file = [] {
    auto path = sharedFolder().path() / "recording.m4a";
    testsupport::writeAac(path, kRate, {tenMinutes()}, 96000);
    return path;
  }();
  return file;
}

void BM_DiarizeRanges(benchmark::State& state) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  const auto& models = modelsFolder();
  const auto& file = tenMinuteRecording();
  const std::vector<SpeakerDiarizer::Range> ranges{{0, 300}, {300, 600}};

  double seconds = 0;
  double peak = 0;
  double before = 0;
  for (auto _ : state) {
    before = currentRssMiB();
    benchmemory::resetPeak();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(SpeakerDiarizer::diarize(file, ranges, models, {}, {}));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = std::max(peak, peakRssMiB());
  }
  state.counters["RTF"] = seconds / (static_cast<double>(state.iterations()) * kJoinedSeconds);
  state.counters["peakMB"] = peak;
  // What the call itself added: the joined audio and the diarizer's working buffers.
  state.counters["callMB"] = peak - before;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kJoinedSeconds * 16000));
}
BENCHMARK(BM_DiarizeRanges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr int kThreeHourRepeats = 18;

struct ChildFigures {
  double seconds = 0;
  double peakMiB = 0;
  int turns = 0;
};

// Runs `work` in a forked child and returns what it wrote; the child starts from this process's
// resident pages, so the work makes its own allocations before the peak mark is reset.
template <class Work>
ChildFigures inChild(const Work& work) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    ChildFigures figures;
    try {
      figures = work();
    } catch (...) {
      figures.turns = -1;
    }
    const auto written = write(fds[1], &figures, sizeof figures);
    _exit(written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  close(fds[1]);
  ChildFigures figures;
  const auto got = read(fds[0], &figures, sizeof figures);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      figures.turns < 0) {
    throw std::runtime_error("the diarizing child failed");
  }
  return figures;
}

const std::filesystem::path& threeHourRecording() {
  static const std::filesystem::path file = [] {
    // The ten minutes' packets 18 times over: encoding three hours took most of this executable's
    // run, and the diarizer decodes and holds the same three hours either way.
    auto path = sharedFolder().path() / "three-hours.m4a";
    testsupport::remuxRepeated(tenMinuteRecording(), path, kThreeHourRepeats);
    return path;
  }();
  return file;
}

void BM_DiarizeThreeHours(benchmark::State& state) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  const auto& models = modelsFolder();
  const auto& file = threeHourRecording();
  const double seconds = kJoinedSeconds * kThreeHourRepeats;

  ChildFigures figures;
  for (auto _ : state) {
    figures = inChild([&] {
      benchmemory::resetPeak();
      const auto start = std::chrono::steady_clock::now();
      const auto turns = SpeakerDiarizer::diarize(file, {{0, seconds}}, models, {}, {});
      ChildFigures child;
      child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      child.peakMiB = peakRssMiB();
      child.turns = static_cast<int>(turns.size());
      return child;
    });
    state.SetIterationTime(figures.seconds);
  }
  state.counters["RTF"] = figures.seconds / seconds;
  state.counters["peakMB"] = figures.peakMiB;
  state.counters["turns"] = figures.turns;
}
// One repetition, whatever the command line asks: the peak is the same to 0.2 MB in every run
// (716.0 to 716.2 MB over five), and each run diarizes three hours.
BENCHMARK(BM_DiarizeThreeHours)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(1)->UseManualTime();

// Opens the queue's drain to the benchmark.
class DrainedDiarizer : public SpeakerDiarizer {
 public:
  using SpeakerDiarizer::drainNow;
};

// Each iteration is half a second of tap buffers, timed by hand on the calling thread's processor
// clock (a wait for a core is no cost of the append); between iterations the pending
// samples are drained as the timer does (with rate 0, so that they are dropped: no model runs here),
// which leaves the pending buffer its capacity as in a recording.
void BM_Append(benchmark::State& state) {
  const auto buffer = testsupport::sortformerBandAudio(1, kTapBuffer, 1, kRate);
  DrainedDiarizer diarizer;
  for (auto _ : state) {
    const double start = benchtimes::threadCpuSeconds();
    for (int i = 0; i < kBuffersPerDrain; ++i) diarizer.append(buffer, kRate);
    state.SetIterationTime(benchtimes::threadCpuSeconds() - start);
    diarizer.append({}, 0);
    diarizer.drainNow();
  }
  state.SetItemsProcessed(state.iterations() * kBuffersPerDrain * static_cast<std::int64_t>(kTapBuffer));
}
// A fixed count for both: the untimed drains made a half second of timed appends a six-second run.
constexpr int kAppendIterations = 50000;
BENCHMARK(BM_Append)->UseManualTime()->Iterations(kAppendIterations);

void BM_Append_Baseline(benchmark::State& state) {
  const auto buffer = testsupport::sortformerBandAudio(1, kTapBuffer, 1, kRate);
  std::vector<float> pending;
  pending.reserve(kTapBuffer * kBuffersPerDrain);
  for (auto _ : state) {
    const double start = benchtimes::threadCpuSeconds();
    for (int i = 0; i < kBuffersPerDrain; ++i) {
      const std::size_t at = pending.size();
      pending.resize(at + kTapBuffer);
      std::memcpy(pending.data() + at, buffer.data(), kTapBuffer * sizeof(float));
    }
    benchmark::DoNotOptimize(pending.data());
    state.SetIterationTime(benchtimes::threadCpuSeconds() - start);
    pending.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBuffersPerDrain * static_cast<std::int64_t>(kTapBuffer));
}
BENCHMARK(BM_Append_Baseline)->UseManualTime()->Iterations(kAppendIterations);

}  // namespace
}  // namespace devadevev
