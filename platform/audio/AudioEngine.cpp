#include "platform/audio/AudioEngine.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMediaDevices>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include "platform/audio/AudioError.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/DeviceAudioInput.h"

namespace platform {

struct AudioEngine::Observers {
  std::mutex mutex;
  std::map<ObserverToken, std::function<void(Change)>> byToken;  // guarded by mutex
  ObserverToken next = 1;                                         // guarded by mutex

  void runAll(Change change) {
    std::vector<std::function<void(Change)>> due;
    {
      std::scoped_lock lock(mutex);
      for (auto& [token, observer] : byToken) due.push_back(observer);
    }
    for (auto& observer : due) observer(change);
  }
};

// Watches Qt's device list on the GUI thread and announces its changes.
struct AudioEngine::DeviceWatch {
  QMediaDevices devices;
};

// Looks twice a second, on the application's thread, whether the running input still delivers.
// A recording's stop finishes on a worker, and Qt stops a timer only on its own thread: so the
// timer stops itself at its next tick once the engine has stopped, and is deleted on its thread.
struct AudioEngine::DeliveryWatch {
  std::mutex mutex;
  AudioEngine* engine = nullptr;  // guarded by mutex; null while the engine is stopped
  QTimer* timer = nullptr;        // lives on the application's thread; null once deleted

  ~DeliveryWatch() {
    if (timer) timer->deleteLater();
  }

  static void tick(const std::weak_ptr<DeliveryWatch>& weak) {
    const auto watch = weak.lock();
    if (!watch) return;
    std::scoped_lock lock(watch->mutex);
    if (watch->engine) {
      watch->engine->checkDelivery(std::chrono::steady_clock::now());
    } else {
      watch->timer->stop();
    }
  }
};

namespace {

std::int64_t ticks(std::chrono::steady_clock::time_point time) { return time.time_since_epoch().count(); }

}  // namespace

AudioEngine::AudioEngine() : AudioEngine(std::make_unique<DeviceAudioInput>()) {
  if (QCoreApplication::instance()) {
    deviceWatch_ = std::make_unique<DeviceWatch>();
    std::weak_ptr<Observers> weak = observers_;
    auto announce = [weak] {
      if (auto observers = weak.lock()) observers->runAll(Change::devices);
    };
    QObject::connect(&deviceWatch_->devices, &QMediaDevices::audioInputsChanged,
                     &deviceWatch_->devices, announce);
  }
}

AudioEngine::AudioEngine(std::unique_ptr<AudioInput> input)
    : observers_(std::make_shared<Observers>()) {
  setInput(std::move(input));
}

AudioEngine::~AudioEngine() {
  stop();
  // On its own thread the timer goes at once; elsewhere its thread's loop deletes it.
  if (deliveryWatch_ && QThread::currentThread() == deliveryWatch_->timer->thread()) {
    delete std::exchange(deliveryWatch_->timer, nullptr);
  }
  node_.setInput(nullptr);
}

void AudioEngine::setInput(std::unique_ptr<AudioInput> input) {
  stop();
  node_.setInput(input.get());
  input_ = std::move(input);
}

void AudioEngine::start() {
  if (running_) return;
  if (!input_) throw AudioError::openFailed("input", "the engine has no input");
  input_->setOnInterrupted([weak = std::weak_ptr<Observers>(observers_)] { announce(weak, Change::interrupted); });
  lastDelivery_ = ticks(std::chrono::steady_clock::now());
  input_->start([this](const PcmBuffer& buffer) {
    lastDelivery_.store(ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
    node_.receive(buffer);
  });
  running_ = true;
  auto* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread() && input_->deviceListed()) {
    if (!deliveryWatch_) {
      deliveryWatch_ = std::make_shared<DeliveryWatch>();
      deliveryWatch_->timer = new QTimer;
      deliveryWatch_->timer->setInterval(500);
      QObject::connect(deliveryWatch_->timer, &QTimer::timeout, deliveryWatch_->timer,
                       [weak = std::weak_ptr<DeliveryWatch>(deliveryWatch_)] { DeliveryWatch::tick(weak); });
    }
    {
      std::scoped_lock lock(deliveryWatch_->mutex);
      deliveryWatch_->engine = this;
    }
    deliveryWatch_->timer->start();
  }
}

void AudioEngine::stop() {
  if (deliveryWatch_) {
    // Waits for a tick that is reading the input, and keeps later ones from it.
    std::scoped_lock lock(deliveryWatch_->mutex);
    deliveryWatch_->engine = nullptr;
  }
  if (input_) input_->stop();
  running_ = false;
}

void AudioEngine::checkDelivery(std::chrono::steady_clock::time_point now) {
  if (!running_ || !input_ || !input_->deviceListed()) return;
  const std::int64_t last = lastDelivery_.load(std::memory_order_relaxed);
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSilentLimit);
  if (ticks(now) - last < limit.count()) return;
  lastDelivery_ = ticks(now);
  notifyConfigurationChange(Change::interrupted);
}

bool AudioEngine::captureAuthorized() const {
  if (input_ && input_->isTestInput()) return true;
  return DeviceAudioInput::deviceExists();
}

AudioEngine::ObserverToken AudioEngine::addConfigurationChangeObserver(std::function<void()> observer) {
  return addConfigurationChangeObserver([observer = std::move(observer)](Change) { observer(); });
}

AudioEngine::ObserverToken AudioEngine::addConfigurationChangeObserver(
    std::function<void(Change)> observer) {
  std::scoped_lock lock(observers_->mutex);
  const auto token = observers_->next++;
  observers_->byToken.emplace(token, std::move(observer));
  return token;
}

void AudioEngine::removeConfigurationChangeObserver(ObserverToken token) {
  std::scoped_lock lock(observers_->mutex);
  observers_->byToken.erase(token);
}

void AudioEngine::notifyConfigurationChange(Change change) { announce(observers_, change); }

void AudioEngine::announce(const std::weak_ptr<Observers>& weak, Change change) {
  auto announce = [weak, change] {
    if (auto observers = weak.lock()) observers->runAll(change);
  };
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, announce, Qt::QueuedConnection);
  } else {
    announce();
  }
}

void AudioEngine::notifyConfigurationChangeAfter(std::chrono::milliseconds delay, Change change) {
  std::weak_ptr<Observers> weak = observers_;
  auto announce = [weak, change] {
    if (auto observers = weak.lock()) observers->runAll(change);
  };
  if (delayedRun_) {
    delayedRun_(delay, std::move(announce));
  } else if (auto* app = QCoreApplication::instance()) {
    QTimer::singleShot(delay, app, announce);
  }
}

}  // namespace platform
