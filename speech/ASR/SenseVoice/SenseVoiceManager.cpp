/*
 * SenseVoice transcription under one mutex. The steps run in order: the scaled waveform goes
 * through the preprocessor to get [1, N, featureDim] features; these are padded or truncated to an
 * encoder frame bucket; the encoder runs with the language and text-normalisation ids to give CTC
 * logits. The logits are collapsed greedily to text, and "<|…|>" tags are pulled out and stripped.
 * The leading query-token rows are scored against the tag candidates. Frame buckets come from the
 * encoder's "speech" input description, with the configured buckets as fallback. The waveform and
 * speech buffers are reused across calls, which the mutex protects.
 */
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/Whitespace.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoding.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/ASR/Shared/PieceVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraintType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

const AppLogger& logger() {
  static const AppLogger instance("SenseVoiceManager");
  return instance;
}

// Captures the text between "<|" and "|>" that contains no '|'; "<|ja|>" captures "ja".
const platform::text::RegularExpression& tagPattern() {
  static const platform::text::RegularExpression pattern(R"(<\|([^|]*)\|>)");
  return pattern;
}

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

float* floats(const MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

std::shared_ptr<MLMultiArray> idArray(std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

// A float array over `storage`, grown to hold `shape`; the storage outlives every use of the array.
std::shared_ptr<MLMultiArray> arrayOver(std::vector<float>& storage, std::vector<std::int64_t> shape) {
  std::int64_t count = 1;
  for (const std::int64_t dimension : shape) count *= dimension;
  // The storage only grows, to at least one element even for a zero-size shape. Growing may move
  // storage.data(), so an array made earlier over the same storage must not be used afterwards.
  if (storage.size() < std::max<std::size_t>(size(count), 1)) storage.resize(std::max<std::size_t>(size(count), 1));
  const auto strides = MLMultiArray::denseStrides(shape);
  return std::make_shared<MLMultiArray>(storage.data(), std::move(shape), MLMultiArrayDataType::float32, strides);
}

// The output `name` of `model` for `inputs`, or processingFailed("SenseVoice <who> produced no `name`").
std::shared_ptr<MLMultiArray> predictOutput(const platform::MLModel& model, const Arrays& inputs,
                                            const std::string& who, const std::string& name) {
  const auto result = model.prediction(platform::MLDictionaryFeatureProvider(inputs));
  auto array = optionalOutputArray(*result, name);
  if (!array) throw ASRError::processingFailed("SenseVoice " + who + " produced no `" + name + "`");
  return array;
}

constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// The names that make a tag the detected language ahead of any other tag.
bool isLanguageName(std::string_view tag) {
  for (const std::string_view name : {"zh", "en", "yue", "ja", "ko", "nospeech"}) {
    if (tag == name) return true;
  }
  return false;
}

// A language name anywhere in the tags wins, else the first tag. For example, {"x", "ja"} gives
// "ja", {"x", "y"} gives "x" and no tags gives none.
std::optional<std::string> detectedLanguage(const std::vector<std::string>& tags) {
  const auto language = std::find_if(tags.begin(), tags.end(), [](const std::string& tag) { return isLanguageName(tag); });
  if (language != tags.end()) return *language;
  if (!tags.empty()) return tags.front();
  return std::nullopt;
}

}  // namespace

// encoderFrameCounts_ is read once from the encoder's input description; runEncoder relies on it
// being sorted ascending.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      tagCandidates_(models_.vocabulary),
      encoderFrameCounts_(acceptedFrameCounts(*models_.encoder)) {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const ProgressHandler& progressHandler,
                                                           std::stop_token stop) {
  return std::make_unique<SenseVoiceManager>(
      SenseVoiceModels::downloadAndLoad(precision, progressHandler, std::move(stop)));
}

// The file is resampled by AudioConverter; only the text of the detailed result is returned.
std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
  return transcribeDetailed(AudioConverter().resampleAudioFile(audioURL)).text;
}

