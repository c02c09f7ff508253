#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/audio/AacFileWriter.h"
#include "platform/sys/FileIO.h"

namespace platform {
class PcmBuffer;
template <class T>
class HandOffRing;
}  // namespace platform

namespace devadevev {

// Writes the recording file of a live recording: one channel, converted to 48,000 Hz when needed,
// encoded as AAC at 96,000 bit/s. The audio tap thread hands buffers to append(), which only copies
// the first channel and hands it over without waiting; conversion and encoding run on the writer's
// own thread "velto-voice-app.writer". append() is for the tap thread (one call at a time, from one
// thread or another) and makes no system call once recording runs; finish() is for the owner; url()
// and framesWritten() are safe from any thread.
//
// While recording, the file is in the crash-safe form (platform/audio/FragmentedAac.h): should the
// process die, the audio up to the last second or two stays readable. finish() rewrites it as an
// ordinary ".m4a" with its index ahead of the audio.
//
// When the disk refuses the audio (full, over quota, failing), the recording goes on: the file
// stays whole up to its last complete fragment, what is refused waits in memory for a few minutes
// of audio and is written once the disk takes it again, and a stretch longer than that is lost and
// kept as silence, so the audio after it keeps its time. The owner hears of each such stretch.
class RecordingWriter {
 public:
  static constexpr double kSampleRate = 48000.0;
  static constexpr std::int64_t kBitRate = 96000;

  // A stretch during which the disk refused the recording's audio.
  struct Trouble {
    enum class Kind {
      failing,  // writes began to fail
      resumed,  // the file takes writes again
      closed,   // the file was closed with audio that could not be written
    };
    Kind kind = Kind::failing;
    int error = 0;  // the errno of the refusal
    std::chrono::system_clock::time_point began;
    std::chrono::system_clock::time_point ended;  // resumed and closed
    double lostSeconds = 0;                       // resumed and closed: audio the file lacks
  };
  using TroubleHandler = std::function<void(const Trouble& trouble)>;

  // Creates the file at `url` (container from the extension; ".m4a" is MPEG-4 audio) and opens it.
  // Throws platform::AudioError (cannotCreate) when the file cannot be created with these settings,
  // for example when its folder does not exist or the path is a folder.
  // The file reaches the disk through `write` when one is given (tests fail chosen writes); while
  // the disk refuses it, up to `heldSeconds` of audio wait in memory.
  explicit RecordingWriter(const std::filesystem::path& url, platform::PositionedWrite write = nullptr,
                           int heldSeconds = platform::AacFileWriter::kHeldSeconds);

  // Releases the file; buffers still queued are dropped. Call finish() first to keep them.
  ~RecordingWriter();

  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  const std::filesystem::path& url() const { return url_; }

  // Told of each stretch of refused writes, on the writer's thread (or finish()'s caller). Set
  // before the first append().
  void setOnTrouble(TroubleHandler handler);

  // Queues a copy of the first channel of `buffer` for writing and returns at once. Buffers
  // without 32-bit float planes or without frames are ignored, as is everything after finish().
  void append(const platform::PcmBuffer& buffer);

  // Writes everything queued before the call, completes and closes the file (rewriting it in the
  // ordinary form, atomically), and returns the length of the file's time line in seconds (frames
  // at 48,000 Hz ÷ 48,000), lost stretches kept as silence included. Samples the rate converter
  // still holds are not written. A second call closes nothing and returns the same length.
  double finish();

  // The length of the file's time line in frames at 48,000 Hz; a recent count while recording.
  std::int64_t framesWritten() const;

 private:
  struct State;
  // One tap buffer's first channel.
  struct Block {
    double sampleRate = 0;
    std::vector<float> samples;
  };

  std::filesystem::path url_;
  std::shared_ptr<State> state_;  // touched only on queue_, apart from its atomic frame count
  std::unique_ptr<platform::HandOffRing<Block>> queue_;
};

}  // namespace devadevev
