/*
 * Runs Canary speech recognition through four models. The preprocessor turns up to 15 s of 16 kHz
 * audio into features, and the encoder turns those into frames. The decoder and projection then
 * pick one token at a time after the task prompt. Longer audio is split in one of two ways: into
 * overlapping windows whose token streams are merged at the seams, or at voice-activity segments
 * packed into windows of at most 15 s. Every transcription takes mutex_ before any model runs, so
 * one manager decodes one audio at a time; models_, prompt_ and decoderLength_ are fixed at
 * construction.
 */
#include "speech/ASR/Canary/CanaryManager.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/Whitespace.h"
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Shared/TokenStreamMerge.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/VAD/VadManager.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

constexpr std::int64_t kHidden = CanaryConfig::encoderHidden;
constexpr std::int64_t kFrames = CanaryConfig::encoderFrames;
constexpr std::int64_t kWindow = CanaryConfig::maxSamples;
// Windows start 192,000 samples (12 s) apart: 240,000 minus the 48,000-sample overlap.
constexpr std::int64_t kHop = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
// These are passed to mergeTokenStreams as windowTokens and minMatch at every seam.
constexpr int kSeamTokens = 32;
constexpr int kSeamMinMatch = 4;

const AppLogger& logger() {
  static const AppLogger instance("CanaryManager");
  return instance;
}