std::string SenseVoiceManager::transcribe(const std::vector<float>& audio) { return transcribeDetailed(audio).text; }

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(const std::vector<float>& audio) {
  // Held for the whole pipeline, because the storage buffers are rewritten on each call.
  const std::scoped_lock lock(mutex_);
  const auto features = runPreprocessor(audio);
  const Encoded encoded = runEncoder(features);
  const std::string raw = decodeRaw(encoded);

  SenseVoiceTranscription transcription;
  // A tag whose group did not match is stored as "".
  for (const auto& match : tagPattern().matches(raw)) transcription.tags.push_back(match.groups[0].value_or(""));
  // The tags are removed first, then surrounding blanks trimmed.
  transcription.text = platform::text::trimBlanks(tagPattern().replacingMatches(raw, ""));
  transcription.language = detectedLanguage(transcription.tags);
  transcription.scores = scoreTags(encoded);
  return transcription;
}

std::shared_ptr<MLMultiArray> SenseVoiceManager::runPreprocessor(const std::vector<float>& audio) {
  // The waveform is written, scaled by waveformScale, into the reused waveform storage.
  const auto waveform = arrayOver(waveformStorage_, {1, static_cast<std::int64_t>(audio.size())});
  std::transform(audio.begin(), audio.end(), floats(*waveform),
                 [](float sample) { return sample * SenseVoiceConfig::waveformScale; });
  auto features = predictOutput(*models_.preprocessor, {{"waveform", waveform}}, "preprocessor", "features");
  // Read by linear index, frame after frame of 560 values.
  checkOutputShape(*features, "features", kFloatOutputTypes, OutputRead::linear,
                   {1, kAnyExtent, SenseVoiceConfig::featureDim}, kFail);
  return features;
}

SenseVoiceManager::Encoded SenseVoiceManager::runEncoder(const std::shared_ptr<MLMultiArray>& features) {
  // The largest accepted frame count, since the counts are sorted ascending; maxFrames when there
  // are none.
  const int longest = encoderFrameCounts_.empty() ? SenseVoiceConfig::maxFrames : encoderFrameCounts_.back();
  // Frames of 560 values, whatever axes of 1 hold them.
  int frames = static_cast<int>(std::clamp<std::int64_t>(features->count() / SenseVoiceConfig::featureDim, 0, INT32_MAX));
  if (frames > longest) {
    logger().warning(fmt::format("Audio exceeds max length; truncating {} → {} frames", frames, longest));
    frames = longest;
  }
  // The smallest accepted count that holds the frames. For example, counts {100, 200} with 150
  // frames give 200. After the truncation above this is only missing when the list is empty.
  const auto bucket = std::find_if(encoderFrameCounts_.begin(), encoderFrameCounts_.end(),
                                   [&](int count) { return count >= frames; });
  const int frameCount = bucket == encoderFrameCounts_.end() ? longest : *bucket;
  // "speech_lengths" gets the real frame count, not the padded bucket.
  auto logits = predictOutput(*models_.encoder,
                              {{"speech", speechInput(features, frameCount, frames)},
                               {"speech_lengths", idArray(frames)},
                               {"language", idArray(language_)},
                               {"textnorm", idArray(textNorm_)}},
                              "encoder", "ctc_logits");
  // The rows of batch entry 0 are read: an empty batch is no transcription of silence.
  // Every id of the vocabulary needs its score, the blank's too.
  OutputAxes axes =
      checkScoreRows(*logits, "ctc_logits", kFloatOutputTypes, OutputRead::strided, {{1, 0, kScoreRow}},
                     vocabularyIdCount(models_.vocabulary, SenseVoiceConfig::blankId + 1), kFail);
  // The valid row count adds numQueryTokens to the input frames, because decodeRaw and scoreTags
  // read that many extra rows from the logits.
  return {std::move(logits), std::move(axes), frames + SenseVoiceConfig::numQueryTokens};
}

