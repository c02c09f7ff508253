#pragma once

#include <memory>

#include "platform/audio/AudioInput.h"

class QAudioDevice;

namespace platform {

// The default capture device, as Qt Multimedia lists it, in 32-bit float samples at its preferred
// rate and channel count. Recorded through a PulseAudio connection of the input's own (a
// PulseCaptureStream) while a sound server answers; otherwise through Qt's source, which takes
// 16-bit integers where the device gives no floats and reads on a capture thread that all device
// inputs share and that lives until the application ends. Each start() opens the device that is
// the default at that moment; after an interruption (its stream stopped or failed), the next
// start() opens the same device again while it is listed.
class DeviceAudioInput : public AudioInput {
 public:
  DeviceAudioInput();
  ~DeviceAudioInput() override;

  // True when the system has a default capture device.
  static bool deviceExists();

  std::optional<AudioFormat> format() override;
  void start(Deliver deliver) override;
  void stop() override;
  bool isTestInput() const override { return false; }
  void setOnInterrupted(std::function<void()> onInterrupted) override;
  bool deviceListed() const override;

 private:
  struct Impl;
  QAudioDevice device() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
