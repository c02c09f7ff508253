/*
 * Turns decoded audio into mono float samples at the converter's target rate. Whole PCM buffers go
 * through convertBuffer, which hands the buffer to a platform converter once and collects its
 * output slice by slice. Buffers of three or more channels go through linearResample instead.
 * Sample vectors and files go through streamResample, which feeds the converter from a NextChunk
 * callback run inside convert(). For files, a reader thread decodes and down-mixes chunks and
 * passes them over a bounded ChunkPipe to the calling thread, which resamples them as they arrive.
 */
#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/AudioFile.h"
#include "platform/audio/Converter.h"
#include "platform/audio/MediaSampleBuffer.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/text/DoubleText.h"
#include "speech/Shared/AudioConverterError.h"

namespace tesselaudio {

using platform::AudioFormat;
using platform::Converter;
using platform::PcmBuffer;

namespace {

// The target rate when the constructor is given no target format.
constexpr double kDefaultSampleRate = 16000.0;

// Decoded chunks on their way from the reading thread to the resampler: at most `capacity` wait,
// so a slow resampler never lets the decoded file pile up in memory.
class ChunkPipe {
 public:
  // Capacity counts chunks, not samples: with 4 chunks of one second each, about four seconds of
  // decoded audio can wait.
  explicit ChunkPipe(std::size_t capacity) : capacity_(capacity) {}

  // False once the consumer has closed the pipe.
  bool put(std::vector<float> chunk) {
    std::unique_lock lock(mutex_);
    // Blocks the reader while the pipe is full; close() wakes it so it returns false instead of
    // waiting for room that never comes.
    roomOrClosed_.wait(lock, [&] { return closed_ || chunks_.size() < capacity_; });
    if (closed_) return false;
    chunks_.push_back(std::move(chunk));
    chunkOrEnd_.notify_one();
    return true;
  }

  // Called once by the reader, with its exception if it failed; chunks already queued are still
  // handed out first.
  void finish(std::exception_ptr error = nullptr) {
    std::scoped_lock lock(mutex_);
    ended_ = true;
    error_ = std::move(error);
    chunkOrEnd_.notify_one();
  }