const platform::text::RegularExpression& specialTokenPattern() {
  // Matches any `<|…|>` marker with no bar inside; detokenize deletes every match from the decoded
  // text.
  static const platform::text::RegularExpression pattern(R"(<\|[^|]*\|>)");
  return pattern;
}

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape) {
  return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

float* floats(const MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

// A one-element int32 array, used for the length inputs of the preprocessor and the encoder.
std::shared_ptr<MLMultiArray> int32Scalar(std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

// Calls `body` with a reader of the array's elements as floats by their offset in elements (half
// floats widened exactly, floats as stored, other types converted), chosen once per array rather
// than per element.
template <class Body>
decltype(auto) withFloatReader(const MLMultiArray& array, Body&& body) {
  const void* data = array.dataPointer();
  // Each branch calls body with a reader of a different type, so body must return the same type
  // for every element type.
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16:
      return body([values = static_cast<const std::uint16_t*>(data)](std::int64_t offset) {
        return platform::floatFromFloat16(values[offset]);
      });
    case MLMultiArrayDataType::float64:
      return body([values = static_cast<const double*>(data)](std::int64_t offset) {
        return static_cast<float>(values[offset]);
      });
    case MLMultiArrayDataType::int32:
      return body([values = static_cast<const std::int32_t*>(data)](std::int64_t offset) {
        return static_cast<float>(values[offset]);
      });
    case MLMultiArrayDataType::float32:
      break;
  }
  // float32, and any type the switch does not list, is read as raw floats.
  return body([values = static_cast<const float*>(data)](std::int64_t offset) { return values[offset]; });
}

// The highest-ranking logit's token, over the row in order; one of the `ids` the vocabulary spans.
std::int32_t argmax(const MLMultiArray& logits, std::int64_t ids) {
  constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;
  // Contiguous arrays are read by linear index; the others go through elementOffset for each
  // element.
  const bool dense = logits.isContiguous();
  const std::int64_t bestIndex = withFloatReader(logits, [&](auto read) {
    float best = std::numeric_limits<float>::quiet_NaN();
    std::int64_t index = -1;
    for (std::int64_t i = 0; i < logits.count(); ++i) {
      const float value = read(dense ? i : logits.elementOffset(i));
      if (ranksAbove(value, best)) {
        best = value;
        index = i;
      }
    }
    return index;
  });
  // The index stays -1 when no element ever ranks above the starting NaN, for example when the
  // array is empty; this is reported as an error.
  if (bestIndex < 0) failNoNumber(static_cast<std::size_t>(logits.count()), "logits", kFail);
  return checkedTokenId(bestIndex, ids, "logits", kFail);
}

// The first element as an integer, held within the 32-bit range (NaN reads 0).
std::int32_t firstInteger(const MLMultiArray& array) {
  const double value = withFloatReader(array, [&](auto read) { return read(array.elementOffset(0)); });
  if (std::isnan(value)) return 0;
  // The clamp comes before the cast because converting an out-of-range double to int32 is
  // undefined. A value such as 3e10 reads as 2147483647, and 187.9 truncates to 187.
  return static_cast<std::int32_t>(std::clamp<double>(value, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

std::shared_ptr<MLMultiArray> optionalOutput(const platform::MLFeatureProvider& outputs, const std::string& name) {
  return optionalOutputArray(outputs, name);
}

std::shared_ptr<MLMultiArray> requiredOutput(const platform::MLFeatureProvider& outputs, const std::string& model,
                                             const std::string& name) {
  auto array = optionalOutput(outputs, name);
  // The message names the model and the output, as in "Canary encoder produced no `encoder`".
  if (!array) throw ASRError::processingFailed("Canary " + model + " produced no `" + name + "`");
  return array;
}

// Refuses an output that has fewer than three dimensions or is smaller than [1, rows, columns],
// so that reading it through its strides stays inside it.
// Batch entry 0 of [1, rows, columns] at least, whatever axes of 1 the network adds or leaves out;
// returns the axes it is read through.
OutputAxes requireAtLeast(const MLMultiArray& array, const std::string& name, std::int64_t rows, std::int64_t columns) {
  return checkOutputShape(array, name,
                          {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64,
                           MLMultiArrayDataType::int32},
                          OutputRead::strided, {1, rows, columns}, outputFailure<&ASRError::processingFailed>);
}

std::vector<CanaryManager::SampleRange> rangesOf(std::span<const VadSegment> segments, std::int64_t sampleCount) {
  std::vector<CanaryManager::SampleRange> ranges;
  for (const VadSegment& segment : segments) {
    // Non-finite times are skipped. The start is clamped into [0, sampleCount], an end past the
    // audio is cut to sampleCount, and ranges left empty or inverted are dropped.
    if (!std::isfinite(segment.startTime) || !std::isfinite(segment.endTime)) continue;
    const std::int64_t start =
        std::clamp<std::int64_t>(segment.startSample(CanaryConfig::sampleRate), 0, sampleCount);
    const std::int64_t end = std::min(segment.endSample(CanaryConfig::sampleRate), sampleCount);
    if (start < end) ranges.push_back({start, end});
  }
  return ranges;
}

}  // namespace

struct CanaryManager::Features {
  std::shared_ptr<MLMultiArray> processed;
  // The valid length from `processed_length`, which is passed on to the encoder as
  // features_length.
  std::int32_t processedLength = 0;
};

struct CanaryManager::Encoded {
  std::shared_ptr<MLMultiArray> encoder;
  // Stays 188 when the encoder gives no usable `encoder_length`.
  std::int64_t encoderLength = kFrames;
};

struct CanaryManager::DecoderContext {
  std::shared_ptr<MLMultiArray> embeddings;   // [1, 188, 1024]
  std::shared_ptr<MLMultiArray> encoderMask;  // [1, 188]
};

CanaryManager::CanaryManager(std::shared_ptr<const CanaryModels> models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)), decoderLength_(declaredDecoderLength(*models_)) {}

CanaryManager::CanaryManager(std::shared_ptr<const CanaryModels> models)
    : CanaryManager(std::move(models), std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(),
                                                                 CanaryConfig::promptEnTranscribePnc.end())) {}

CanaryManager::CanaryManager(std::shared_ptr<const CanaryModels> models, CanaryLanguage source,
                             CanaryLanguage target, bool pnc)
    : CanaryManager(std::move(models), CanaryConfig::makePrompt(source, target, pnc)) {}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, const ProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  return std::make_unique<CanaryManager>(
      std::make_shared<const CanaryModels>(CanaryModels::downloadAndLoad(precision, progressHandler, std::move(stop))));
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, CanaryLanguage source,
                                                   CanaryLanguage target, bool pnc,
                                                   const ProgressHandler& progressHandler, std::stop_token stop) {
  auto models =
      std::make_shared<const CanaryModels>(CanaryModels::downloadAndLoad(precision, progressHandler, std::move(stop)));
  return std::make_unique<CanaryManager>(std::move(models), source, target, pnc);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(std::span<const float>(samples));
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
  const std::scoped_lock lock(mutex_);
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  // Up to 240,000 samples fit in one window and need no merging. The empty stop_token means this
  // path cannot be cancelled.
  if (count <= kWindow) return detokenize(transcribeWindow(audio, {}));
  // The warning only logs; chunking still goes ahead.
  if (isTranslation()) {
    logger().warning(fmt::format("Translating {} samples (> 15 s) via overlap chunking; seam merges are "
                                 "unreliable for translation output. Use transcribe(audio:vad:) to split at pauses.",
                                 count));
  }
  return detokenize(transcribeOverlapping(audio, {}));
}

std::string CanaryManager::transcribe(std::span<const float> audio, std::span<const VadSegment> speechSegments) {
  return transcribeSegments(audio, speechSegments, {});
}

std::string CanaryManager::transcribe(std::span<const float> audio, VadManager& vad,
                                      const VadSegmentationConfig& segmentation, std::stop_token stop) {
  // vad.process takes no stop token, so cancellation is checked before it and then once per
  // window.
  platform::CancellationError::throwIfRequested(stop);
  const auto results = vad.process(audio);
  const auto segments = vad.segmentSpeech(results, static_cast<std::int64_t>(audio.size()), segmentation);
  return transcribeSegments(audio, segments, stop);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                                      const VadSegmentationConfig& segmentation, std::stop_token stop) {
  platform::CancellationError::throwIfRequested(stop);
  // Cancellation is checked before the file is decoded and resampled.
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(std::span<const float>(samples), vad, segmentation, std::move(stop));
}

std::vector<std::int32_t> CanaryManager::mergeTokenStreams(std::span<const std::int32_t> prefix,
                                                           std::span<const std::int32_t> suffix, int windowTokens,
                                                           int minMatch) {
  return tesselaudio::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

std::vector<CanaryManager::SampleRange> CanaryManager::packSegments(std::span<const SampleRange> ranges,
                                                                    std::int64_t maxSamples) {
  // Ranges are sorted by start, with stable order for equal starts. One window then grows while
  // the span from its start to a range's end stays within maxSamples, and gaps between ranges fall
  // inside the window. For example, with maxSamples 100, the ranges [0,40], [50,90] and [95,150]
  // give [0,90] and [95,150]. A single range longer than maxSamples stays one window.
  std::vector<SampleRange> sorted(ranges.begin(), ranges.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SampleRange& a, const SampleRange& b) { return a.start < b.start; });

  std::vector<SampleRange> windows;
  std::optional<SampleRange> current;
  // Starts at the lowest value so the first ranges are not trimmed. Afterwards it cuts every range
  // back to the end of the last emitted window, so windows never overlap.
  std::int64_t emittedEnd = std::numeric_limits<std::int64_t>::min();
  for (SampleRange range : sorted) {
    range.start = std::max(range.start, emittedEnd);
    if (range.start >= range.end) continue;
    if (!current) {
      current = range;
    } else if (range.end <= current->end) {
      continue;  // inside the window already
    } else if (detail::saturatingSub(range.end, current->start) > maxSamples) {
      windows.push_back(*current);
      emittedEnd = current->end;
      // A range that overlaps the closed window starts where that window ended. For example,
      // closing [0,90] before [80,200] opens [90,200].
      current = SampleRange{std::max(range.start, emittedEnd), range.end};
    } else {
      current->end = range.end;
    }
  }
  if (current) windows.push_back(*current);
  return windows;
}

std::string CanaryManager::transcribeSegments(std::span<const float> audio,
                                              std::span<const VadSegment> speechSegments,
                                              const std::stop_token& stop) {
  const std::scoped_lock lock(mutex_);
  // Voice-activity segments become sample ranges within the audio, which are then packed into
  // windows.
  const auto windows = packSegments(rangesOf(speechSegments, static_cast<std::int64_t>(audio.size())), kWindow);
  std::vector<std::string> texts;
  for (const SampleRange& window : windows) {
    platform::CancellationError::throwIfRequested(stop);
    const auto samples = audio.subspan(size(window.start), size(window.end - window.start));
    // Only a window built from one range longer than 15 s goes through overlap chunking.
    const auto tokens =
        samples.size() <= size(kWindow) ? transcribeWindow(samples, stop) : transcribeOverlapping(samples, stop);
    std::string text = platform::text::trimWhitespaceAndNewlines(detokenize(tokens));
    // Windows that decode to blank text are dropped, so joining them adds no double spaces.
    if (!text.empty()) texts.push_back(std::move(text));
  }
  // The windows' texts are joined with single spaces; no windows give an empty string.
  return fmt::format("{}", fmt::join(texts, " "));
}

std::vector<std::int32_t> CanaryManager::transcribeOverlapping(std::span<const float> audio,
                                                               const std::stop_token& stop) {
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  // Audio of up to 240,000 samples is transcribed as one window with no merging.
  if (count <= kWindow) return transcribeWindow(audio, stop);
  std::vector<std::int32_t> tokens;
  // Windows start at 0, 192000, 384000, and so on, and the last one ends at count. For example,
  // 400,000 samples give [0,240000] and [192000,400000]; the loop stops because 192000 + 240000 ≥
  // 400000.
  for (std::int64_t offset = 0;; offset += kHop) {
    platform::CancellationError::throwIfRequested(stop);
    const std::int64_t end = std::min(offset + kWindow, count);
    const auto window = transcribeWindow(audio.subspan(size(offset), size(end - offset)), stop);
    // The first window merges into an empty stream; each later window is merged onto all that came
    // before it.
    tokens = tesselaudio::mergeTokenStreams(tokens, window, kSeamTokens, kSeamMinMatch);
    if (offset + kWindow >= count) return tokens;
  }
}

std::vector<std::int32_t> CanaryManager::transcribeWindow(std::span<const float> audio, const std::stop_token& stop) {
  platform::MLPredictionOptions options;
  // Each model prediction gets the stop token through these options.
  options.stopToken = stop;
  const Features features = runPreprocessor(audio, options);
  const Encoded encoded = runEncoder(features.processed, features.processedLength, options);
  const DecoderContext context = makeDecoderContext(*encoded.encoder, encoded.encoderLength);
  return greedyDecode(context.embeddings, context.encoderMask, options);
}

CanaryManager::Features CanaryManager::runPreprocessor(std::span<const float> audio,
                                                       const platform::MLPredictionOptions& options) {
  // Only the first count samples are written into the 240,000-sample input, and audio_length gives
  // the model that count.
  std::size_t count = audio.size();
  if (count > size(kWindow)) {
    logger().warning(fmt::format("Audio {} samples > 15 s window; truncating to {}", count, kWindow));
    count = size(kWindow);
  }
  const auto signal = floatArray({1, kWindow});
  std::copy_n(audio.begin(), count, floats(*signal));
  const auto outputs = models_->preprocessor->prediction(platform::MLDictionaryFeatureProvider(
      Arrays{{"audio_signal", signal}, {"audio_length", int32Scalar(static_cast<std::int32_t>(count))}}), options);
  auto processed = optionalOutput(*outputs, "processed");
  const auto processedLength = optionalOutput(*outputs, "processed_length");
  if (!processed || !processedLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
  // firstInteger reads element 0, so an empty length array is refused here first.
  if (processedLength->count() < 1) {
    throw ASRError::processingFailed("Canary preprocessor produced an empty `processed_length`");
  }
  return {std::move(processed), firstInteger(*processedLength)};
}

CanaryManager::Encoded CanaryManager::runEncoder(const std::shared_ptr<MLMultiArray>& mel, std::int32_t melLength,
                                                 const platform::MLPredictionOptions& options) {
  const auto outputs = models_->encoder->prediction(
      platform::MLDictionaryFeatureProvider(Arrays{{"features", mel}, {"features_length", int32Scalar(melLength)}}),
      options);
  Encoded encoded;
  encoded.encoder = requiredOutput(*outputs, "encoder", "encoder");
  const auto length = optionalOutput(*outputs, "encoder_length");
  // An absent or empty `encoder_length` keeps the default of 188 frames.
  if (length && length->count() > 0) encoded.encoderLength = firstInteger(*length);
  return encoded;
}

CanaryManager::DecoderContext CanaryManager::makeDecoderContext(const MLMultiArray& encoder,
                                                                std::int64_t encoderLength) {
  // Asks for at least [1, 1024, 188]: hidden units along the second axis and frames along the
  // third.
  const auto axes = requireAtLeast(encoder, "encoder", kHidden, kFrames);
  DecoderContext context{floatArray({1, kFrames, kHidden}), floatArray({1, kFrames})};
  // Hidden-major frames in, frame-major out; frames past 188 are not used.
  const std::int64_t hiddenStride = axes.strides[1];
  const std::int64_t frameStride = axes.strides[2];
  float* embeddings = floats(*context.embeddings);
  // In bands of 16 hidden units: each frame's 16 values fill one cache line of the output at once.
  constexpr std::int64_t kBand = 16;
  withFloatReader(encoder, [&](auto read) {
    for (std::int64_t band = 0; band < kHidden; band += kBand) {
      for (std::int64_t t = 0; t < kFrames; ++t) {
        float* into = embeddings + t * kHidden + band;
        // Reads hidden unit band + h of frame t through the input's strides and writes it to row
        // t, column band + h, of the frame-major output.
        for (std::int64_t h = 0; h < kBand; ++h) into[h] = read((band + h) * hiddenStride + t * frameStride);
      }
    }
  });
  // The mask covers at least one frame and at most 188. An encoder length of 0 marks frame 0
  // valid, and 250 marks all 188 frames.
  const std::int64_t valid = std::clamp<std::int64_t>(encoderLength, 1, kFrames);
  float* mask = floats(*context.encoderMask);
  std::fill(mask, mask + valid, 1.0f);
  return context;
}

std::vector<std::int32_t> CanaryManager::greedyDecode(const std::shared_ptr<MLMultiArray>& embeddings,
                                                      const std::shared_ptr<MLMultiArray>& encoderMask,
                                                      const platform::MLPredictionOptions& options) {
  // The sequence length that decoderLength_ took from the decoder's input description.
  const std::int64_t length = decoderLength_;
  const std::int64_t promptLength = static_cast<std::int64_t>(prompt_.size());
  // A decoder with no room after the prompt could only give an empty transcript for any audio.
  if (promptLength >= length) {
    throw ASRError::processingFailed(fmt::format(
        "Model input \"input_ids\" holds {} positions; the prompt of {} tokens needs at least {}", length,
        promptLength, promptLength + 1));
  }

  const auto inputIds = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, length}, MLMultiArrayDataType::int32);
  const auto decoderMask = floatArray({1, length});
  const auto hidden = floatArray({1, kHidden});
  auto* ids = static_cast<std::int32_t*>(inputIds->dataPointer());
  float* mask = floats(*decoderMask);
  // The prompt fills the first positions, and the decoder mask marks only those as filled.
  std::copy(prompt_.begin(), prompt_.end(), ids);
  std::fill(mask, mask + promptLength, 1.0f);
  const platform::MLDictionaryFeatureProvider decoderInputs(Arrays{{"input_ids", inputIds},
                                                                   {"decoder_mask", decoderMask},
                                                                   {"encoder_embeddings", embeddings},
                                                                   {"encoder_mask", encoderMask}});
  const platform::MLDictionaryFeatureProvider projectionInputs(Arrays{{"hidden", hidden}});

  std::vector<std::int32_t> tokens;
  // Decodes one position per step, from just after the prompt to length − 1. At most length −
  // promptLength tokens come out, for example 128 − 10 = 118. The loop stops early at eosId, which
  // is not kept.
  for (std::int64_t position = promptLength; position < length; ++position) {
    const auto decoded = models_->decoder->prediction(decoderInputs, options);
    const auto states = requiredOutput(*decoded, "decoder", "decoder");
    // Asks the decoder output for at least [1, length, 1024]: one row of states per position.
    const auto axes = requireAtLeast(*states, "decoder", length, kHidden);
    // The state at the last filled position.
    const std::int64_t row = (position - 1) * axes.strides[1];
    const std::int64_t column = axes.strides[2];
    float* state = floats(*hidden);
    withFloatReader(*states, [&](auto read) {
      // Fills the buffer of `hidden`, which projectionInputs was built from.
      for (std::int64_t j = 0; j < kHidden; ++j) state[j] = read(row + j * column);
    });

    const auto projected = models_->projection->prediction(projectionInputs, options);
    const auto logits = requiredOutput(*projected, "projection", "logits");
    // Empty logits would read as token 0 at every position.
    // One row of scores, read by linear index.
    checkOutputRow(*logits, "logits",
                   {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64,
                    MLMultiArrayDataType::int32},
                   outputFailure<&ASRError::processingFailed>);
    const std::int32_t token =
        argmax(*logits, vocabularyIdCount(models_->tokenizer.vocabulary(), CanaryConfig::vocabSize));
    if (token == CanaryConfig::eosId) break;
    tokens.push_back(token);
    // Written into the buffers that decoderInputs was built from, so the next decoder run sees the
    // new token as filled.
    ids[position] = token;
    mask[position] = 1.0f;
  }
  return tokens;
}

