/*
 * Turns audio into a CTC log-probability matrix and searches it for each vocabulary term. Audio up
 * to maxModelSamples runs through two staged models: a mel-spectrogram model fed a zero-padded
 * input, then an encoder. The encoder's CTC head output is read through its strides, log-softmaxed
 * with temperature and blank bias, and trimmed to the frames the real samples cover. Longer audio
 * is cut into overlapping chunks run one after another, and their shared frames are averaged in
 * the probability domain. spotKeywordsFromLogProbs then runs CtcDPAlgorithm per term, with a
 * threshold relaxed for long token sequences.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/MLMultiArrayExtensions.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

std::string shapeText(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Where the frames of batch entry 0 lie, and how many there are.
struct FrameAxes {
  // Frames in the read, and scores per frame, the latter always blankId + 1.
  std::int64_t frames = 0;
  std::int64_t width = 0;
  // Element steps between successive frames and between successive scores of one frame.
  std::int64_t frameStride = 0;
  std::int64_t valueStride = 0;
};

// The frames of batch entry 0, [1, frames, vocabulary] or [1, vocabulary, 1, frames] with their axes
// of 1 dropped, read through the strides. A frame holds one score per token and the blank after
// them; where both layouts would fit (as many frames as scores), the one of the output's own rank
// is taken. An empty batch or no frame is refused rather than taken for silence.
FrameAxes frameAxes(const platform::MLMultiArray& output, std::string_view name, int blankId) {
  using Type = platform::MLMultiArrayDataType;
  constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;
  const std::initializer_list<Type> types = {Type::float16, Type::float32, Type::float64, Type::int32};
  // The blank is taken as the last score of a frame, so a frame holds blankId + 1 scores.
  const std::int64_t width = std::int64_t{blankId} + 1;
  const auto axes = output.shape().size() == 4
                        ? checkScoreRows(output, name, types, OutputRead::linear,
                                         {{1, kScoreRow, 1, kAnyExtent}, {1, kAnyExtent, kScoreRow}}, width, kFail)
                        : checkScoreRows(output, name, types, OutputRead::linear,
                                         {{1, kAnyExtent, kScoreRow}, {1, kScoreRow, 1, kAnyExtent}}, width, kFail);
  // Rank 4 puts frames on the last axis and scores on the second; rank 3 puts frames on the second
  // axis and scores on the last.
  const FrameAxes frames = axes.shape.size() == 4
                               ? FrameAxes{axes.shape[3], axes.shape[1], axes.strides[3], axes.strides[1]}
                               : FrameAxes{axes.shape[1], axes.shape[2], axes.strides[1], axes.strides[2]};
  // A read with no frames is reported through kFail rather than returned as an empty matrix.
  if (frames.frames < 1) {
    kFail(fmt::format("Model output \"{}\" is {}; the read needs a frame", name, shapeText(output.shape())));
  }
  return frames;
}

// Encoder output names: the raw logits, which are preferred, and the post-softmax probabilities.
constexpr const char* kRawOutput = "ctc_head_raw_output";
constexpr const char* kSoftmaxOutput = "ctc_head_output";
// ln 2, subtracted in averageRows to halve a sum of probabilities in the log domain.
constexpr float kLn2 = 0.6931472f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A one-element int32 array; callers keep the value within int32 range.
std::shared_ptr<platform::MLMultiArray> lengthArray(std::int64_t value) {
  auto array = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1}, platform::MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = static_cast<std::int32_t>(value);
  return array;
}

// The average in the probability domain; the shorter length wins.
std::vector<float> averageRows(const std::vector<float>& a, const std::vector<float>& b) {
  // Each entry is m + log(exp(a − m) + exp(b − m)) − ln 2, which equals log((exp a + exp b) / 2).
  // Two values of -1 give m = -1 and log 2 − ln 2 = 0, so -1.
  std::vector<float> averaged(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < averaged.size(); ++i) {
    const float m = std::max(a[i], b[i]);
    // When both are -infinity the subtraction would give NaN, so -infinity is kept.
    averaged[i] = m == -std::numeric_limits<float>::infinity()
                      ? m
                      : m + std::log(std::exp(a[i] - m) + std::exp(b[i] - m)) - kLn2;
  }
  return averaged;
}

// Reads the elements of any of the four element types as float32, from the raw buffer.
std::vector<float> widenedElements(const platform::MLMultiArray& array) {
  // The buffer spans 1 + Σ (extent − 1)·stride elements from first to last: shape [1, 3, 5] with
  // strides [15, 5, 1] spans 1 + 0 + 10 + 4 = 15.
  std::int64_t extent = 1;
  for (std::size_t i = 0; i < array.shape().size(); ++i) extent += (array.shape()[i] - 1) * array.strides()[i];
  // Clamped so an axis of extent 0 cannot ask for a negative size.
  std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(extent, 0)));
  const void* data = array.dataPointer();
  // Indices computed later from the strides address this flat vector directly.
  switch (array.dataType()) {
    case platform::MLMultiArrayDataType::float16:
      platform::convertFloat16ToFloat(static_cast<const std::uint16_t*>(data), values.data(), values.size());
      break;
    case platform::MLMultiArrayDataType::float32:
      std::copy_n(static_cast<const float*>(data), values.size(), values.begin());
      break;
    case platform::MLMultiArrayDataType::float64:
      std::transform(static_cast<const double*>(data), static_cast<const double*>(data) + values.size(),
                     values.begin(), [](double v) { return static_cast<float>(v); });
      break;
    case platform::MLMultiArrayDataType::int32:
      std::transform(static_cast<const std::int32_t*>(data), static_cast<const std::int32_t*>(data) + values.size(),
                     values.begin(), [](std::int32_t v) { return static_cast<float>(v); });
      break;
  }
  return values;
}

void subtractBlankBias(std::vector<float>& row, int blankId, float blankBias) {
  // Only the blank's log-probability drops, by blankBias; a zero bias or a blank outside the row
  // changes nothing.
  if (blankBias != 0 && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size()) {
    row[static_cast<std::size_t>(blankId)] -= blankBias;
  }
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId) : models(std::move(models)), blankId(blankId) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore, std::stop_token stop) const {
  // Empty audio leaves the matrix empty, which spotKeywordsFromLogProbs turns into an empty result
  // without running the models.
  CtcLogProbResult computed;
  if (!audioSamples.empty()) {
    // Audio beyond one model input's capacity goes through the chunked path.
    computed = std::ssize(audioSamples) > maxModelSamples ? computeLogProbsChunked(audioSamples, stop)
                                                          : computeWithStagedModels(audioSamples, stop);
  }
  return spotKeywordsFromLogProbs(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (logProbs.empty()) return {};
  SpotKeywordsResult result{{}, logProbs, frameDuration, static_cast<int>(logProbs.size())};
  for (const CustomVocabularyTerm& term : customVocabulary.terms) {
    // Length counts graphemes, so a term built from combining characters is judged by its visible
    // characters.
    const auto length = static_cast<std::int64_t>(platform::text::graphemeCount(term.text));
    if (length < customVocabulary.minTermLength) {
      if (debugMode) {
        logger.debug(fmt::format("  Skipping '{}': too short ({} < {} chars)", term.text, length,
                                 customVocabulary.minTermLength));
      }
      continue;
    }
    // CTC ids are preferred, and the other ids are used only when the CTC ids are absent; present
    // but empty CTC ids skip the term.
    const std::optional<std::vector<std::int64_t>>& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) continue;

    // Without a caller minimum, the default threshold applies unrelaxed. With one, each token
    // beyond the baseline count lowers the threshold by the per-token relaxation, while shorter
    // keywords keep the minimum as given.
    float threshold = ContextBiasingConstants::defaultMinSpotterScore;
    if (minScore) {
      const auto extra = std::max<std::int64_t>(
          0, static_cast<std::int64_t>(tokens->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
      threshold = *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
    }
    for (const CtcDPAlgorithm::Detection& found :
         CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId)) {
      // Frame indices become seconds by multiplying by the frame duration; each detection also
      // records the matrix's frame count.
      result.detections.push_back({term, found.score, result.totalFrames, found.startFrame, found.endFrame,
                                   found.startFrame * frameDuration, found.endFrame * frameDuration});
    }
  }
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples,
                                                                               std::stop_token stop) const {
  // The stop token is checked before each model and is also handed to the predictions through the
  // options.
  platform::CancellationError::throwIfRequested(stop);
  // sampleCount is the number of real samples copied; the array itself is padded to
  // maxModelSamples.
  auto [audio, sampleCount] = prepareAudioArray(audioSamples);
  platform::MLPredictionOptions options;  // no output backings: the models make their own arrays
  options.stopToken = stop;
  std::unique_ptr<platform::MLFeatureProvider> melOutput =
      models.melSpectrogram->prediction(*makeAudioFeatureProvider(std::move(audio), sampleCount), options);
  std::shared_ptr<platform::MLMultiArray> melFeatures = optionalOutputArray(*melOutput, "melspectrogram_features");
  if (!melFeatures) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  // The mel length comes from the mel_length output when present, else from the features' last
  // axis.
  std::optional<std::int64_t> melLength;
  if (std::shared_ptr<platform::MLMultiArray> lengths = optionalOutputArray(*melOutput, "mel_length")) {
    checkOutputFirstElement(*lengths, "mel_length", outputFailure<&ASRError::processingFailed>);
    melLength = (*lengths)[0].int64Value();
  } else if (!melFeatures->shape().empty()) {
    melLength = melFeatures->shape().back();
  }
  // For rank-4 features axis 2 overrides either source.
  if (melFeatures->shape().size() == 4) melLength = melFeatures->shape()[2];
  if (debugMode) {
    logger.debug(fmt::format("Mel features shape: {}, mel_length: {}", shapeText(melFeatures->shape()),
                             melLength ? std::to_string(*melLength) : std::string("nil")));
  }

  platform::CancellationError::throwIfRequested(stop);
  std::unique_ptr<platform::MLFeatureProvider> encoderOutput =
      models.encoder->prediction(*makeEncoderInput(melFeatures, melLength), options);
  std::shared_ptr<platform::MLMultiArray> raw = optionalOutputArray(*encoderOutput, kRawOutput);
  std::shared_ptr<platform::MLMultiArray> softmaxed = optionalOutputArray(*encoderOutput, kSoftmaxOutput);
  // Raw logits win when the encoder offers both outputs.
  const std::shared_ptr<platform::MLMultiArray>& chosen = raw ? raw : softmaxed;
  if (!chosen) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  }
  if (debugMode) {
    logger.debug(fmt::format("CTC outputs available: ctc_head_raw_output={}, ctc_head_output={}", raw != nullptr,
                             softmaxed != nullptr));
    logger.debug("CTC raw output shape: " + shapeText(chosen->shape()));
    logger.debug(raw ? "Using output: ctc_head_raw_output (raw logits)" : "Using output: ctc_head_output (post-softmax)");
  }

  const char* name = raw ? kRawOutput : kSoftmaxOutput;
  // The encoder saw the padded input; trimLogProbs keeps the frames the real samples reach.
  const CtcLogProbMatrix all = makeLogProbs(*chosen, name, temperature, blankBias, blankId);
  CtcLogProbResult result;
  result.logProbs = trimLogProbs(all, sampleCount);
  result.totalFrames = static_cast<int>(result.logProbs.size());
  result.audioSamplesUsed = sampleCount;
  // Seconds per kept frame, from the real samples: 8000 samples over 50 frames at a rate of 16000
  // give 0.01 s.
  result.frameDuration =
      result.totalFrames == 0 ? 0 : (static_cast<double>(sampleCount) / result.totalFrames) / sampleRate;
  if (debugMode) {
    logger.debug(fmt::format("Log-probs: {} frames (total: {}), vocab size: {}", result.totalFrames, all.size(),
                             result.logProbs.empty() ? 0 : result.logProbs.front().size()));
  }
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples,
                                                                              std::stop_token stop) const {
  const auto total = static_cast<std::int64_t>(audioSamples.size());
  // Chunks advance by stride, so neighbours share chunkOverlapSamples; a stride of zero or less
  // stops after one chunk instead of never advancing.
  const std::int64_t stride = maxModelSamples - chunkOverlapSamples;
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
  // For a limit of 100 and an overlap of 20, 250 samples give chunks [0, 100), [80, 180) and [160,
  // 250); the last is cut at the end of the audio.
  for (std::int64_t start = 0;; start += stride) {
    chunks.emplace_back(start, std::min(start + maxModelSamples, total));
    if (start + maxModelSamples >= total || stride <= 0) break;
  }
  if (debugMode) {
    logger.debug("=== Chunked CTC Processing ===");
    logger.debug(fmt::format("Total samples: {} ({:.2f}s)", total, static_cast<double>(total) / sampleRate));
    logger.debug(fmt::format("Chunk size: {}, overlap: {}, stride: {}", maxModelSamples, chunkOverlapSamples, stride));
    logger.debug(fmt::format("Number of chunks: {}", chunks.size()));
  }

  std::vector<CtcLogProbResult> results;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto [start, end] = chunks[i];
    if (debugMode) {
      logger.debug(fmt::format("  Chunk {}/{}: samples [{}-{}] = [{:.2f}-{:.2f}s]", i + 1, chunks.size(), start, end,
                               static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate));
    }
    // Chunks run one after another through the single-input path, each checking the stop token.
    results.push_back(computeWithStagedModels(
        audioSamples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), stop));
    if (debugMode) {
      logger.debug(fmt::format("    -> {} frames, frameDuration={:.4f}s", results.back().totalFrames,
                               results.back().frameDuration));
    }
  }
  // Frame duration comes from the first chunk; if it has no positive duration the result is empty.
  if (results.empty() || !(results.front().frameDuration > 0)) return {};

  const double frameDuration = results.front().frameDuration;
  // Overlap in whole frames, truncated: a 0.5 s overlap over 0.08 s frames gives 6.
  const auto overlapFrames =
      static_cast<std::size_t>((static_cast<double>(chunkOverlapSamples) / sampleRate) / frameDuration);
  CtcLogProbMatrix merged;
  for (std::size_t i = 0; i < results.size(); ++i) {
    CtcLogProbMatrix& rows = results[i].logProbs;
    if (i == 0) {
      merged = std::move(rows);
      continue;
    }
    // Each new chunk's first frames are averaged into the last frames kept so far; neither side
    // supplies more rows than it has.
    const std::size_t shared = std::min(merged.size(), overlapFrames);
    const std::size_t averaged = std::min(rows.size(), shared);
    const std::size_t tail = merged.size() - averaged;
    for (std::size_t j = 0; j < averaged; ++j) {
      // An empty row on either side leaves the kept row as it is.
      if (merged[tail + j].empty() || rows[j].empty()) continue;
      merged[tail + j] = averageRows(merged[tail + j], rows[j]);
    }
    // The rest of the new chunk follows its averaged rows; a chunk no longer than the overlap adds
    // no new frames.
    if (shared < rows.size()) {
      merged.insert(merged.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(averaged)),
                    std::make_move_iterator(rows.end()));
    }
  }
  if (debugMode) {
    logger.debug(fmt::format("Concatenated: {} total frames", merged.size()));
    logger.debug(fmt::format("Overlap frames averaged: {} per boundary", overlapFrames));
    logger.debug("==============================");
  }
  CtcLogProbResult result;
  result.totalFrames = static_cast<int>(merged.size());
  result.logProbs = std::move(merged);
  result.frameDuration = frameDuration;
  // audioSamplesUsed counts the whole input, not the padded chunks.
  result.audioSamplesUsed = static_cast<int>(total);
  return result;
}

std::pair<std::shared_ptr<platform::MLMultiArray>, int> CtcKeywordSpotter::prepareAudioArray(
    std::span<const float> samples) const {
  bool rank2 = false;
  bool half = false;
  // Layout and element type follow the mel model's declared audio input; without such a constraint
  // a rank-1 float32 array is used.
  const auto& inputs = models.melSpectrogram->modelDescription().inputDescriptionsByName;
  if (auto found = inputs.find("audio"); found != inputs.end() && found->second.multiArrayConstraint) {
    rank2 = found->second.multiArrayConstraint->shape.size() == 2;
    half = found->second.multiArrayConstraint->dataType == platform::MLMultiArrayDataType::float16;
  }
  const std::vector<int64_t> shape = rank2 ? std::vector<int64_t>{1, maxModelSamples}
                                           : std::vector<int64_t>{maxModelSamples};
  auto array = std::make_shared<platform::MLMultiArray>(
      shape, half ? platform::MLMultiArrayDataType::float16 : platform::MLMultiArrayDataType::float32);
  // Zero-filled first, so positions past the audio's end are silence.
  resetData(*array, platform::NSNumber(0.0));
  // At most one input's worth is copied; the chunked path keeps each span within that limit.
  const auto count = static_cast<std::size_t>(std::min<std::int64_t>(maxModelSamples, std::ssize(samples)));
  if (half) {
    platform::convertFloatToFloat16(samples.data(), static_cast<std::uint16_t*>(array->dataPointer()), count);
  } else {
    std::copy_n(samples.begin(), count, static_cast<float*>(array->dataPointer()));
  }

  if (debugMode && count > 0) {
    float absMax = 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
      absMax = std::max(absMax, std::abs(samples[i]));
      sum += samples[i];
    }
    logger.debug(fmt::format("  Audio input: count={}/{}, abs_max={:.4f}, mean={:.6f}", count, maxModelSamples, absMax,
                             sum / static_cast<double>(count)));
    std::vector<std::string> middle;
    for (std::size_t i = count / 2; i < count && middle.size() < 5; ++i) middle.push_back(fmt::format("{:.4f}", samples[i]));
    logger.debug("  mid_5=[" + fmt::format("{}", fmt::join(middle, ", ")) + "]");
  }
  return {std::move(array), static_cast<int>(count)};
}

std::unique_ptr<platform::MLFeatureProvider> CtcKeywordSpotter::makeAudioFeatureProvider(
    std::shared_ptr<platform::MLMultiArray> array, int length) const {
  return std::make_unique<platform::MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{{"audio", std::move(array)},
                                                                    {"audio_length", lengthArray(length)}});
}

std::unique_ptr<platform::MLFeatureProvider> CtcKeywordSpotter::makeEncoderInput(
    std::shared_ptr<platform::MLMultiArray> melFeatures, std::optional<std::int64_t> melLength) const {
  // The same fallback to the last axis as in computeWithStagedModels, for callers that pass no
  // length.
  if (!melLength && !melFeatures->shape().empty()) melLength = melFeatures->shape().back();
  // The length must be at least one and fit the int32 array that lengthArray writes.
  if (!melLength || *melLength < 1 || *melLength > std::numeric_limits<std::int32_t>::max()) {
    throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  }
  std::map<std::string, std::shared_ptr<platform::MLMultiArray>> inputs{
      {"melspectrogram_features", std::move(melFeatures)}, {"mel_length", lengthArray(*melLength)}};
  auto extra = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 1, 1, 1},
                                                        platform::MLMultiArrayDataType::float16);
  extra->set(0, platform::NSNumber(1.0));
  inputs.emplace("input_1", std::move(extra));
  return std::make_unique<platform::MLDictionaryFeatureProvider>(inputs);
}

CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const platform::MLMultiArray& from, std::string_view name,
                                                 float temperature, float blankBias, int blankId) {
  // Strides are counted in elements of the flat vector that widenedElements returns.
  const auto [frames, width, frameStride, vocabularyStride] = frameAxes(from, name, blankId);

  const std::vector<float> values = widenedElements(from);
  CtcLogProbMatrix matrix(static_cast<std::size_t>(frames));
  // One logits buffer is refilled per frame; logSoftmax copies it.
  std::vector<float> logits(static_cast<std::size_t>(width));
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t v = 0; v < width; ++v) {
      logits[static_cast<std::size_t>(v)] = values[static_cast<std::size_t>(t * frameStride + v * vocabularyStride)];
    }
    // A frame without a single number (value == value fails only for NaN) is reported as a failure
    // rather than scored.
    if (std::none_of(logits.begin(), logits.end(), [](float value) { return value == value; })) {
      failNoNumber(logits.size(), name, outputFailure<&ASRError::processingFailed>);
    }
    // Blank bias is applied after normalisation, so rows need not sum to one afterwards.
    matrix[static_cast<std::size_t>(t)] = logSoftmax(logits, temperature);
    subtractBlankBias(matrix[static_cast<std::size_t>(t)], blankId, blankBias);
  }
  return matrix;
}

std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> logits, float temperature) {
  if (logits.empty()) return {};
  std::vector<float> values(logits.begin(), logits.end());
  // A temperature above 1 flattens the distribution; one below 1 sharpens it.
  if (temperature != 1.0f) {
    for (float& value : values) value /= temperature;
  }
  // NaN ranks below every number: it weighs nothing. Infinite values are numbers: the largest
  // share the whole mass when it is infinite.
  const float m = *std::max_element(values.begin(), values.end(), [](float a, float b) { return ranksAbove(b, a); });
  // Example: [+inf, +inf, 3] gives -ln 2 to each infinity and -infinity to 3. When m is -infinity,
  // the -infinity entries share the mass alike.
  if (std::isinf(m)) {
    const auto tops = std::count(values.begin(), values.end(), m);
    for (float& value : values) value = value == m ? -std::log(static_cast<float>(tops)) : -kInfinity;
    return values;
  }
  // Shifting by the maximum keeps exp from overflowing; NaN entries add nothing and end as
  // -infinity. [0, 0] gives -ln 2 each.
  float sum = 0;
  for (float value : values) {
    if (value == value) sum += std::exp(value - m);
  }
  const float logSum = std::log(sum);
  for (float& value : values) value = value == value ? value - m - logSum : -kInfinity;
  return values;
}

CtcLogProbMatrix CtcKeywordSpotter::trimLogProbs(const CtcLogProbMatrix& logProbs, int audioSampleCount) const {
  // Input of the full model length or more has no padding frames to drop.
  if (logProbs.empty() || audioSampleCount >= maxModelSamples) return logProbs;
  const auto frames = static_cast<std::int64_t>(logProbs.size());
  const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
  // Frames are taken to spread evenly over the padded input: 100 frames for 160000 samples is 1600
  // samples a frame, so 40000 real samples keep ceil(25) = 25 frames.
  const auto validFrames = static_cast<std::int64_t>(std::ceil(audioSampleCount / samplesPerFrame));
  // At least one frame survives, even for zero samples.
  const std::int64_t kept = std::clamp<std::int64_t>(validFrames, 1, frames);
  if (debugMode) {
    logger.debug("[DEBUG] Trimming CTC frames:");
    logger.debug(fmt::format("[DEBUG]   totalFrames={}, sampleCount={}, maxModelSamples={}", frames, audioSampleCount,
                             maxModelSamples));
    logger.debug(fmt::format("[DEBUG]   samplesPerFrame={:.2f}, validFrames={}, clampedFrames={}", samplesPerFrame,
                             validFrames, kept));
  }
  return CtcLogProbMatrix(logProbs.begin(), logProbs.begin() + kept);
}

// The per-row normalisation of makeLogProbs for logits already split into rows; an empty row stays
// empty.
CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                                    float blankBias) {
  CtcLogProbMatrix matrix;
  matrix.reserve(rawLogits.size());
  for (const std::vector<float>& row : rawLogits) {
    matrix.push_back(logSoftmax(row, temperature));
    subtractBlankBias(matrix.back(), blankId, blankBias);
  }
  return matrix;
}

}  // namespace tesselaudio