std::shared_ptr<MLMultiArray> SenseVoiceManager::speechInput(const std::shared_ptr<MLMultiArray>& features,
                                                             int frameCount, int frames) {
  // Features that are float32 and contiguous can be copied in one block.
  const bool packed = features->dataType() == MLMultiArrayDataType::float32 && features->isContiguous();
  // Features that fill the bucket exactly are the encoder's input as they are.
  if (packed && features->shape() == std::vector<std::int64_t>{1, frameCount, SenseVoiceConfig::featureDim}) {
    return features;
  }
  // Only the first `frames` frames are copied, which also drops the tail of audio truncated above.
  const std::int64_t values = std::int64_t{frames} * SenseVoiceConfig::featureDim;
  auto speech = arrayOver(speechStorage_, {1, frameCount, SenseVoiceConfig::featureDim});
  float* into = floats(*speech);
  if (packed) {
    std::copy_n(floats(*features), size(values), into);
  } else {
    // Other types or layouts are read element by element through the linear index.
    for (std::int64_t i = 0; i < values; ++i) into[size(i)] = (*features)[i].floatValue();
  }
  // The rest of the bucket is zero-filled. For example, 150 frames in a 200 bucket leave 50 frames
  // of zeros.
  std::fill(into + values, into + speech->count(), 0.0f);
  return speech;
}
// Greedy CTC collapse over at most validFrames rows: blanks are dropped and a repeat is kept only
// after a different id. previous is updated on blanks too, so with B the blank, [5, 5, B, 5, 7]
// gives [5, 5, 7].
std::string SenseVoiceManager::decodeRaw(const Encoded& encoded) const {
  const int frames = static_cast<int>(std::min<std::int64_t>(encoded.axes.shape[1], encoded.validFrames));
  std::vector<int> kept;
  int previous = -1;
  for (const int id : LogitsArgmax::argmaxPerFrame(*encoded.logits, encoded.axes, frames, "ctc_logits", kFail)) {
    if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
    previous = id;
  }
  return decodeCtcTokenIds(PieceVocabulary::knownIds(kept, models_.vocabulary, logger()), models_.vocabulary);
}

// Rows 0, 1 and 2 of the leading query rows are scored against the language, emotion and event
// candidates; fewer than three rows give empty scores.
SenseVoiceTagScores SenseVoiceManager::scoreTags(const Encoded& encoded) const {
  const auto rows = LogitsArgmax::leadingRows(*encoded.logits, encoded.axes, SenseVoiceConfig::numQueryTokens);
  if (rows.size() < 3) return SenseVoiceTagScores::empty();
  return {SenseVoiceTagScoring::score(rows[0], tagCandidates_.language),
          SenseVoiceTagScoring::score(rows[1], tagCandidates_.emotion),
          SenseVoiceTagScoring::score(rows[2], tagCandidates_.event)};
}

// Frame counts that the encoder's "speech" input accepts: a fixed shape or an enumerated list. A
// missing description or a range constraint gives the defaults.
std::vector<int> SenseVoiceManager::acceptedFrameCounts(const platform::MLModel& encoder) {
  const std::vector<int> defaults(SenseVoiceConfig::buckets.begin(), SenseVoiceConfig::buckets.end());
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  const auto speech = inputs.find("speech");
  if (speech == inputs.end() || !speech->second.multiArrayConstraint) return defaults;
  const auto& constraint = *speech->second.multiArrayConstraint;

  std::vector<std::vector<std::int64_t>> shapes;
  switch (constraint.shapeConstraint.type) {
    case MLMultiArrayShapeConstraintType::unspecified:
      shapes = {constraint.shape};
      break;
    case MLMultiArrayShapeConstraintType::enumerated:
      shapes = constraint.shapeConstraint.enumeratedShapes;
      break;
    case MLMultiArrayShapeConstraintType::range:
      return defaults;
  }
  std::vector<int> counts;
  for (const auto& shape : shapes) {
    // Only rank-3 shapes with a positive frame axis that fits in an int are kept.
    if (shape.size() == 3 && shape[1] > 0 && shape[1] <= INT32_MAX) counts.push_back(static_cast<int>(shape[1]));
  }
  std::sort(counts.begin(), counts.end());
  // Sorted and deduplicated. For example, enumerated shapes with frame axes 200, 100 and 200 give
  // {100, 200}; no usable shape gives the defaults.
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts.empty() ? defaults : counts;
}

}  // namespace tesselaudio