std::string CanaryManager::detokenize(std::span<const std::int32_t> tokens) const {
  // Decodes every token, then deletes `<|…|>` markers and trims blanks at both ends.
  const std::string text = models_->tokenizer.decode({tokens.begin(), tokens.end()});
  return platform::text::trimBlanks(specialTokenPattern().replacingMatches(text, ""));
}

bool CanaryManager::isTranslation() const {
  const auto source = static_cast<std::size_t>(CanaryConfig::promptSourceLangIndex);
  const auto target = static_cast<std::size_t>(CanaryConfig::promptTargetLangIndex);
  // Compares the source and target token ids. The default prompt has 64 in both, so it is not a
  // translation, and a prompt too short to hold both ids never counts as one.
  return prompt_.size() > target && prompt_[source] != prompt_[target];
}

int CanaryManager::declaredDecoderLength(const CanaryModels& models) {
  const auto& inputs = models.decoder->modelDescription().inputDescriptionsByName;
  const auto ids = inputs.find("input_ids");
  // A missing `input_ids` description, or one without an array constraint, falls back to 128.
  if (ids == inputs.end() || !ids->second.multiArrayConstraint) return CanaryConfig::maxDecoderSteps;
  const auto& constraint = *ids->second.multiArrayConstraint;
  const auto& shape = constraint.shape;
  if (shape.empty() || shape.back() > std::numeric_limits<int>::max()) return CanaryConfig::maxDecoderSteps;
  // A fixed positive last dimension is used as it is, for example 256.
  if (shape.back() > 0) return static_cast<int>(shape.back());
  // An open length: nothing says how long a decoder sequence may grow, so it takes the longest the
  // recogniser decodes (the prompt and its steps), within what the network's range allows.
  const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
  if (constraint.shapeConstraint.type == platform::MLMultiArrayShapeConstraintType::range &&
      ranges.size() == shape.size()) {
    const auto& range = ranges.back();
    // The last index the range allows, where an empty range counts as one value. Location 1 with
    // length 256 gives 256, and the clamp then keeps 128. Location 200 with length 100 gives 299,
    // and the clamp raises the result to 200.
    const std::int64_t highest = range.location + std::max<std::int64_t>(range.length, 1) - 1;
    return static_cast<int>(std::clamp<std::int64_t>(CanaryConfig::maxDecoderSteps, range.location, highest));
  }
  // An open length without a matching range constraint falls back to 128.
  return CanaryConfig::maxDecoderSteps;
}

}  // namespace tesselaudio