  // The next chunk, or nothing at the end; rethrows the reader's error after its last chunk.
  std::optional<std::vector<float>> take() {
    std::unique_lock lock(mutex_);
    // An error is rethrown only when the queue is empty, so every chunk read before the failure is
    // taken before the error is seen.
    chunkOrEnd_.wait(lock, [&] { return ended_ || !chunks_.empty(); });
    if (chunks_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    std::vector<float> chunk = std::move(chunks_.front());
    chunks_.pop_front();
    // Frees one slot for a reader blocked in put().
    roomOrClosed_.notify_one();
    return chunk;
  }

  // Called by the consumer when it stops taking; a waiting or later put() then returns false, so
  // the reader thread can return and be joined.
  void close() {
    std::scoped_lock lock(mutex_);
    closed_ = true;
    roomOrClosed_.notify_one();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable roomOrClosed_;
  std::condition_variable chunkOrEnd_;
  std::deque<std::vector<float>> chunks_;  // guarded by mutex_
  bool ended_ = false;                     // guarded by mutex_
  bool closed_ = false;                    // guarded by mutex_
  std::exception_ptr error_;               // guarded by mutex_
};

// Non-interleaved float mono at `sampleRate`; a format the platform cannot make becomes
// failedToCreateSourceFormat.
AudioFormat monoFloat(double sampleRate) {
  auto format = AudioFormat::make(platform::CommonFormat::pcmFormatFloat32, sampleRate, 1, false);
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  return *format;
}

// `mastering` selects the mastering algorithm at quality 127 for rate conversion; the down-mix in
// extractMonoFloat32 keeps the converter's defaults.
std::unique_ptr<Converter> makeConverter(const AudioFormat& from, const AudioFormat& to, bool mastering) {
  auto converter = Converter::make(from, to);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  if (mastering) {
    converter->setSampleRateConverterAlgorithm(Converter::Algorithm::mastering);
    converter->setSampleRateConverterQuality(127);
  }
  return converter;
}

std::unique_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, std::uint64_t frames) {
  // A PcmBuffer's frame capacity is 32-bit, so larger requests fail as failedToCreateBuffer rather
  // than being truncated.
  if (frames > UINT32_MAX) throw AudioConverterError::failedToCreateBuffer();
  auto buffer = PcmBuffer::make(format, static_cast<std::uint32_t>(frames));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  return buffer;
}

// Appends channel 0 of `output` (nothing without float planes).
void appendChannelZero(const PcmBuffer& output, std::vector<float>& result) {
  const auto samples = detail::floatChannelZero(output);
  result.insert(result.end(), samples.begin(), samples.end());
}

// The converter's failure as the error it carries.
[[noreturn]] void throwConversionFailed(const std::optional<platform::AudioError>& error) {
  // The platform error, when one was reported, becomes the underlying cause, so its message
  // reaches the description.
  if (error) throw AudioConverterError::conversionFailed(std::make_exception_ptr(*error));
  throw AudioConverterError::conversionFailed();
}

// An input callback that hands `buffer` over once and then reports the end of the stream.
Converter::InputBlock giveOnce(const PcmBuffer& buffer, bool& given) {
  // Both are captured by reference and must outlive every convert() call that uses the block. The
  // first request gets the whole buffer; each later one gets endOfStream, which lets the converter
  // flush and finish.
  return [&buffer, &given](std::uint32_t, Converter::InputStatus& status) -> const PcmBuffer* {
    if (given) {
      status = Converter::InputStatus::endOfStream;
      return nullptr;
    }
    given = true;
    status = Converter::InputStatus::haveData;
    return &buffer;
  };
}

}  // namespace

namespace detail {

std::span<const float> floatChannelZero(const PcmBuffer& buffer) {
  const float* const* planes = buffer.floatChannelData();
  // Empty when the buffer has no float planes or no frames; otherwise the span covers frameLength
  // samples of plane 0.
  if (!planes || buffer.frameLength() == 0) return {};
  return {planes[0], buffer.frameLength()};
}

std::vector<float> extractFloatArray(const PcmBuffer& buffer) {
  std::vector<float> result;
  appendChannelZero(buffer, result);
  return result;
}

std::vector<float> extractMonoFloat32(const PcmBuffer& buffer) {
  if (buffer.frameLength() == 0) return {};
  const AudioFormat& format = buffer.format();
  // Already mono, float and planar: channel 0 is the whole signal.
  if (format.channelCount() == 1 && format.commonFormat() == platform::CommonFormat::pcmFormatFloat32 &&
      !format.isInterleaved()) {
    return extractFloatArray(buffer);
  }
  if (format.commonFormat() == platform::CommonFormat::pcmFormatFloat32 && !format.isInterleaved()) {
    // The average of the planes, summed in channel order as the converter's mix does, without
    // making a converter and an output buffer for every chunk of a long file.
    const std::size_t frames = buffer.frameLength();
    const std::uint32_t channels = format.channelCount();
    // With two channels the weight is 0.5, so the frame values (0.2, 0.6) give 0.1 + 0.3 = 0.4.
    const float weight = 1.0f / static_cast<float>(channels);
    const float* const* planes = buffer.floatChannelData();
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) mono[i] = planes[0][i] * weight;
    for (std::uint32_t c = 1; c < channels; ++c) {
      for (std::size_t i = 0; i < frames; ++i) mono[i] += planes[c][i] * weight;
    }
    return mono;
  }
  // Any other layout goes through a converter to mono at the same rate, fed the buffer once.
  const AudioFormat mono = monoFloat(format.sampleRate());
  auto converter = makeConverter(format, mono, false);
  // The rate is unchanged, so the input's capacity is enough for the output.
  auto output = makeBuffer(mono, buffer.frameCapacity());
  bool given = false;
  std::optional<platform::AudioError> error;
  // Only one convert() call is made, and its output is taken for every status other than error.
  if (converter->convert(*output, giveOnce(buffer, given), &error) == Converter::OutputStatus::error) {
    throwConversionFailed(error);
  }
  return extractFloatArray(*output);
}

}  // namespace detail

// Without a target format, the target is float32 mono at 16,000 Hz.
AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat ? *targetFormat : AudioFormat::float32(kDefaultSampleRate, 1)),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : AudioConverter(AudioFormat::float32(sampleRate, 1), debug) {}

