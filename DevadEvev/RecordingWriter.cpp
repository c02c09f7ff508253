#include "DevadEvev/RecordingWriter.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/audio/AacFileWriter.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFormat.h"
#include "platform/audio/Converter.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/dsp/VectorOps.h"
#include "platform/sys/HandOffQueue.h"

namespace devadevev {

using platform::AudioFormat;
using platform::Converter;
using platform::PcmBuffer;

struct RecordingWriter::State {
  State(const std::filesystem::path& url, platform::PositionedWrite write, int heldSeconds)
      : file(std::make_unique<platform::AacFileWriter>(
            url, platform::AacFileWriter::Settings{kSampleRate, 1, kBitRate, true, std::move(write), heldSeconds})) {}

  void write(Block& block);
  void write(const PcmBuffer& copy);
  const PcmBuffer* convert(const PcmBuffer& copy, std::unique_ptr<PcmBuffer>& output);
  void close();
  void watchWrites();
  double unreportedLoss();

  const AudioFormat format = AudioFormat::float32(kSampleRate, 1);
  std::unique_ptr<platform::AacFileWriter> file;  // absent once finished
  std::unique_ptr<Converter> converter;            // present while the input rate is not 48 kHz
  std::optional<AudioFormat> sourceFormat;         // of the last buffer handled
  std::unique_ptr<PcmBuffer> staging;              // the last block, as the converter takes it
  std::atomic<std::int64_t> framesWritten{0};
  TroubleHandler onTrouble;
  std::optional<Trouble> trouble;  // the stretch of refused writes going on
  std::int64_t lostReported = 0;   // frames lost that the owner was told of
};

double RecordingWriter::State::unreportedLoss() {
  const std::int64_t lost = file->framesLost();
  const double seconds = static_cast<double>(lost - lostReported) / kSampleRate;
  lostReported = lost;
  return seconds;
}

// Tells the owner when writes begin to fail and when they go through again.
void RecordingWriter::State::watchWrites() {
  framesWritten = file->framesInFile();
  const int failure = file->writeFailure();
  if (failure != 0 && !trouble) {
    trouble = Trouble{Trouble::Kind::failing, failure, std::chrono::system_clock::now(), {}, 0};
    if (onTrouble) onTrouble(*trouble);
  } else if (failure == 0 && trouble) {
    Trouble resumed = *trouble;
    resumed.kind = Trouble::Kind::resumed;
    resumed.ended = std::chrono::system_clock::now();
    resumed.lostSeconds = unreportedLoss();
    trouble.reset();
    if (onTrouble) onTrouble(resumed);
  }
}

void RecordingWriter::State::write(Block& block) {
  const auto frames = static_cast<std::uint32_t>(block.samples.size());
  if (!staging || staging->format().sampleRate() != block.sampleRate || staging->frameCapacity() < frames) {
    staging = PcmBuffer::make(AudioFormat::float32(block.sampleRate, 1), frames);
    if (!staging) return;
  }
  std::memcpy(staging->floatChannelData()[0], block.samples.data(), sizeof(float) * frames);
  staging->setFrameLength(frames);
  write(*staging);
}

void RecordingWriter::State::write(const PcmBuffer& copy) {
  if (!file) return;
  if (!sourceFormat || !(copy.format() == *sourceFormat)) {
    sourceFormat = copy.format();
    if (copy.format().sampleRate() != kSampleRate) {
      converter = Converter::make(copy.format(), format);
    } else {
      converter.reset();
    }
  }
  std::unique_ptr<PcmBuffer> converted;
  const PcmBuffer* out = converter ? convert(copy, converted) : &copy;
  if (!out) return;
  try {
    file->write(*out);
  } catch (const platform::Error&) {
    // A buffer the encoder refuses costs that stretch of audio; the recording goes on.
  }
  watchWrites();
}

// Runs the converter once over `copy`. It is never told that the input ended, so it keeps its
// state for the next buffer; what it still holds at the end of the recording is not written.
const PcmBuffer* RecordingWriter::State::convert(const PcmBuffer& copy,
                                                 std::unique_ptr<PcmBuffer>& output) {
  const double expected = kSampleRate * copy.frameLength() / copy.format().sampleRate();
  output = PcmBuffer::make(format, static_cast<std::uint32_t>(std::ceil(expected)) + 32);
  if (!output) return nullptr;
  bool given = false;
  const auto status = converter->convert(
      *output, [&](std::uint32_t, Converter::InputStatus& inputStatus) -> const PcmBuffer* {
        if (given) {
          inputStatus = Converter::InputStatus::noDataNow;
          return nullptr;
        }
        given = true;
        inputStatus = Converter::InputStatus::haveData;
        return &copy;
      });
  if (status == Converter::OutputStatus::error) return nullptr;
  return output.get();
}

void RecordingWriter::State::close() {
  if (!file) return;
  int failure = 0;
  try {
    file->close();
  } catch (const platform::AudioError&) {
    // The file is closed either way; its length is what it holds. Should the rewrite in the
    // ordinary form have failed, the crash-safe file is still whole and is mended at start-up.
    failure = file->writeFailure();
  } catch (const platform::Error&) {
  }
  framesWritten = file->framesInFile();
  const double lost = unreportedLoss();
  if (trouble || lost > 0) {
    Trouble closed = trouble.value_or(Trouble{Trouble::Kind::closed, failure, std::chrono::system_clock::now(), {}, 0});
    closed.kind = Trouble::Kind::closed;
    if (closed.error == 0) closed.error = failure;
    closed.ended = std::chrono::system_clock::now();
    closed.lostSeconds = lost;
    trouble.reset();
    if (onTrouble) onTrouble(closed);
  }
  file.reset();
}

RecordingWriter::RecordingWriter(const std::filesystem::path& url, platform::PositionedWrite write,
                                 int heldSeconds)
    : url_(url),
      state_(std::make_shared<State>(url, std::move(write), heldSeconds)),
      queue_(std::make_unique<platform::HandOffRing<Block>>(
          "velto-voice-app.writer", [weak = std::weak_ptr<State>(state_)](Block& block) {
            if (auto state = weak.lock()) state->write(block);
          })) {}

RecordingWriter::~RecordingWriter() {
  // Blocks still queued find the state gone and are dropped.
  state_.reset();
  queue_.reset();
}

void RecordingWriter::setOnTrouble(TroubleHandler handler) {
  queue_->sync([&] { state_->onTrouble = std::move(handler); });
}

void RecordingWriter::append(const PcmBuffer& buffer) {
  const float* const* planes = buffer.floatChannelData();
  const std::uint32_t frames = buffer.frameLength();
  if (!planes || frames == 0) return;
  queue_->pushFilled([&](Block& block) {
    block.sampleRate = buffer.format().sampleRate();
    block.samples.resize(frames);  // a reused block keeps its memory
    platform::dsp::copyForHandOff({planes[0], frames}, block.samples.data());
  });
}

double RecordingWriter::finish() {
  queue_->sync([this] { state_->close(); });
  return static_cast<double>(state_->framesWritten.load()) / kSampleRate;
}

std::int64_t RecordingWriter::framesWritten() const { return state_->framesWritten.load(); }

}  // namespace devadevev
