// Mel-cache and step arrays of StreamingNemotronMultilingualAsrManager, and the RMS gate's
// settings.

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/Environment.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Manager = StreamingNemotronMultilingualAsrManager;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

namespace {

// The failure that every shape check in this file reports through, built on
// ASRError::processingFailed.
constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// Elements of a rank-3 float32 array with batch index 0, through its strides; `atLeast` gives the
// extents its reader indexes.
class View3 {
 public:
  // The constructor checks data type, strided access and minimum extents once, so at() does no
  // checking of its own. The default floor asks for a batch of at least one. The view keeps only a
  // reference, so the array must outlive it.
  View3(const MLMultiArray& array, const char* name, std::initializer_list<std::int64_t> atLeast = {1, 0, 0})
      : array_(array),
        axes_(checkOutputShape(array, name, {MLMultiArrayDataType::float32}, OutputRead::strided, atLeast, kFail)) {}

  std::int64_t size(std::size_t axis) const { return axes_.shape[axis]; }
  // The batch index is fixed at 0, so strides[0] never enters the offset. Here i indexes axis 1
  // and j indexes axis 2.
  float at(std::int64_t i, std::int64_t j) const { return data()[offset(i, j)]; }
  float& at(std::int64_t i, std::int64_t j) { return data()[offset(i, j)]; }

 private:
  std::int64_t offset(std::int64_t i, std::int64_t j) const { return i * axes_.strides[1] + j * axes_.strides[2]; }
  float* data() const { return static_cast<float*>(array_.dataPointer()); }

  // Held by reference; the view owns nothing.
  const MLMultiArray& array_;
  OutputAxes axes_;
};

// The frames of an encoder projection, float32 or float16 (as an export may give it), batch index
// 0, read through its strides; float16 values are widened one by one.
class ProjectionView {
 public:
  // `frames` is the least axis-1 extent demanded. A caller that wants frame t passes t + 1, so a
  // shorter projection fails here in the constructor, before any read.
  explicit ProjectionView(const MLMultiArray& array, std::int64_t frames = 0)
      : array_(array),
        axes_(checkOutputShape(array, "encoder_proj", {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16},
                               OutputRead::strided, {1, frames, 0}, kFail)) {}

  std::int64_t size(std::size_t axis) const { return axes_.shape[axis]; }

  // REQUIRES: 0 <= frame < size(1); `out` has room for size(2) values.
  void readFrame(std::int64_t frame, float* out) const {
    const auto& strides = axes_.strides;
    // Frames run along axis 1 and the width along axis 2. That is the transpose of the layout that
    // View3 readers of "encoded" index.
    const std::int64_t base = frame * strides[1];
    const std::int64_t width = size(2);
    if (array_.dataType() == MLMultiArrayDataType::float32) {
      const auto* data = static_cast<const float*>(array_.dataPointer());
      for (std::int64_t i = 0; i < width; ++i) out[i] = data[base + i * strides[2]];
    } else {
      // Each float16 element is read as its raw 16-bit pattern and widened on its own, so no
      // float32 copy of the whole array is made.
      const auto* data = static_cast<const std::uint16_t*>(array_.dataPointer());
      for (std::int64_t i = 0; i < width; ++i) out[i] = platform::floatFromFloat16(data[base + i * strides[2]]);
    }
  }

