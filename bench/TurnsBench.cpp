// Applying the diarizer's complete turn list to a long recording, which happens twice a second on
// the GUI thread: 2,000 sentences of 2 s against 1,000 turns over the same hour. The budget is 2 %
// of the half-second delivery period, 10 ms.
//   BM_LiveModelApplyTurnsQuiet     the same turns again: every sentence judged, nothing changes;
//                                   "signals" counts the conversation changes it announced a delivery
//                                   (each one redraws the transcript and schedules a save)
//   BM_LiveModelApplyTurnsQuiet_Baseline  the same with 100 turns of 44 s: each sentence still
//                                   overlaps one or two turns, and the list to copy and walk along
//                                   is a tenth as long, so that the pair's ratio is what the longer
//                                   list adds to a delivery
//   BM_LiveModelApplyTurnsChanging  two turn lists in turn that swap every sentence's speaker, so
//                                   that each delivery also writes them and schedules a save;
//                                   "signals" counts its announcements a delivery, "saved" the files
//                                   the deliveries wrote (the save waits for a second of quiet, which
//                                   the model's clock never reaches here)
//   BM_TurnListCopy                 the floor: copying the 1,000-turn list once
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/Model/LiveModel.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Turn = devadevev::SpeakerDiarizer::Turn;
using veltovoice::LiveModel;
using veltovoice::LiveModelServices;
using veltovoice::LiveSegment;
using veltovoice::VoiceSession;

constexpr int kSentences = 2000;
constexpr int kTurns = 1000;

class BenchModel : public LiveModel {
 public:
  using LiveModel::LiveModel;
  using LiveModel::apply;
  using LiveModel::insertSession;
  using LiveModel::setLiveID;
};

// Sentences of 2 s with 0.2 s pauses; turns of 4.4 s, each covering two sentences.
VoiceSession longRecording() {
  VoiceSession session;
  session.title = "長い録音";
  for (int i = 0; i < kSentences; ++i) {
    LiveSegment segment;
    segment.text = fmt::format("{}番目の文です。", i);
    segment.start = i * 2.2;
    segment.end = i * 2.2 + 2.0;
    segment.speakerLocked = i % 50 == 0;
    session.segments.push_back(segment);
  }
  return session;
}

// Turns over the same hour, each covering 4.4 s × kTurns / count.
std::vector<Turn> turns(int shift, int count = kTurns) {
  const double length = 4.4 * kTurns / count;
  std::vector<Turn> list;
  for (int i = 0; i < count; ++i) list.push_back({(i + shift) % 4, i * length, (i + 1) * length});
  return list;
}

// The model, its folders and the application object of one benchmark run.
struct Bench {
  Bench() {
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    LiveModelServices services;
    services.clock = clock;
    model = std::make_unique<BenchModel>(root.path(), services);
    VoiceSession session = longRecording();
    const QUuid id = session.id;
    model->insertSession(0, std::move(session));
    model->setLiveID(id);
  }
  ~Bench() {
    model.reset();
    QCoreApplication::processEvents();
  }

  int argc = 0;
  QCoreApplication app{argc, nullptr};
  testsupport::TemporaryFolder data;
  testsupport::TemporaryFolder root;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::unique_ptr<BenchModel> model;
};

// The same list delivered again and again; "signals" counts what the deliveries announced.
void quietDeliveries(benchmark::State& state, int count) {
  Bench bench;
  const std::vector<Turn> list = turns(0, count);
  bench.model->apply(list);
  std::int64_t announced = 0;
  QObject::connect(bench.model.get(), &LiveModel::sessionChanged, [&announced] { ++announced; });
  for (auto _ : state) bench.model->apply(list);
  state.SetItemsProcessed(state.iterations() * kSentences);
  state.counters["signals"] = benchmark::Counter(static_cast<double>(announced), benchmark::Counter::kAvgIterations);
}

void BM_LiveModelApplyTurnsQuiet(benchmark::State& state) { quietDeliveries(state, kTurns); }
BENCHMARK(BM_LiveModelApplyTurnsQuiet)->Unit(benchmark::kMillisecond);

void BM_LiveModelApplyTurnsQuiet_Baseline(benchmark::State& state) { quietDeliveries(state, kTurns / 10); }
BENCHMARK(BM_LiveModelApplyTurnsQuiet_Baseline)->Unit(benchmark::kMillisecond);

void BM_LiveModelApplyTurnsChanging(benchmark::State& state) {
  Bench bench;
  const std::vector<Turn> lists[] = {turns(0), turns(1)};
  std::int64_t announced = 0;
  QObject::connect(bench.model.get(), &LiveModel::sessionChanged, [&announced] { ++announced; });
  const auto files = [&bench] {
    const auto all = std::filesystem::recursive_directory_iterator(bench.root.path());
    return std::count_if(begin(all), end(all), [](const auto& entry) { return entry.is_regular_file(); });
  };
  const auto before = files();
  int next = 0;
  for (auto _ : state) {
    bench.model->apply(lists[next]);
    next = 1 - next;
    state.PauseTiming();
    QCoreApplication::processEvents();  // lets the replaced debounce end
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSentences);
  state.counters["signals"] = benchmark::Counter(static_cast<double>(announced), benchmark::Counter::kAvgIterations);
  state.counters["saved"] = static_cast<double>(files() - before);
}
BENCHMARK(BM_LiveModelApplyTurnsChanging)->Unit(benchmark::kMillisecond);

void BM_TurnListCopy(benchmark::State& state) {
  const std::vector<Turn> list = turns(0);
  for (auto _ : state) {
    std::vector<Turn> copy = list;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_TurnListCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
