// What the recording's hot paths cost: the tap thread's append() at a tap's pace, encoding through
// the writer as a real-time factor, the rewrite of an hour's crash-safe recording in the ordinary
// form beside copying the same file, and AppLog::info() on the caller beside formatting the same
// line alone, also at a tap's pace. append() is timed only at a tap's pace: in a tight loop each
// call meets the worker's cache traffic, which a tap 85 ms apart never sees.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DevadEvev/RecordingWriter.h"
#include "app/Model/AppLog.h"
#include "bench/BenchTimes.h"
#include "platform/audio/FragmentedAac.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/dsp/VectorOps.h"
#include "platform/sys/FileIO.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace {

// A tap's pace: one call every 20 ms, 200 calls, only the call timed. Between calls the worker
// goes idle, as it does while recording, so each call meets it as a tap does. `prepare` runs
// untimed before each call, for what the tap's thread does just before it. A call is timed on the
// calling thread's processor time: a few microseconds on the wall clock move with every wake-up
// of other work on a busy machine.
constexpr int kPacedCalls = 200;
constexpr std::chrono::milliseconds kPace{20};

template <class Call, class Prepare = void (*)()>
void runPaced(benchmark::State& state, Call&& call, Prepare&& prepare = [] {}) {
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += kPace;
    std::this_thread::sleep_until(next);
    prepare();
    const double start = benchtimes::threadCpuSeconds();
    call();
    state.SetIterationTime(benchtimes::threadCpuSeconds() - start);
  }
}

// A tap's 4,096-sample buffer at 48 kHz. The tap hands over the buffer its thread has just filled
// (AudioInputNode copies the device's frames into it), so its samples are in that core's cache; a
// buffer left alone for 20 ms is not: fill() before each call.
struct TapBuffer {
  static constexpr std::size_t kFrames = 4096;
  std::unique_ptr<platform::PcmBuffer> buffer =
      testsupport::floatBuffer(48000, {testsupport::sine(440, 48000, kFrames)});
  const std::vector<float> signal = testsupport::sine(440, 48000, 48000);
  std::size_t at = 0;

  void fill() {
    float* samples = buffer->floatChannelData()[0];
    for (std::size_t i = 0; i < kFrames; ++i) samples[i] = signal[(at + i) % signal.size()];
    at = (at + kFrames) % signal.size();
  }
};

