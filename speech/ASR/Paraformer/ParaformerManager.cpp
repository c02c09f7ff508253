/*
 * Runs Paraformer recognition on one utterance as a chain of model predictions. recognise() scales
 * the audio into the preprocessor, cuts the features to decoderEncFrames and places them in an
 * encoder input of bucket length. It then takes integrate-and-fire weights from the encoder
 * output, fires token embeddings, and feeds encoder rows plus embeddings to the decoder for
 * logits. transcribe() takes the argmax id per token, drops ids at or below eosId and maps the
 * rest to text. transcribeWithTimestamps() hands the same logits and weights to
 * ParaformerTimestamps. Both hold mutex_ across the whole chain and return empty when recognise()
 * yields no logits.
 */
#include "speech/ASR/Paraformer/ParaformerManager.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoding.h"
#include "speech/ASR/Paraformer/ParaformerCif.h"
#include "speech/ASR/Paraformer/ParaformerTimestamps.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/ASR/Shared/PieceVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// The static is built on first use and shared by every call in this file.
const AppLogger& logger() {
  static const AppLogger instance("ParaformerManager");
  return instance;
}

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape) {
  return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// Lengths reach the models as one-element int32 arrays ("speech_lengths", "elen", "tn").
std::shared_ptr<MLMultiArray> lengthArray(int value) {
  auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

float* floats(const MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

// The output `name` of `model` for `inputs`, or processingFailed("Paraformer <who> produced no `name`").
std::shared_ptr<MLMultiArray> predictOutput(const platform::MLModel& model, const Arrays& inputs,
                                            const std::string& who, const std::string& name) {
  const auto result = model.prediction(platform::MLDictionaryFeatureProvider(inputs));
  // A missing output comes back null and is turned into processingFailed naming the model and the
  // output.
  auto array = optionalOutputArray(*result, name);
  if (!array) throw ASRError::processingFailed("Paraformer " + who + " produced no `" + name + "`");
  return array;
}

// Every shape check in this file reports through ASRError::processingFailed.
constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// Copies rows into a zeroed [1, capacity, width] float array.
void fillRows(MLMultiArray& into, const std::vector<std::vector<float>>& rows) {
  // Row r lands at r × the array's axis-1 stride. Nothing here checks bounds, so callers keep
  // rows.size() within the capacity and each row within the stride; recognise() caps both counts
  // first.
  float* data = floats(into);
  const std::int64_t stride = into.strides()[1];
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::memcpy(data + size(stride) * r, rows[r].data(), rows[r].size() * sizeof(float));
  }
}

// `count` rows of `dim` values of a [1, rows, dim] output, row i from element i × its row stride.
std::vector<std::vector<float>> rows(const MLMultiArray& array, int count, int dim) {
  // The shape must be exactly [1, count, dim]. The returned strides may differ from a packed
  // layout, so they are read instead of assumed.
  const auto axes = checkOutputShape(array, "enc_out", kFloatOutputTypes, OutputRead::strided, {1, count, dim}, kFail);
  const std::int64_t rowStride = axes.strides[1];
  const std::int64_t valueStride = axes.strides[2];
  std::vector<std::vector<float>> out(size(count), std::vector<float>(size(dim)));
  for (int i = 0; i < count; ++i) {
    const std::int64_t start = i * rowStride;
    float* row = out[size(i)].data();
    // Contiguous float32 or float16 rows are copied in one call. Other types or value strides are
    // read value by value through floatAtOffset.
    if (array.dataType() == MLMultiArrayDataType::float32 && valueStride == 1) {
      std::memcpy(row, floats(array) + start, size(dim) * sizeof(float));
    } else if (array.dataType() == MLMultiArrayDataType::float16 && valueStride == 1) {
      platform::convertFloat16ToFloat(static_cast<const std::uint16_t*>(array.dataPointer()) + start, row, size(dim));
    } else {
      for (int d = 0; d < dim; ++d) row[d] = floatAtOffset(array, start + d * valueStride);
    }
  }
  return out;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const ProgressHandler& progressHandler,
                                                           std::stop_token stop) {
  return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler,
                                                                               std::move(stop)));
}