// The rates are compared exactly as doubles: 44,100 matches 44,100.0, but 44,099.9 does not.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  return format.sampleRate() == targetFormat_.sampleRate() &&
         format.channelCount() == targetFormat_.channelCount() &&
         format.commonFormat() == targetFormat_.commonFormat() &&
         format.isInterleaved() == targetFormat_.isInterleaved();
}

void AudioConverter::logDebug(const std::string& message) const {
  if (debug_) logger_.debug(message);
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
  // Channel 0 is copied without any conversion.
  if (isTargetFormat(buffer.format())) return detail::extractFloatArray(buffer);
  return convertBuffer(buffer, targetFormat_, kSliceFrames);
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& to,
                                                 std::uint32_t outputSliceFrames) const {
  // Three or more channels bypass the platform converter; they are averaged and interpolated in
  // linearResample.
  if (buffer.format().channelCount() >= 3) return linearResample(buffer, to);
  auto converter = makeConverter(buffer.format(), to, true);
  // For example, 48,000 frames from 48,000 Hz to 16,000 Hz give ceil(1/3 × 48,000) = 16,000
  // expected output frames.
  const auto expected = static_cast<std::int64_t>(
      std::ceil(to.sampleRate() / buffer.format().sampleRate() * buffer.frameLength()));
  // The output slice is at least 4,096 frames, and otherwise the smaller of outputSliceFrames and
  // expected plus 4,096. With 16,000 expected frames it is 20,096; with 9,600,000 expected it is
  // capped at kSliceFrames (1,048,576).
  const std::int64_t capacity =
      std::max<std::int64_t>(4096, std::min<std::int64_t>(outputSliceFrames, expected + 4096));
  auto output = makeBuffer(to, static_cast<std::uint64_t>(capacity));
  std::vector<float> result;
  // A negative estimate is clamped to zero before reserving.
  result.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, expected)));

  bool given = false;
  const auto input = giveOnce(buffer, given);
  // Each convert() fills at most one output slice. Slices are appended until the converter reports
  // endOfStream, which follows the endOfStream that giveOnce gives on its second request.
  for (;;) {
    std::optional<platform::AudioError> error;
    const auto status = converter->convert(*output, input, &error);
    if (status == Converter::OutputStatus::error) throwConversionFailed(error);
    // The output of the final endOfStream call is appended too, before the loop ends.
    appendChannelZero(*output, result);
    if (status == Converter::OutputStatus::endOfStream) break;
  }
  logDebug(fmt::format("Audio conversion: {} samples → {} samples, ratio: {}", buffer.frameLength(),
                       result.size(),
                       platform::text::shortestDouble(static_cast<double>(result.size()) /
                                                      static_cast<double>(buffer.frameLength()))));
  return result;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& to) const {
  // Float planes are required; without them there is nothing to average.
  const float* const* planes = buffer.floatChannelData();
  if (!planes) throw AudioConverterError::failedToCreateBuffer();
  const std::uint32_t channels = buffer.format().channelCount();
  const std::size_t frames = buffer.frameLength();
  // Unlike extractMonoFloat32, the channels are summed first and scaled once: three channels (0.3,
  // 0.6, 0.9) give 0.6.
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += planes[c][i];
    mono[i] = scale * sum;
  }
  const double from = buffer.format().sampleRate();
  // With equal rates, the average is the result.
  if (from == to.sampleRate()) return mono;

  const double ratio = from / to.sampleRate();
  // With 48,000 Hz to 16,000 Hz, the ratio is 3, so 48,000 frames give 16,000 outputs and output i
  // reads input position 3i. The count is truncated, not rounded.
  const auto count = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double position = ratio * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(k));
    // Output i blends frames k and k+1 by the fraction: at position 2.5 it is half of mono[2] plus
    // half of mono[3]. The last frame is used as it is, and positions past the end give 0.
    if (k + 1 < frames) {
      out[i] = (1.0f - fraction) * mono[k] + mono[k + 1] * fraction;
    } else if (k + 1 == frames) {
      out[i] = mono[k];
    } else {
      out[i] = 0.0f;
    }
  }
  logDebug(fmt::format("Manual resampling: {} channels → mono, {}Hz → {}Hz", channels,
                       platform::text::shortestDouble(from),
                       platform::text::shortestDouble(to.sampleRate())));
  return out;
}