void BM_RecordingWriterAppendPaced(benchmark::State& state) {
  testsupport::TemporaryFolder folder;
  devadevev::RecordingWriter writer(folder / "paced.m4a");
  TapBuffer tap;
  runPaced(state, [&] { writer.append(*tap.buffer); }, [&] { tap.fill(); });
  writer.finish();
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_RecordingWriterAppendPaced)->Iterations(kPacedCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The baseline: the same tap's buffer at the same pace, copied as append() copies it into a block
// of its own, with nothing handed over.
void BM_HandOffCopyPaced(benchmark::State& state) {
  TapBuffer tap;
  std::vector<float> block(TapBuffer::kFrames);
  runPaced(
      state, [&] { platform::dsp::copyForHandOff({tap.buffer->floatChannelData()[0], TapBuffer::kFrames}, block.data()); },
      [&] { tap.fill(); });
  benchmark::DoNotOptimize(block.data());
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_HandOffCopyPaced)->Iterations(kPacedCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Real-time factor = seconds per iteration ÷ the seconds of audio (Arg).
void BM_RecordingWriterEncode(benchmark::State& state) {
  testsupport::TemporaryFolder folder;
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const std::vector<float> signal = testsupport::sine(440, 48000, seconds * 48000);
  std::vector<std::unique_ptr<platform::PcmBuffer>> buffers;
  for (std::size_t start = 0; start < signal.size(); start += 4096) {
    const std::size_t end = std::min(signal.size(), start + 4096);
    buffers.push_back(testsupport::floatBuffer(
        48000, {std::vector<float>(signal.begin() + start, signal.begin() + end)}));
  }
  // The encoding's cost is the processor time of the calling thread and the writer's together: what
  // a live recording takes from the machine, which waiting for a core on a busy one does not add to.
  double elapsed = 0;
  for (auto _ : state) {
    const double start = benchtimes::processCpuSeconds();
    devadevev::RecordingWriter writer(folder / "encode.m4a");
    for (const auto& buffer : buffers) writer.append(*buffer);
    benchmark::DoNotOptimize(writer.finish());
    elapsed += benchtimes::processCpuSeconds() - start;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(signal.size()));
  state.counters["rtf"] = elapsed / (static_cast<double>(state.iterations()) * static_cast<double>(seconds));
}
BENCHMARK(BM_RecordingWriterEncode)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes `path`'s dirty pages out now, so that their write-back is not charged to whatever is
// timed next.
void flushToDisk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// An hour of audio in the crash-safe form, as a recording stopped by a crash leaves it; made once
// and on disk before any timing.
const std::filesystem::path& hourInCrashSafeForm() {
  static testsupport::TemporaryFolder folder;
  static const std::filesystem::path path = [] {
    const std::filesystem::path cut = folder / "hour.m4a";
    std::vector<float> minute = testsupport::chirp(200, 6000, 48000, 60 * 48000);
    std::vector<float> hour;
    hour.reserve(minute.size() * 60);
    for (int i = 0; i < 60; ++i) hour.insert(hour.end(), minute.begin(), minute.end());
    testsupport::writeCutOffRecording(cut, hour);
    flushToDisk(cut);
    return cut;
  }();
  return path;
}

// Stopping a recording rewrites its file in the ordinary form; compare with BM_CopyFile60min.
void BM_RecordingFinalize60min(benchmark::State& state) {
  const std::filesystem::path& source = hourInCrashSafeForm();
  testsupport::TemporaryFolder folder;
  const std::filesystem::path work = folder / "work.m4a";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(source, work, std::filesystem::copy_options::overwrite_existing);
    // The copy is set-up: its write-back must not land in the rewrite's flush.
    flushToDisk(work);
    state.ResumeTiming();
    benchmark::DoNotOptimize(platform::FragmentedAac::rewriteInOrdinaryForm(work));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(source)));
}
BENCHMARK(BM_RecordingFinalize60min)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same file copied through a temporary file, flushed and renamed.
void BM_CopyFile60min(benchmark::State& state) {
  const std::filesystem::path& source = hourInCrashSafeForm();
  testsupport::TemporaryFolder folder;
  for (auto _ : state) platform::copyFileAtomically(source, folder / "copy.m4a");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(source)));
}
BENCHMARK(BM_CopyFile60min)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::string_view kSampleMessage = "保存しました: 会話 F0E1D2C3-0000-4000-8000-000000000001";

std::string formatSampleLine() {
  return veltovoice::AppLog::formatLine("INFO", veltovoice::AppLog::version(), std::chrono::system_clock::now(),
                                        kSampleMessage);
}

// The log's folder is read once, on first use: every benchmark of the log points it here first.
void useTemporaryLogFolder() {
  static testsupport::TemporaryFolder folder;
  setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
}

void BM_AppLogFormatLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatSampleLine());
  }
}
BENCHMARK(BM_AppLogFormatLine);

// Arg 0: the real system log (a syslog(3) call on the caller, as the log requires); Arg 1: a
// sink that drops records, leaving what the log itself costs the caller.
void BM_AppLogInfo(benchmark::State& state) {
  useTemporaryLogFolder();
  std::optional<testsupport::SystemLogCapture> capture;
  if (state.range(0) == 1) {
    capture.emplace();
    capture->setEnabled(platform::SystemLog::Level::info, false);
  }
  for (auto _ : state) veltovoice::AppLog::info(kSampleMessage);
  veltovoice::AppLog::flush();
}
// A fixed count: the log's queue writes each line with its own open and write, far slower than the
// caller pushes, so a half-second run left lines whose flush took most of a minute.
BENCHMARK(BM_AppLogInfo)->Arg(0)->Arg(1)->Iterations(50000);

// The paced pair: formatting alone, and the whole call with a sink that drops records, each at a
// tap's pace so that both meet cold caches alike.
void BM_AppLogFormatLinePaced(benchmark::State& state) {
  runPaced(state, [] {
    benchmark::DoNotOptimize(formatSampleLine());
  });
}
BENCHMARK(BM_AppLogFormatLinePaced)->Iterations(kPacedCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AppLogInfoPaced(benchmark::State& state) {
  useTemporaryLogFolder();
  testsupport::SystemLogCapture capture;
  capture.setEnabled(platform::SystemLog::Level::info, false);
  runPaced(state, [] { veltovoice::AppLog::info(kSampleMessage); });
  veltovoice::AppLog::flush();
}
BENCHMARK(BM_AppLogInfoPaced)->Iterations(kPacedCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