std::string ParaformerManager::transcribe(const std::vector<float>& audio) {
  // The lock spans preprocessing through decoding, so concurrent calls run one after another.
  const std::scoped_lock lock(mutex_);
  const Decoded decoded = recognise(audio);
  // No logits means no token fired, and the decoder never ran.
  if (!decoded.logits) return "";
  return decode(decoded);
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
  // The file is converted before the vector overload takes the lock, so conversions do not wait on
  // a running recognition.
  return transcribe(AudioConverter().resampleAudioFile(audioURL));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::vector<float>& audio) {
  const std::scoped_lock lock(mutex_);
  const Decoded decoded = recognise(audio);
  if (!decoded.logits) return {};
  return ParaformerTimestamps::decodeWithTimestamps(*decoded.logits, decoded.logitsAxes, decoded.tokenCount,
                                                    decoded.alphas, audio,
                                                    models_.vocabulary);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
  return transcribeWithTimestamps(AudioConverter().resampleAudioFile(audioURL));
}

ParaformerManager::Decoded ParaformerManager::recognise(const std::vector<float>& audio) const {
  const auto features = runPreprocessor(audio);
  // Frames of 560 values, whatever axes of 1 hold them.
  int validLen = static_cast<int>(std::min<std::int64_t>(features->count() / ParaformerConfig::featureDim, INT32_MAX));
  // The decoder's enc input holds only decoderEncFrames rows, so longer input is cut here.
  if (validLen > ParaformerConfig::decoderEncFrames) {
    logger().warning(fmt::format("audio too long ({} frames); truncating to {}", validLen,
                                 ParaformerConfig::decoderEncFrames));
    validLen = ParaformerConfig::decoderEncFrames;
  }
  const std::int64_t featureValues = std::int64_t{validLen} * ParaformerConfig::featureDim;
  std::vector<float> featureRows(size(featureValues));
  // Only the first validLen frames are copied. The fast path needs contiguous float32; otherwise
  // each value is read by linear index.
  if (features->dataType() == MLMultiArrayDataType::float32 && features->isContiguous()) {
    std::copy_n(floats(*features), featureRows.size(), featureRows.begin());
  } else {
    for (std::int64_t i = 0; i < featureValues; ++i) featureRows[size(i)] = (*features)[i].floatValue();
  }

  const int bucket = ParaformerConfig::pickEncoderBucket(validLen);
  const auto encOut = runEncoder(featureRows, validLen, bucket);
  Decoded decoded;
  // The weights stay in `decoded` for the timestamp path.
  decoded.alphas = runCifAlphas(encOut, validLen);
  // The shape was already checked in runEncoder, so this read cannot fail on shape.
  const auto encRows = rows(*encOut, validLen, ParaformerConfig::encoderDim);
  auto fired = ParaformerCif::integrateAndFireWithFireFrames(encRows, decoded.alphas);
  // Tokens past decoderMaxTokens are dropped so the embeddings fit the decoder's ac input.
  const int tokenCount = static_cast<int>(std::min<std::size_t>(fired.embeds.size(), ParaformerConfig::decoderMaxTokens));
  // Returns with null logits and tokenCount 0, which both transcribe entries test for.
  if (tokenCount == 0) return decoded;
  fired.embeds.resize(size(tokenCount));
  runDecoder(encRows, validLen, fired.embeds, tokenCount, decoded);
  decoded.tokenCount = tokenCount;
  return decoded;
}

std::shared_ptr<MLMultiArray> ParaformerManager::runPreprocessor(const std::vector<float>& audio) const {
  const auto waveform = floatArray({1, static_cast<std::int64_t>(audio.size())});
  float* samples = floats(*waveform);
  // Each sample is multiplied by waveformScale before the preprocessor sees it.
  for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * ParaformerConfig::waveformScale;
  auto features = predictOutput(*models_.preprocessor, {{"waveform", waveform}}, "preprocessor", "features");
  // Read by linear index, frame after frame of 560 values.
  checkOutputShape(*features, "features", kFloatOutputTypes, OutputRead::linear,
                   {1, kAnyExtent, ParaformerConfig::featureDim}, kFail);
  return features;
}