std::vector<float> AudioConverter::resample(std::vector<float> samples, double sourceSampleRate) const {
  // Empty input, or a source rate equal to the target rate, returns the vector unchanged, moved
  // back out.
  if (samples.empty()) return samples;
  if (sourceSampleRate == targetFormat_.sampleRate()) return samples;
  return resampleWithAVAudio(samples, sourceSampleRate, targetFormat_.sampleRate(), kSliceFrames);
}

std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double from,
                                                       double to, std::uint32_t sliceFrames) const {
  // The slice is the smaller of the sample count and sliceFrames, so streamResample's input buffer
  // is never larger than either.
  const std::size_t slice = std::min<std::size_t>(samples.size(), sliceFrames);
  std::size_t position = 0;
  // Slices are read in place: a copy of each would only add fresh memory to every call.
  return streamResample(from, to, static_cast<std::int64_t>(samples.size()),
                        static_cast<std::uint32_t>(slice),
                        [&]() -> std::optional<std::span<const float>> {
                          // Each call hands out the next run of up to `slice` samples in place,
                          // and the last run may be shorter. `position` and `samples` are captured
                          // by reference and stay valid because streamResample finishes within
                          // this call.
                          if (position >= samples.size()) return std::nullopt;
                          const std::size_t count = std::min(slice, samples.size() - position);
                          const std::span<const float> chunk(samples.data() + position, count);
                          position += count;
                          return chunk;
                        });
}

std::vector<float> AudioConverter::streamResample(double from, double to, std::int64_t expectedInputFrames,
                                                  std::uint32_t maxChunkFrames,
                                                  const NextChunk& nextChunk) const {
  // The expected output size is only used to reserve memory; 4,096 frames of headroom are added on
  // the next line.
  const auto expected = static_cast<std::int64_t>(std::ceil(to / from * static_cast<double>(expectedInputFrames)));
  std::vector<float> result;
  result.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, expected + 4096)));

  // With equal rates no converter is made: the chunks are simply concatenated.
  if (from == to) {
    while (auto chunk = nextChunk()) result.insert(result.end(), chunk->begin(), chunk->end());
    return result;
  }

  const AudioFormat source = monoFloat(from);
  const AudioFormat destination = monoFloat(to);
  auto converter = makeConverter(source, destination, true);
  // The buffer is at least one frame, even when maxChunkFrames is zero.
  const std::uint32_t inputFrames = std::max<std::uint32_t>(1, maxChunkFrames);
  auto input = makeBuffer(source, inputFrames);
  // Sized for one full input chunk plus 4,096 frames: 16,000 Hz to 48,000 Hz with 1,048,576-frame
  // chunks gives 3,145,728 + 4,096.
  auto output = makeBuffer(destination,
                           static_cast<std::uint64_t>(std::ceil(to / from * inputFrames)) + 4096);

  // The callback runs on this thread, inside convert(), so the flag and the pending error need no
  // lock of their own.
  bool inputEnded = false;
  std::exception_ptr pendingError;
  const Converter::InputBlock callback = [&](std::uint32_t, Converter::InputStatus& status) -> const PcmBuffer* {
    // endOfStream is set first, so every early return reports the end.
    status = Converter::InputStatus::endOfStream;
    if (inputEnded) return nullptr;
    std::optional<std::span<const float>> chunk;
    try {
      // Empty chunks are skipped, so the converter is never handed a zero-length buffer.
      do {
        chunk = nextChunk();
      } while (chunk && chunk->empty());
    } catch (...) {
      pendingError = std::current_exception();
      inputEnded = true;
      return nullptr;
    }
    if (!chunk) {
      inputEnded = true;
      return nullptr;
    }
    // A chunk longer than the input buffer's capacity is refused as failedToCreateBuffer.
    if (chunk->size() > inputFrames || !input->floatChannelData()) {
      pendingError = std::make_exception_ptr(AudioConverterError::failedToCreateBuffer());
      inputEnded = true;
      return nullptr;
    }
    // One input buffer is reused for every chunk, so the samples are copied in before the next
    // callback changes the source span.
    std::memcpy(input->floatChannelData()[0], chunk->data(), sizeof(float) * chunk->size());
    input->setFrameLength(static_cast<std::uint32_t>(chunk->size()));
    status = Converter::InputStatus::haveData;
    return input.get();
  };

  for (;;) {
    std::optional<platform::AudioError> error;
    const auto status = converter->convert(*output, callback, &error);
    // The callback's error takes precedence over whatever status the converter reported for that
    // call.
    if (pendingError) std::rethrow_exception(pendingError);
    if (status == Converter::OutputStatus::error) throwConversionFailed(error);
    appendChannelZero(*output, result);
    if (status == Converter::OutputStatus::endOfStream) break;
  }
  logDebug(fmt::format("Audio resample: {} samples → {} samples, ratio: {}", expectedInputFrames,
                       result.size(),
                       platform::text::shortestDouble(
                           static_cast<double>(result.size()) /
                           static_cast<double>(std::max<std::int64_t>(1, expectedInputFrames)))));
  return result;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
  platform::AudioFile file(url);
  // Reads one second of frames at the file's rate, but no fewer than 4,096: 44,100 Hz gives 44,100
  // frames, and 2,000 Hz gives 4,096.
  const double rate = file.processingFormat().sampleRate();
  const auto chunk = std::max<std::uint32_t>(4096, static_cast<std::uint32_t>(rate));
  auto readBuffer = makeBuffer(file.processingFormat(), chunk);
  // Decoding runs on a thread of its own, a few chunks ahead of the resampler, so that the two
  // take about as long as the slower of them.
  ChunkPipe pipe(4);
  // The thread is declared after the pipe and before closeOnExit, so on exit the pipe is closed
  // first, then the thread is joined, and only then is the pipe destroyed.
  std::jthread reader([&] {
    try {
      while (file.framePosition() < file.length()) {
        // The last read is shortened to the frames left in the file.
        const auto frames = static_cast<std::uint32_t>(
            std::min<std::int64_t>(file.length() - file.framePosition(), chunk));
        file.read(*readBuffer, frames);
        // A read that yields no frames ends reading early; the pipe then ends normally.
        if (readBuffer->frameLength() == 0) break;
        // False means the consumer has closed the pipe, so the thread returns without finish().
        if (!pipe.put(detail::extractMonoFloat32(*readBuffer))) return;
      }
      pipe.finish();
    } catch (...) {
      // The exception travels through the pipe and is rethrown to the caller by take(), inside
      // streamResample.
      pipe.finish(std::current_exception());
    }
  });
  // Whatever ends the resampling, the reader must not wait for room that never comes.
  struct CloseOnExit {
    ChunkPipe& pipe;
    // Runs on every exit from this method, including exceptions from streamResample.
    ~CloseOnExit() { pipe.close(); }
  } closeOnExit{pipe};
  // Any failed read fails the whole call: a shorter result reported as success would put every
  // later time of the recording in the wrong place.
  std::vector<float> held;  // the chunk being resampled
  // file.length() serves as the expected input frame count for the reserve. `held` keeps the
  // current chunk alive for the span handed to streamResample until the next take replaces it.
  return streamResample(rate, targetFormat_.sampleRate(), file.length(), chunk,
                        [&]() -> std::optional<std::span<const float>> {
                          auto next = pipe.take();
                          if (!next) return std::nullopt;
                          held = std::move(*next);
                          return std::span<const float>(held);
                        });
}

