/*
 * Turns 16 kHz audio into timed words through a fixed pipeline. The audio becomes a centred mel
 * spectrogram, which is normalised per band and run through the encoder in overlapping windows of
 * mel frames. The windows' core frames are stitched into one channel-major state matrix, which the
 * CTC head reads in windows of encoder frames to produce two token ids per frame. Greedy CTC
 * decoding then groups those ids into words that start at "▁" tokens. mutex_ serialises all model
 * use: the public entry points take it, and the *Locked helpers expect it to be held.
 * transcribeWithSpeakers runs the diarizer concurrently and assigns a speaker to each word
 * afterwards.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/TaskGroup.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Config.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Models.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

namespace Config = NemotronTranscribeLiteConfig;
using platform::CancellationError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;
using Clock = std::chrono::steady_clock;

// The minimum is 320 samples, which is two mel frames. normalizePerFeature divides by valid - 1,
// so a single frame cannot be normalised.
constexpr int kMinimumSamples = 2 * Config::hopLength;
// The speaker count of the Nemotron 3 diarizer's offline preset.
constexpr int kDiarizerSpeakers = 8;
// 128 bands × 257 frequency bins (512 / 2 + 1) = 32,896 values.
constexpr std::size_t kFilterbankValues = std::size_t{Config::nMels} * (Config::nFFT / 2 + 1);
// 0x1p-24f is 2^-24, passed to the mel front end as its log floor in additive mode.
constexpr float kLogFloor = 0x1p-24f;
// This is added to each band's standard deviation, so a constant band divides by 1e-5 instead of
// 0.
constexpr double kStdEpsilon = 0.00001;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Valid for a non-negative value and a positive divisor. For example, ceilDiv(4001, 8) = 501.
int ceilDiv(int value, int by) { return (value + by - 1) / by; }

// Converts without a range check, so callers pass only non-negative values.
std::size_t index(std::int64_t value) { return static_cast<std::size_t>(value); }

float* floats(const MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

// A one-element int32 array of shape [1]. REQUIRES: `value` fits in 32 bits (it is at most 4800).
std::shared_ptr<MLMultiArray> int32Array(int value) {
  auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

// A zero-filled float32 model input of `shape`, with dense strides of its own.
std::shared_ptr<MLMultiArray> floatInput(std::vector<std::int64_t> shape) {
  return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// Every window rewrites a shared input, so clearing it first keeps a longer previous window from
// leaking into the zero padding of a shorter one.
void clear(const MLMultiArray& array) { std::fill_n(floats(array), index(array.count()), 0.0f); }

// A default-constructed stop token never requests a stop, which is how warmup runs without
// cancellation.
std::unique_ptr<platform::MLFeatureProvider> predict(const platform::MLModel& model, const Arrays& inputs,
                                                     std::stop_token stop = {}) {
  return compatPrediction(model, platform::MLDictionaryFeatureProvider(inputs), {}, std::move(stop));
}

std::shared_ptr<MLMultiArray> outputArray(const platform::MLFeatureProvider& outputs, const std::string& name,
                                          const char* missing) {
  auto array = optionalOutputArray(outputs, name);
  if (!array) throw ASRError::processingFailed(missing);
  return array;
}

constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// Every state a window keeps lies within [1, 1280, 600]; a smaller output would be read past.
// Returns the axes the states are read through.
OutputAxes requireStatesShape(const MLMultiArray& out) {
  return checkOutputShape(out, "states", kFloatOutputTypes, OutputRead::strided,
                          {1, Config::encoderChannels, Config::windowEncoderFrames}, kFail);
}

// The ids are read along the position axis at index 0 of the others, whichever axes of 1 the head
// keeps. Returns the stride of a position.
std::int64_t requireTokenPositions(const MLMultiArray& out) {
  // The expected count is 1200 positions, two per frame of a 600-frame window, and three layouts
  // with leading axes of 1 are accepted.
  constexpr std::int64_t positions = 2 * Config::windowEncoderFrames;
  return checkOutputLayouts(out, "token_ids", kIdOutputTypes, OutputRead::strided,
                            {{1, 1, positions}, {1, positions}, {positions}}, kFail)
      .strides.back();
}

// Copies `count` frames from output frame `skip` on into `states` (row length `frames`) from
// frame `first` on, channel by channel. Half floats go through `halves` as one plane per channel.
void copyStates(const MLMultiArray& out, const OutputAxes& axes, int skip, int count, std::vector<float>& states,
                int frames, int first, std::vector<std::uint16_t>& halves) {
  // Channel and frame strides come from the checked output axes, so outputs that are not densely
  // packed are still read correctly.
  const std::int64_t cs = axes.strides[1];
  const std::int64_t ts = axes.strides[2];
  for (int c = 0; c < Config::encoderChannels; ++c) {
    const std::int64_t from = c * cs + skip * ts;
    // `states` is channel-major: channel c's row starts at c × frames, and `first` is the global
    // encoder frame.
    float* to = states.data() + index(std::int64_t{c} * frames + first);
    switch (out.dataType()) {
      case MLMultiArrayDataType::float16: {
        const auto* source = static_cast<const std::uint16_t*>(out.dataPointer()) + from;
        // A contiguous run of halves is converted straight from the output. A strided run is first
        // gathered into `halves`, because the conversion takes a contiguous source and a count.
        if (ts != 1) {
          halves.resize(index(count));
          for (int k = 0; k < count; ++k) halves[index(k)] = source[k * ts];
          source = halves.data();
        }
        platform::convertFloat16ToFloat(source, to, index(count));
        break;
      }
      case MLMultiArrayDataType::float32: {
        const float* source = floats(out) + from;
        for (int k = 0; k < count; ++k) to[k] = source[k * ts];
        break;
      }
      default: {
        // float64, read as what it holds, never reinterpreted as float32.
        const auto* source = static_cast<const double*>(out.dataPointer()) + from;
        for (int k = 0; k < count; ++k) to[k] = static_cast<float>(source[k * ts]);
        break;
      }
    }
  }
}

// The id at `position` of int32 ids whose positions lie `stride` apart.
std::int32_t tokenAt(const MLMultiArray& out, std::int64_t position, std::int64_t stride) {
  // Reads the buffer as int32 at position × stride.
  return static_cast<const std::int32_t*>(out.dataPointer())[position * stride];
}

// Strips every leading "▁", so "▁▁x" becomes "x". A token made only of "▁" becomes empty, and
// greedyWords later removes such words.
std::string withoutWordStarts(std::string_view token) {
  while (token.starts_with(Config::wordStart)) token.remove_prefix(Config::wordStart.size());
  return std::string(token);
}

}  // namespace

// The tables are checked against a 400-value window and a 32,896-value filterbank before the mel
// front end is built from them. A mismatch throws processingFailed.
NemotronTranscribeLiteManager::NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models)
    : models_(std::move(models)) {
  if (models_.melWindow.size() != std::size_t{Config::winLength} || models_.melFilterbank.size() != kFilterbankValues) {
    throw ASRError::processingFailed(fmt::format("Unexpected mel table sizes: window {}, filterbank {}",
                                                 models_.melWindow.size(), models_.melFilterbank.size()));
  }
  mel_ = std::make_unique<AudioMelSpectrogram>(Config::sampleRate, Config::nMels, Config::nFFT, Config::hopLength,
                                               Config::winLength, AudioMelSpectrogram::defaultPreemph, 1, kLogFloor,
                                               AudioMelSpectrogram::LogFloorMode::additive, false,
                                               models_.melWindow, models_.melFilterbank);
}

NemotronTranscribeLiteManager::~NemotronTranscribeLiteManager() = default;

// Downloads and loads the models, then constructs the manager, so the table size check in the
// constructor can still throw after a successful download.
std::unique_ptr<NemotronTranscribeLiteManager> NemotronTranscribeLiteManager::load(
    platform::MLComputeUnits computeUnits, const ProgressHandler& progressHandler, std::stop_token stop) {
  return std::make_unique<NemotronTranscribeLiteManager>(
      NemotronTranscribeLiteModels::downloadAndLoad(computeUnits, progressHandler, std::move(stop)));
}

// Runs each model once on zero inputs at the full 600-frame length, while holding the lock, and
// discards the outputs.
void NemotronTranscribeLiteManager::warmup() {
  std::scoped_lock lock(mutex_);
  const auto fullWindow = int32Array(Config::windowEncoderFrames);
  predict(*models_.encoder,
          {{"mel", floatInput({1, Config::nMels, Config::windowMelFrames})}, {"enc_len", fullWindow}});
  predict(*models_.ctcHead,
          {{"states", floatInput({1, Config::encoderChannels, Config::windowEncoderFrames})}, {"enc_len", fullWindow}});
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(const std::filesystem::path& audioURL,
                                                                       std::stop_token stop) {
  // Reads and converts the file without the lock; only the span overload takes it.
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(samples, std::move(stop));
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(std::span<const float> audio,
                                                                       std::stop_token stop) {
  // The lock is held across both the encoder and the CTC head, so the whole transcription holds
  // the recogniser.
  std::scoped_lock lock(mutex_);
  NemotronTranscribeLiteResult result;
  const auto t0 = Clock::now();
  const EncodedStates encoded = encodeLocked(audio, stop);
  result.timings.encoderSeconds = secondsSince(t0);

  const auto t1 = Clock::now();
  const std::vector<std::int32_t> ids = runCtcHeadLocked(encoded.states, encoded.frames, stop);
  // Speakers are left unset here and filled in only by transcribeWithSpeakers.
  for (auto& [start, text] : greedyWords(ids, models_.vocabulary)) {
    result.words.push_back({std::move(text), start, std::nullopt});
  }
  result.timings.ctcSeconds = secondsSince(t1);

  result.durationSeconds = static_cast<double>(audio.size()) / Config::sampleRate;
  // The total is measured from t0, so it covers both stages plus word grouping.
  result.timings.totalSeconds = secondsSince(t0);
  return result;
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, platform::MLComputeUnits diarizerComputeUnits, std::stop_token stop) {
  // Uses the member diarize by default; the other overload accepts any callable of the same form.
  return transcribeWithSpeakers(audio, diarizerComputeUnits, &NemotronTranscribeLiteManager::diarize, std::move(stop));
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, platform::MLComputeUnits diarizerComputeUnits, const Diarize& diarize,
    std::stop_token stop) {
  const auto t0 = Clock::now();
  NemotronTranscribeLiteResult base;
  DiarizerOutput diarized;
  {
    // The group links the caller's token to the diarizer's, and leaving this scope by an error
    // stops the diarizer and waits for its thread before the error goes on.
    platform::TaskGroup group(stop);
    // The diarizer runs on the group's thread while transcription runs here. `diarized` is written
    // through the reference capture and read only after group.next() returns.
    group.add([&](std::stop_token diarizerStop) { diarized = diarize(audio, diarizerComputeUnits, diarizerStop); });
    try {
      base = transcribe(audio, stop);
    } catch (...) {
      group.cancelAll();
      throw;
    }
    // Waits without holding the recogniser, so other calls may run meanwhile.
    group.next();
  }

  // This is the same encoder frame count that encodeLocked computes, ceil(floor(samples / 160) /
  // 8). For example, 16000 samples give 100 mel frames and 13 encoder frames.
  const std::int64_t encoderFrames =
      (static_cast<std::int64_t>(audio.size()) / Config::hopLength + Config::stack - 1) / Config::stack;
  const std::vector<int> labels = NemotronTranscribeLiteSpeakers::speakers(
      base.words, diarized.probabilities, diarized.frames, encoderFrames, kDiarizerSpeakers);
  // The loop indexes labels by word, so it relies on speakers() returning exactly one label per
  // word.
  for (std::size_t i = 0; i < base.words.size(); ++i) base.words[i].speaker = labels[i];
  // The diarizer's time is measured inside diarize and overlaps the encoder and CTC time, so the
  // stage times can add up to more than the total.
  base.timings.diarizerSeconds = diarized.seconds;
  base.timings.totalSeconds = secondsSince(t0);
  return base;
}

NemotronTranscribeLiteManager::DiarizerOutput NemotronTranscribeLiteManager::diarize(
    std::span<const float> audio, platform::MLComputeUnits computeUnits, std::stop_token stop) {
  const auto t0 = Clock::now();
  // The diarizer and its models are built on every call, and that work falls inside the measured
  // seconds.
  const Nemotron3Config config = Nemotron3Config::offline();
  Nemotron3Diarizer diarizer(config,
                             Nemotron3Models::loadFromHuggingFace(config, std::nullopt, computeUnits, {}, stop));
  auto [probabilities, frameCount] = diarizer.processComplete(audio, std::nullopt, stop);
  return {std::move(probabilities), frameCount, secondsSince(t0)};
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encode(std::span<const float> audio,
                                                                                   std::stop_token stop) {
  std::scoped_lock lock(mutex_);
  return encodeLocked(audio, stop);
}

std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHead(std::span<const float> states, int frames,
                                                                    std::stop_token stop) {
  std::scoped_lock lock(mutex_);
  return runCtcHeadLocked(states, frames, stop);
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encodeLocked(
    std::span<const float> audio, const std::stop_token& stop) {
  // Audio shorter than 320 samples is rejected before any model runs.
  if (audio.size() < std::size_t{kMinimumSamples}) throw ASRError::invalidAudioData();
  // The mel frame count is floor(samples / 160); for example, 16000 samples give 100 frames.
  const int melFrames = static_cast<int>(audio.size() / Config::hopLength);
  // One extra centred frame is computed. It is excluded from the band statistics (valid =
  // melFrames) and zeroed, so with 100 frames the buffer holds 101 but only 100 are used.
  const auto spectrogram = mel_->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                       melFrames + 1);
  const std::size_t featureRow = index(melFrames + 1);
  // The buffer starts uninitialised, which is acceptable because normalizePerFeature writes every
  // value, including the zeroed tail.
  const auto features = std::make_unique_for_overwrite<float[]>(featureRow * index(Config::nMels));
  normalizePerFeature(spectrogram.mel, melFrames + 1, melFrames, Config::nMels,
                      {features.get(), featureRow * index(Config::nMels)});

  EncodedStates encoded;
  // The encoder frame count is ceil(melFrames / 8); for example, 100 mel frames give 13 encoder
  // frames.
  encoded.frames = ceilDiv(melFrames, Config::stack);
  encoded.states.assign(std::size_t{Config::encoderChannels} * index(encoded.frames), 0.0f);

  const auto input = floatInput({1, Config::nMels, Config::windowMelFrames});
  const std::int64_t rowStride = input->strides()[1];
  std::vector<std::uint16_t> halves;
  // Cores are 4000 mel frames with up to 400 frames of context on each side, so a window is at
  // most 4800 frames and always fits the input. For 9000 frames, the cores are [0,4000),
  // [4000,8000) and [8000,9000), with contexts [0,4400), [3600,8400) and [7600,9000).
  for (const Window& window : planWindows(melFrames, Config::coreMelFrames, Config::contextMelFrames)) {
    // Cancellation is checked once per window, between model calls.
    CancellationError::throwIfRequested(stop);
    clear(*input);
    const int length = window.contextEnd - window.contextStart;
    for (int m = 0; m < Config::nMels; ++m) {
      const float* row = features.get() + index(m) * featureRow + index(window.contextStart);
      // Each band is copied into its row using the input's own row stride, and the rest of the
      // 4800 frames stays zero.
      std::copy_n(row, length, floats(*input) + m * rowStride);
    }
    const auto outputs =
        predict(*models_.encoder, {{"mel", input}, {"enc_len", int32Array(ceilDiv(length, Config::stack))}}, stop);
    const auto out = outputArray(*outputs, "states", "Encoder returned no states");
    const auto axes = requireStatesShape(*out);

    // Core and context starts are multiples of 8, so these divisions are exact. In the second
    // window above, skip = (4000 − 3600) / 8 = 50, first = 500 and count = 1000 − 500 = 500. In
    // the last window, count = 1125 − 1000 = 125.
    const int skip = (window.start - window.contextStart) / Config::stack;
    const int first = ceilDiv(window.start, Config::stack);
    const int count = ceilDiv(window.end, Config::stack) - first;
    copyStates(*out, axes, skip, count, encoded.states, encoded.frames, first, halves);
  }
  return encoded;
}

std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHeadLocked(std::span<const float> states, int frames,
                                                                          const std::stop_token& stop) {
  assert(states.size() == std::size_t{Config::encoderChannels} * index(frames));
  // The ids are pre-filled with blank, two positions per encoder frame, so any position no window
  // writes decodes to nothing.
  std::vector<std::int32_t> ids(2 * index(frames), Config::blankId);
  const auto input = floatInput({1, Config::encoderChannels, Config::windowEncoderFrames});
  const std::int64_t rowStride = input->strides()[1];
  // Cores are 500 encoder frames with up to 50 frames of context on each side, so a window is at
  // most 600 frames and fits the head input.
  for (const Window& window : planWindows(frames, Config::coreEncoderFrames, Config::contextEncoderFrames)) {
    CancellationError::throwIfRequested(stop);
    clear(*input);
    const int length = window.contextEnd - window.contextStart;
    for (int c = 0; c < Config::encoderChannels; ++c) {
      const float* row = states.data() + index(std::int64_t{c} * frames + window.contextStart);
      std::copy_n(row, length, floats(*input) + c * rowStride);
    }
    const auto outputs = predict(*models_.ctcHead, {{"states", input}, {"enc_len", int32Array(length)}}, stop);
    const auto out = outputArray(*outputs, "token_ids", "CTC head returned no token_ids");
    const std::int64_t stride = requireTokenPositions(*out);

    // The core begins 2 × diff positions into the head output. For the window with start 500 and
    // context from 450, global position 1000 reads head position 100.
    const int diff = window.start - window.contextStart;
    for (int i = 2 * window.start; i < 2 * window.end; ++i) {
      // The vocabulary and the blank after it.
      ids[index(i)] = checkedTokenId(tokenAt(*out, 2 * diff + i - 2 * window.start, stride), Config::blankId + 1, "token_ids",
                                     kFail);
    }
  }
  return ids;
}

std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::planWindows(int frames, int core,
                                                                                               int context) {
  std::vector<Window> windows;
  // Cores step from 0 by `core`, and context is clipped to [0, frames]. A frame count of 0 or less
  // yields no windows.
  for (int start = 0; start < frames; start += core) {
    const int end = std::min(frames, start + core);
    windows.push_back({start, end, std::max(0, start - context), std::min(frames, end + context)});
  }
  return windows;
}

std::vector<float> NemotronTranscribeLiteManager::normalizePerFeature(std::span<const float> frameMajor, int frames,
                                                                      int valid, int nMels) {
  std::vector<float> out(index(frames) * index(nMels));
  normalizePerFeature(frameMajor, frames, valid, nMels, out);
  return out;
}

void NemotronTranscribeLiteManager::normalizePerFeature(std::span<const float> frameMajor, int frames, int valid,
                                                        int nMels, std::span<float> out) {
  // The case valid == 1 is excluded because the deviation is divided by valid − 1.
  assert(valid != 1 && valid <= frames && frameMajor.size() >= index(frames) * index(nMels));
  assert(out.size() == index(frames) * index(nMels));
  // With no valid frames, the output is all zeros.
  if (valid <= 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const std::size_t bands = index(nMels);
  // Frame-major passes keep the reads sequential; only the last pass writes across bands.
  std::vector<double> mean(bands, 0.0);
  for (std::size_t t = 0; t < index(valid); ++t) {
    const float* frame = frameMajor.data() + t * bands;
    for (std::size_t m = 0; m < bands; ++m) mean[m] += frame[m];
  }
  for (double& value : mean) value /= valid;
  std::vector<double> deviation(bands, 0.0);
  for (std::size_t t = 0; t < index(valid); ++t) {
    const float* frame = frameMajor.data() + t * bands;
    for (std::size_t m = 0; m < bands; ++m) {
      const double d = frame[m] - mean[m];
      deviation[m] += d * d;
    }
  }
  std::vector<double> std(bands);
  // Uses the sample standard deviation plus epsilon. For band values 1 and 3, the mean is 2, the
  // squared deviations sum to 2, and std = √(2 / 1) + 1e-5 ≈ 1.41422.
  for (std::size_t m = 0; m < bands; ++m) std[m] = std::sqrt(deviation[m] / (valid - 1)) + kStdEpsilon;
  // Transposed in tiles of frames, so that each band's row is written in runs, not one value per
  // cache line.
  constexpr std::size_t kTile = 64;
  for (std::size_t t0 = 0; t0 < index(valid); t0 += kTile) {
    const std::size_t t1 = std::min(index(valid), t0 + kTile);
    for (std::size_t m = 0; m < bands; ++m) {
      float* row = out.data() + m * index(frames);
      for (std::size_t t = t0; t < t1; ++t) {
        row[t] = static_cast<float>((frameMajor[t * bands + m] - mean[m]) / std[m]);
      }
    }
  }
  // In every band row, the frames from `valid` up to `frames` are set to zero.
  for (std::size_t m = 0; m < bands; ++m) {
    float* row = out.data() + m * index(frames);
    std::fill(row + valid, row + frames, 0.0f);
  }
}

// Greedy CTC collapse: repeats of an id, blanks and out-of-range ids are dropped, and tokens
// beginning with '<' are left out. A "▁" token starts a new word timed at position × 0.04 s, and
// other tokens append to the current word. The first kept token starts a word even without "▁".
// For example, ids [5, 5, blank, 5] keep position 0 and position 3.
std::vector<NemotronTranscribeLiteManager::GreedyWord> NemotronTranscribeLiteManager::greedyWords(
    std::span<const std::int32_t> tokenIds, const std::vector<std::string>& vocabulary) {
  std::vector<GreedyWord> words;
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < tokenIds.size(); ++i) {
    const std::int32_t id = tokenIds[i];
    const bool skipped = id == previous || id == Config::blankId || id < 0 || index(id) >= vocabulary.size();
    // `previous` is updated before the skip check, so a blank between two equal ids lets the
    // second one count.
    previous = id;
    if (skipped) continue;
    const std::string& token = vocabulary[index(id)];
    // Tokens that begin with '<' are dropped but still count as the previous id.
    if (token.starts_with('<')) continue;
    if (token.starts_with(Config::wordStart) || words.empty()) {
      words.push_back({static_cast<double>(i) * Config::ctcFrameSeconds, withoutWordStarts(token)});
    } else {
      words.back().text += token;
    }
  }
  // Removes words that became empty once their "▁" prefixes were stripped.
  std::erase_if(words, [](const GreedyWord& word) { return word.text.empty(); });
  return words;
}

}  // namespace tesselaudio