std::shared_ptr<MLMultiArray> ParaformerManager::runEncoder(const std::vector<float>& features, int validLen,
                                                            int bucket) const {
  // Only validLen × featureDim values are written at the start. speech_lengths tells the encoder
  // how many frames are valid.
  const auto speech = floatArray({1, bucket, ParaformerConfig::featureDim});
  std::copy(features.begin(), features.end(), floats(*speech));
  auto encOut = predictOutput(*models_.encoder, {{"speech", speech}, {"speech_lengths", lengthArray(validLen)}},
                              "encoder", "enc_out");
  // The encoder output must have exactly validLen frames, matching the valid input rather than the
  // bucket.
  checkOutputShape(*encOut, "enc_out", kFloatOutputTypes, OutputRead::strided, {1, validLen, ParaformerConfig::encoderDim},
                   kFail);
  return encOut;
}

std::vector<float> ParaformerManager::runCifAlphas(const std::shared_ptr<MLMultiArray>& encOut, int validLen) const {
  const auto alphas = predictOutput(*models_.cifAlphas, {{"enc_out", encOut}}, "CifAlphas", "alphas");
  // The weights are accepted as [1, validLen] or as [validLen].
  checkOutputLayouts(*alphas, "alphas", kFloatOutputTypes, OutputRead::strided, {{1, validLen}, {validLen}}, kFail);
  std::vector<float> weights(size(validLen));
  if (alphas->dataType() == MLMultiArrayDataType::float32 && alphas->isContiguous()) {
    std::copy_n(floats(*alphas), weights.size(), weights.begin());
  } else {
    for (int i = 0; i < validLen; ++i) {
      // Row 0 holds the first values in linear order, whatever axes of 1 the network adds.
      weights[size(i)] = (*alphas)[i].floatValue();
    }
  }
  return weights;
}

void ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows, int validLen,
                                   const std::vector<std::vector<float>>& embeds, int tokenCount,
                                   Decoded& decoded) const {
  // enc is sized for decoderEncFrames rows and ac for decoderMaxTokens. elen and tn carry the
  // counts actually filled.
  const auto enc = floatArray({1, ParaformerConfig::decoderEncFrames, ParaformerConfig::encoderDim});
  fillRows(*enc, encRows);
  const auto ac = floatArray({1, ParaformerConfig::decoderMaxTokens, ParaformerConfig::encoderDim});
  fillRows(*ac, embeds);
  decoded.logits = predictOutput(
      *models_.decoder,
      {{"enc", enc}, {"elen", lengthArray(validLen)}, {"ac", ac}, {"tn", lengthArray(tokenCount)}}, "decoder",
      "logits");
  // Every id of the vocabulary needs its score, or a row of swapped axes would read as ids.
  decoded.logitsAxes = checkScoreRows(*decoded.logits, "logits", kFloatOutputTypes, OutputRead::strided,
                                      {{1, tokenCount, kScoreRow}}, vocabularyIdCount(models_.vocabulary, 1), kFail);
}

std::string ParaformerManager::decode(const Decoded& decoded) const {
  std::vector<int> ids =
      LogitsArgmax::argmaxPerFrame(*decoded.logits, decoded.logitsAxes, decoded.tokenCount, "logits", kFail);
  // Ids at or below eosId are removed; countedPieces in the timestamp path removes the same ids.
  std::erase_if(ids, [](int id) { return id <= ParaformerConfig::eosId; });
  // knownIds drops ids with no piece and logs them before the pieces become text.
  return decodeCtcTokenIds(PieceVocabulary::knownIds(ids, models_.vocabulary, logger()), models_.vocabulary);
}

}  // namespace tesselaudio
