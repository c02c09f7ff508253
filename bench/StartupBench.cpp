// From the start of the application to its first painted main window, beside the same window
// built alone: what the delegate adds to a first paint that any start must make.
//   BM_AppDelegateLaunch      the delegate made and launched over 300 stored conversations of 40
//                             sentences each, until the main window's first paint: model and store,
//                             popover and status item, log line, window with its content and menus,
//                             update service
//   BM_MainWindowFirstPaint   a model over the same folder without the delegate's services, and the
//                             same main window (conversation list, transcript, minutes and tasks
//                             panels) shown until its first paint; no popover, tray, menus, log
//                             line, signal handling or update service
//   BM_MainWindowFirstPaint30 the same window over 30 conversations: what the 270 more cost the
//                             model's load and the first paint
// The process runs on 4 cores, so that the store reads on 4 threads on any machine and the window's
// thread reads the same share of the files (75 of 300, 10 of 30 on 3 threads) wherever it runs.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <sched.h>

#include <QApplication>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/Editor/AudioPlayback.h"
#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/LiveModel.h"
#include "app/Model/SessionStore.h"
#include "app/Shell/AppDelegate.h"
#include "app/Shell/MainView.h"
#include "app/Shell/MainWindow.h"
#include "platform/sys/UsableProcessors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using veltovoice::AppDelegate;
using veltovoice::LiveSegment;
using veltovoice::SessionStore;
using veltovoice::VoiceSession;

constexpr int kConversations = 300;
constexpr int kFewerConversations = 30;
constexpr int kSentences = 40;
constexpr int kCores = 4;

// Pins the process to the first `kCores` of the cores it may use (fewer when it has fewer), before
// any thread starts, so every thread it makes keeps to them.
void pinToCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < kCores; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof(pinned), &pinned);
}

// The folders of the run: home, data and preferences of their own, so that nothing of the user's
// is read or written.
struct Folders {
  testsupport::TemporaryFolder home;
  testsupport::TemporaryFolder data;
  testsupport::TemporaryFolder config;
  std::filesystem::path root() const { return data.path() / "VeltoVoice"; }
  std::filesystem::path fewer() const { return data.path() / "fewer"; }
};

// The stored conversations of `count` folders, 40 sentences each.
void storeConversations(const std::filesystem::path& root, int count) {
  const SessionStore store = SessionStore::inFolder(root);
  for (int c = 0; c < count; ++c) {
    VoiceSession session;
    session.title = fmt::format("第{}回 定例の打ち合わせ", c);
    session.startedAt = 700000000.0 - 3600.0 * c;
    session.duration = 1800;
    session.audioFile = fmt::format("{}.m4a", c);
    session.markdownFile = fmt::format("{}.md", c);
    for (int i = 0; i < kSentences; ++i) {
      LiveSegment segment;
      segment.text = fmt::format("{}番目の議題について、来週までに資料をまとめて共有します。", i);
      segment.start = 10.0 * i;
      segment.end = 10.0 * i + 8;
      segment.speaker = i % 3;
      session.segments.push_back(segment);
    }
    store.save(session);
  }
}

Folders& folders() {
  static Folders* made = [] {
    auto* f = new Folders;
    setenv("HOME", f->home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", f->data.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", f->config.path().c_str(), 1);
    storeConversations(f->root(), kConversations);
    storeConversations(f->fewer(), kFewerConversations);
    return f;
  }();
  return *made;
}

QApplication& application() {
  static int argc = 1;
  static char name[] = "bench_startup";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    pinToCores();
    folders();
    benchmark::AddCustomContext("usable_processors", std::to_string(platform::usableProcessorCount()));
    auto* made = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    veltovoice::VeltoToolsDesign::applyTo(*made);
    return made;
  }();
  return *app;
}

// Notes the first paint of anything in `window` once it exists.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(std::function<QWidget*()> window) : window_(std::move(window)) {
    qApp->installEventFilter(this);
  }
  ~FirstPaint() override { qApp->removeEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !painted) {
      auto* widget = qobject_cast<QWidget*>(watched);
      QWidget* window = window_();
      painted = widget && window && widget->window() == window;
    }
    return false;
  }

  bool painted = false;

 private:
  std::function<QWidget*()> window_;
};

void BM_AppDelegateLaunch(benchmark::State& state) {
  application();
  for (auto _ : state) {
    AppDelegate::Setup setup;
    setup.root = folders().root();
    setup.services.clock = std::make_shared<testsupport::ManualClock>();
    auto delegate = std::make_unique<AppDelegate>(std::move(setup));
    FirstPaint paint([&] { return static_cast<QWidget*>(delegate->window()); });
    delegate->launch();
    testsupport::processEventsUntil([&] { return paint.painted; });
    benchmark::DoNotOptimize(delegate->live().sessionCount());
    state.PauseTiming();
    delegate.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
}
BENCHMARK(BM_AppDelegateLaunch)->Unit(benchmark::kMillisecond);

void firstPaint(benchmark::State& state, const std::filesystem::path& root, int conversations) {
  application();
  for (auto _ : state) {
    veltovoice::LiveModelServices services;
    services.clock = std::make_shared<testsupport::ManualClock>();
    auto model = std::make_unique<veltovoice::LiveModel>(root, std::move(services));
    auto player = std::make_unique<veltovoice::AudioPlayback>();
    auto window = std::make_unique<veltovoice::MainWindow>(new veltovoice::MainView(*model, *player));
    FirstPaint paint([&] { return static_cast<QWidget*>(window.get()); });
    window->show();
    testsupport::processEventsUntil([&] { return paint.painted; });
    if (model->sessionCount() != conversations) state.SkipWithError("the model lacks conversations");
    state.PauseTiming();
    // Freed untimed, as the delegate is; the views borrow the model and the player.
    window.reset();
    player.reset();
    model.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * conversations);
}

void BM_MainWindowFirstPaint(benchmark::State& state) { firstPaint(state, folders().root(), kConversations); }
BENCHMARK(BM_MainWindowFirstPaint)->Unit(benchmark::kMillisecond);

void BM_MainWindowFirstPaint30(benchmark::State& state) {
  firstPaint(state, folders().fewer(), kFewerConversations);
}
BENCHMARK(BM_MainWindowFirstPaint30)->Unit(benchmark::kMillisecond);

}  // namespace
