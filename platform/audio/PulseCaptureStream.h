#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioInput.h"

namespace platform {

// A capture stream on the PulseAudio client library (which PipeWire's server speaks too), with a
// server connection and a thread of its own. Qt's streams share one connection that Qt makes again
// only once, three seconds after the server went away; when the server takes longer to come back,
// this is how the device opens again.
class PulseCaptureStream {
 public:
  // Connects and records from `source` (the server's name for it), or from the server's default
  // where `source` is empty or the server has no such source, in `format`, giving the server at
  // most `patience` to answer. Throws AudioError (cannotOpen) when there is no server, it does not
  // answer in time, or it refuses the format.
  // `deliver` runs on the stream's thread. `onEnded` runs there once when the stream or its
  // connection ends on its own (the server went away); it must not destroy the stream.
  PulseCaptureStream(const std::string& source, const AudioFormat& format, AudioInput::Deliver deliver,
                     std::function<void()> onEnded,
                     std::chrono::milliseconds patience = std::chrono::seconds(3));

  // Closes the stream; once it returns, neither callback runs again.
  ~PulseCaptureStream();

  PulseCaptureStream(const PulseCaptureStream&) = delete;
  PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