std::unique_ptr<PcmBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const platform::MediaSampleBuffer& sampleBuffer) const {
  // The sample buffer's own format description is required; no format is assumed.
  if (!sampleBuffer.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
  auto format = AudioFormat::make(*sampleBuffer.formatDescription);
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  const std::int64_t frames = sampleBuffer.numSamples;
  // A negative sample count is refused as failedToCreateBuffer.
  if (frames < 0) throw AudioConverterError::failedToCreateBuffer();
  auto buffer = makeBuffer(*format, static_cast<std::uint64_t>(frames));
  // The frame length is set to the full count; with zero frames the empty buffer is returned
  // without copying.
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  if (frames > 0) {
    const std::int32_t status = sampleBuffer.copyPCMData(frames, *buffer);
    // A non-OK status from the copy is passed on inside sampleBufferCopyFailed.
    if (status != platform::MediaSampleBuffer::kStatusOK) {
      throw AudioConverterError::sampleBufferCopyFailed(status);
    }
  }
  return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::MediaSampleBuffer& sampleBuffer) const {
  auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
  // Unlike resampleBuffer, this always goes through convertBuffer, even when the buffer is already
  // in the target format.
  return convertBuffer(*buffer, targetFormat_, kSliceFrames);
}

}  // namespace tesselaudio