 private:
  const MLMultiArray& array_;
  OutputAxes axes_;
};

ArrayPtr newFloats(std::vector<std::int64_t> shape) {
  return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// The destination of a fill: dense float32 room for `width` elements.
float* fillDestination(MLMultiArray& into, std::int64_t width, const char* name) {
  // The destination is written as one flat run of `width` floats, so it must be dense float32. Its
  // exact shape is not checked, only that it holds enough elements.
  if (into.dataType() != MLMultiArrayDataType::float32 || !into.isContiguous() || into.count() < width) {
    throw ASRError::processingFailed(
        fmt::format("{} buffer holds {} elements, the step needs {}", name, into.count(), width));
  }
  return static_cast<float*>(into.dataPointer());
}

bool isDenseFloatOfShape(const MLMultiArray& array, const std::vector<std::int64_t>& shape) {
  // The shapes must match exactly. A buffer of another channel count, a non-float array or a
  // strided array is never reused.
  return array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous() && array.shape() == shape;
}

// `reusable` refilled when it has exactly the step's shape, else a new step.
ArrayPtr reusedOrNew(const ArrayPtr& reusable, const std::vector<std::int64_t>& stepShape, const MLMultiArray& source,
                     std::int64_t timeIndex, void (*fill)(MLMultiArray&, const MLMultiArray&, std::int64_t),
                     ArrayPtr (*extract)(const MLMultiArray&, std::int64_t)) {
  // The reusable array itself is returned, so the previous step's values in it are gone once this
  // returns.
  if (!reusable || !isDenseFloatOfShape(*reusable, stepShape)) return extract(source, timeIndex);
  fill(*reusable, source, timeIndex);
  return reusable;
}

// A leading "+" is accepted as the shells and the original readers accept it; from_chars does not.
std::string_view withoutPlus(std::string_view text) {
  // Only a single leading '+' before something other than a sign is dropped. "+0.5" becomes "0.5",
  // while "+-1", "++1" and a lone "+" stay as they are and then fail to parse.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

template <typename Number>
std::optional<Number> parseWhole(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string_view text = withoutPlus(*value);
  Number number{};
  // The whole text must be consumed, so "2x" or " 2" gives nullopt. An out-of-range value sets an
  // error and gives nullopt too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

// Builds the encoder's mel input [1, melFeatures, totalMelFrames]: the cached tail fills the first
// preEncodeCache columns and the chunk follows from there. With totalMelFrames 10, preEncodeCache
// 3 and an 8-frame chunk, cache columns 0–2 are copied, chunk frames 0–6 land in columns 3–9, and
// chunk frame 7 is dropped.
ArrayPtr Manager::prependMelCachePure(const std::shared_ptr<const MLMultiArray>& melCache, const MLMultiArray& chunkMel,
                                      std::int64_t totalMelFrames, std::int64_t melFeatures,
                                      std::int64_t preEncodeCache) {
  const View3 chunk(chunkMel, "mel");
  auto input = newFloats({1, melFeatures, totalMelFrames});
  View3 out(*input, "Encoder mel");
  // Sources narrower than the input leave zeros; nothing is read or written past either.
  if (melCache) {
    const View3 cache(*melCache, "mel cache");
    const std::int64_t bins = std::min(melFeatures, cache.size(1));
    // The cache never writes past preEncodeCache, even when it holds more frames, so it cannot
    // overlap the chunk's columns.
    const std::int64_t frames = std::min({cache.size(2), preEncodeCache, totalMelFrames});
    for (std::int64_t i = 0; i < bins; ++i) {
      for (std::int64_t j = 0; j < frames; ++j) out.at(i, j) = cache.at(i, j);
    }
  }
  const std::int64_t bins = std::min(melFeatures, chunk.size(1));
  // If totalMelFrames is below preEncodeCache, this goes negative and no chunk frame is copied.
  const std::int64_t frames = std::min(totalMelFrames - preEncodeCache, chunk.size(2));
  for (std::int64_t i = 0; i < bins; ++i) {
    for (std::int64_t j = 0; j < frames; ++j) out.at(i, preEncodeCache + j) = chunk.at(i, j);
  }
  return input;
}

// Keeps the last min(frames, preEncodeCache) frames of the chunk as the next chunk's cache. With
// 10 frames and preEncodeCache 3, columns 7, 8 and 9 are copied. A chunk shorter than
// preEncodeCache gives a shorter cache, and the next input's remaining leading columns stay zero.
ArrayPtr Manager::extractMelCachePure(const MLMultiArray& chunkMel, std::int64_t melFeatures,
                                      std::int64_t preEncodeCache) {
  const View3 mel(chunkMel, "mel");
  const std::int64_t total = mel.size(2);
  const std::int64_t kept = std::min(total, preEncodeCache);
  auto cache = newFloats({1, melFeatures, kept});
  View3 out(*cache, "Mel cache");
  // Rows beyond the chunk's bin count stay zero.
  const std::int64_t bins = std::min(melFeatures, mel.size(1));
  for (std::int64_t i = 0; i < bins; ++i) {
    for (std::int64_t j = 0; j < kept; ++j) out.at(i, j) = mel.at(i, total - kept + j);
  }
  return cache;
}

// The cache pointer and the config are copied under the lock as one snapshot, and the copying
// itself runs with the lock released.
ArrayPtr Manager::prependMelCache(const MLMultiArray& to) const {
  std::shared_ptr<const MLMultiArray> melCache;
  NemotronMultilingualStreamingConfig config;
  {
    std::scoped_lock lock(mutex_);
    melCache = state_.melCache;
    config = state_.config;
  }
  return prependMelCachePure(melCache, to, config.totalMelFrames, config.melFeatures, config.preEncodeCache);
}

ArrayPtr Manager::extractMelCache(const MLMultiArray& from) const {
  std::int64_t melFeatures = 0;
  std::int64_t preEncodeCache = 0;
  {
    std::scoped_lock lock(mutex_);
    melFeatures = state_.config.melFeatures;
    preEncodeCache = state_.config.preEncodeCache;
  }
  return extractMelCachePure(from, melFeatures, preEncodeCache);
}

// Copies time index 0 of decoder_out [1, hidden, T] into a new [1, hidden, 1] array. The {1, 0, 1}
// floor makes an empty time axis fail instead of being read past.
ArrayPtr Manager::sliceDecoderOutput(const MLMultiArray& decoderOutput) {
  const View3 source(decoderOutput, "decoder_out", {1, 0, 1});
  const std::int64_t hidden = source.size(1);
  auto step = newFloats({1, hidden, 1});
  auto* out = static_cast<float*>(step->dataPointer());
  for (std::int64_t i = 0; i < hidden; ++i) out[i] = source.at(i, 0);
  return step;
}

// Copies column timeIndex of "encoded" [1, C, T] into `into` as C dense floats. The timeIndex + 1
// floor rejects an index past the last frame, while the assert catches negative indices only in
// debug builds.
void Manager::fillEncoderStep(MLMultiArray& into, const MLMultiArray& from, std::int64_t timeIndex) {
  assert(timeIndex >= 0);
  const View3 encoded(from, "encoded", {1, 0, timeIndex + 1});
  const std::int64_t width = encoded.size(1);
  float* out = fillDestination(into, width, "Encoder step");
  for (std::int64_t i = 0; i < width; ++i) out[i] = encoded.at(i, timeIndex);
}

// The view here only sizes the new [1, C, 1] step; fillEncoderStep checks the source again.
ArrayPtr Manager::extractEncoderStep(const MLMultiArray& from, std::int64_t timeIndex) {
  const View3 encoded(from, "encoded", {1, 0, timeIndex + 1});
  auto step = newFloats({1, encoded.size(1), 1});
  fillEncoderStep(*step, from, timeIndex);
  return step;
}

// Frame timeIndex of a [1, T, W] projection becomes W dense floats in `into`.
void Manager::fillEncoderProjStep(MLMultiArray& into, const MLMultiArray& from, std::int64_t timeIndex) {
  assert(timeIndex >= 0);
  const ProjectionView projection(from, timeIndex + 1);
  projection.readFrame(timeIndex, fillDestination(into, projection.size(2), "Projection step"));
}

ArrayPtr Manager::extractEncoderProjStep(const MLMultiArray& from, std::int64_t timeIndex) {
  const ProjectionView projection(from, timeIndex + 1);
  auto step = newFloats({1, 1, projection.size(2)});
  fillEncoderProjStep(*step, from, timeIndex);
  return step;
}

// The view gives the step's width and rejects an out-of-range timeIndex before any reused buffer
// is touched.
ArrayPtr Manager::encoderStepInput(const ArrayPtr& reusable, const MLMultiArray& encoded, std::int64_t timeIndex) {
  const View3 source(encoded, "encoded", {1, 0, timeIndex + 1});
  return reusedOrNew(reusable, {1, source.size(1), 1}, encoded, timeIndex, fillEncoderStep, extractEncoderStep);
}

// The step shape here is [1, 1, W], so a buffer shaped for encoder steps ([1, C, 1]) is never
// taken for a projection step.
ArrayPtr Manager::encoderProjStepInput(const ArrayPtr& reusable, const MLMultiArray& encoderProj,
                                       std::int64_t timeIndex) {
  const ProjectionView source(encoderProj, timeIndex + 1);
  return reusedOrNew(reusable, {1, 1, source.size(2)}, encoderProj, timeIndex, fillEncoderProjStep,
                     extractEncoderProjStep);
}

// The threshold is read from the environment once per process, so later changes to the switch are
// ignored. An unset or unparseable value, or one outside the open range (0, 1), gives 0. "nan" and
// "inf" parse as floats but fail both comparisons, so they give 0 as well.
float Manager::vadRmsThreshold() {
  static const float threshold = [] {
    const auto value = parseWhole<float>(platform::Environment::value(kVadRmsThresholdSwitch));
    return value && *value > 0.0f && *value < 1.0f ? *value : 0.0f;
  }();
  return threshold;
}

std::int64_t Manager::vadHangoverChunks() {
  static const std::int64_t hangover = [] {
    // An unset, unparseable, zero or negative value gives the default of 2 chunks. Like the
    // threshold, it is read once per process.
    const auto value = parseWhole<std::int64_t>(platform::Environment::value(kVadHangoverChunksSwitch));
    return value && *value > 0 ? *value : std::int64_t{2};
  }();
  return hangover;
}

}  // namespace tesselaudio
