#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/AudioInputNode.h"

namespace platform {

class AudioInput;

// An audio engine with one input node. Its input is the default capture device (Qt Multimedia),
// or a file or generator input given for tests and headless runs. While the engine runs, the
// node's tap receives the input's audio on the input's own thread. Configuration changes (a
// device plugged in or out, another default input) are announced to observers on the GUI thread,
// and so is an interruption: a capture stream that stopped or failed on its own, or that delivered
// nothing for kSilentLimit while its device is still listed (a restarted sound server).
// Control it from one thread at a time: a recording starts it on the GUI thread and may stop and
// destroy it on a worker. Observers may be added from any.
class AudioEngine {
 public:
  using ObserverToken = std::uint64_t;
  enum class Change {
    devices,      // the device list or the default device changed
    interrupted,  // the running input stopped delivering
  };
  // Runs `announce` after `delay`, on the GUI thread.
  using DelayedRun = std::function<void(std::chrono::milliseconds delay, std::function<void()> announce)>;

  static constexpr std::chrono::milliseconds kSilentLimit{2000};

  // An engine on the default capture device; device changes are watched when a
  // QCoreApplication exists.
  AudioEngine();
  // An engine on `input`.
  explicit AudioEngine(std::unique_ptr<AudioInput> input);
  ~AudioEngine();

  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  AudioInputNode& inputNode() { return node_; }

  // Replaces the input (another device); stops the engine first. Observers are not told: call
  // notifyConfigurationChange() for that, as a device change does.
  void setInput(std::unique_ptr<AudioInput> input);

  // Nothing to allocate ahead here; kept so that callers read as on other platforms.
  void prepare() {}

  // Starts the input. Throws AudioError (cannotOpen) when the input has no usable format or
  // cannot be opened. Starting a running engine does nothing.
  void start();

  // Stops the input; once it returns, the tap is not called again until the next start().
  void stop();

  bool isRunning() const { return running_; }

  // True when capture may go ahead: a test input is given or a capture device exists.
  bool captureAuthorized() const;

  // Registers `observer` for configuration changes. It runs on the GUI thread when a
  // QCoreApplication exists (queued there, also when announced from it), otherwise at once on
  // the announcing thread. It is not called after its removal returns on the GUI thread.
  ObserverToken addConfigurationChangeObserver(std::function<void(Change change)> observer);
  ObserverToken addConfigurationChangeObserver(std::function<void()> observer);
  void removeConfigurationChangeObserver(ObserverToken token);

  // Announces a configuration change, as a device change does. Safe from any thread.
  void notifyConfigurationChange(Change change = Change::devices);

  // Announces `change` after `delay`, also when the engine is gone by then (nobody hears it then).
  // A QTimer on the application's thread; nothing happens without a QCoreApplication unless
  // setDelayedRun() gave another way.
  void notifyConfigurationChangeAfter(std::chrono::milliseconds delay, Change change);
  void setDelayedRun(DelayedRun run) { delayedRun_ = std::move(run); }

  // Announces an interruption when the running input, whose device is still listed, has delivered
  // nothing since kSilentLimit before `now`; the silence then counts anew. A timer calls it twice
  // a second while the engine runs on the application's thread.
  void checkDelivery(std::chrono::steady_clock::time_point now);

 private:
  struct Observers;
  struct DeviceWatch;
  struct DeliveryWatch;

  // Runs the observers of `weak`, while it lives, as notifyConfigurationChange() says.
  static void announce(const std::weak_ptr<Observers>& weak, Change change);

  AudioInputNode node_;
  std::unique_ptr<AudioInput> input_;
  std::atomic<bool> running_ = false;
  std::shared_ptr<Observers> observers_;
  std::unique_ptr<DeviceWatch> deviceWatch_;
  std::shared_ptr<DeliveryWatch> deliveryWatch_;
  DelayedRun delayedRun_;
  // When the input last delivered, steady-clock ticks; written on the input's thread.
  std::atomic<std::int64_t> lastDelivery_{0};
};

}  // namespace platform
