/*
 * Covers the Nemotron streaming chunk sizes and their repositories, reads a model folder's
 * metadata.json into NemotronStreamingConfig, and turns audio samples into the encoder's mel
 * array. Each key starts from a built-in default and is overwritten only by an integral value. The
 * whole config is validated before it is moved into the object, so a bad file throws rather than
 * leaving a half-read config. NemotronMelExtractor wraps an AudioMelSpectrogram and reorders its
 * frame-major output into a band-major [1, bands, frames] float32 array.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLMultiArray.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/RawValue.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataValues.h"

namespace tesselaudio {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t rawValue) {
  return platform::caseWithRawValue(allCases(), rawValue);
}

const std::vector<NemotronChunkSize>& NemotronChunkSize::allCases() {
  static const std::vector<NemotronChunkSize> cases{ms2240, ms1120, ms560};
  return cases;
}

// ms560, and any value not matched above, falls through to the 560 ms repository.
Repo NemotronChunkSize::repo() const {
  switch (value_) {
    case ms2240:
      return Repo::nemotronStreaming2240;
    case ms1120:
      return Repo::nemotronStreaming1120;
    case ms560:
      break;
  }
  return Repo::nemotronStreaming560;
}

// The folder name is built from the case's raw value.
std::string NemotronChunkSize::subdirectory() const { return fmt::format("nemotron_coreml_{}ms", rawValue()); }

namespace {

using NemotronMetadataValues::integralNumber;

// The fallback is written first. A missing key, or a value that integralNumber rejects, therefore
// leaves the default in place.
void read(const nlohmann::json& object, const char* key, std::int64_t& into, std::int64_t fallback) {
  into = fallback;
  const auto found = object.find(key);
  if (found == object.end()) return;
  if (auto value = integralNumber(*found)) into = *value;
}

// An array replaces the fallback only when every element is integral. A single bad element, as in
// [1, 24, "x"], keeps the whole fallback rather than a partial shape.
void read(const nlohmann::json& object, const char* key, std::vector<std::int64_t>& into,
          std::vector<std::int64_t> fallback) {
  into = std::move(fallback);
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return;
  std::vector<std::int64_t> shape;
  for (const auto& element : *found) {
    const auto value = integralNumber(element);
    if (!value) return;
    shape.push_back(*value);
  }
  into = std::move(shape);
}

// The chunk pipeline sizes arrays and copy lengths from these values.
void validate(const NemotronStreamingConfig& config) {
  using namespace NemotronMetadataValues;
  // Each check is given the metadata key, so its error names the key. preEncodeCache is checked
  // together with totalMelFrames.
  requirePositive("sample_rate", config.sampleRate);
  requirePositive("chunk_ms", config.chunkMs);
  requirePositive("vocab_size", config.vocabSize);
  requirePositive("encoder_dim", config.encoderDim);
  requireSize("mel_features", config.melFeatures);
  requireSize("chunk_mel_frames", config.chunkMelFrames);
  requireSize("total_mel_frames", config.totalMelFrames);
  requireSize("decoder_hidden", config.decoderHidden);
  requireSize("decoder_layers", config.decoderLayers);
  requirePreEncodeCache(config.preEncodeCache, config.totalMelFrames);
  requireTokenId("\"blank_idx\"", config.blankIdx);
  requireShape("cache_channel_shape", config.cacheChannelShape);
  requireShape("cache_time_shape", config.cacheTimeShape);
}

}  // namespace

NemotronStreamingConfig::NemotronStreamingConfig(const std::filesystem::path& from) {
  const std::string text = platform::readFile(from);
  // nlohmann::json::parse throws on malformed text. Valid JSON that is not an object is rejected
  // on the next line.
  const nlohmann::json json = nlohmann::json::parse(text);
  if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
  NemotronStreamingConfig config;
  read(json, "sample_rate", config.sampleRate, 16000);
  read(json, "mel_features", config.melFeatures, 128);
  read(json, "chunk_mel_frames", config.chunkMelFrames, 112);
  read(json, "chunk_ms", config.chunkMs, 1120);
  read(json, "pre_encode_cache", config.preEncodeCache, 9);
  read(json, "total_mel_frames", config.totalMelFrames, 121);
  read(json, "vocab_size", config.vocabSize, 1024);
  // The default blank id equals the default vocabulary size, so the blank sits just past ids 0 to
  // 1023. The decoder's argmax reads blankIdx + 1 logits for this reason.
  read(json, "blank_idx", config.blankIdx, 1024);
  read(json, "encoder_dim", config.encoderDim, 1024);
  read(json, "decoder_hidden", config.decoderHidden, 640);
  read(json, "decoder_layers", config.decoderLayers, 2);
  read(json, "cache_channel_shape", config.cacheChannelShape, {1, 24, 70, 1024});
  read(json, "cache_time_shape", config.cacheTimeShape, {1, 24, 1024, 8});
  // Validation runs on the local copy, so a failure throws before *this is touched.
  validate(config);
  *this = std::move(config);
}

NemotronMelExtractor NemotronMelExtractor::english(std::int64_t nMels) {
  NemotronMelExtractor extractor;
  extractor.mel = std::make_shared<AudioMelSpectrogram>(16000, static_cast<int>(nMels), 512, 160, 400,
                                                        AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
                                                        AudioMelSpectrogram::LogFloorMode::additive, false);
  extractor.nMels = nMels;
  extractor.hopLength = 160;
  return extractor;
}

std::shared_ptr<platform::MLMultiArray> NemotronMelExtractor::melSpectrogram(const std::vector<float>& samples) const {
  // The output is frame-major: features.mel[t * nMels + m] holds band m of frame t.
  const auto features = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const std::int64_t frames = features.numFrames;
  auto array = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, nMels, frames},
                                                        platform::MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(array->dataPointer());
  for (std::int64_t t = 0; t < frames; ++t) {
    // This transposes to band-major order. With nMels 128, frame 2 band 5 is read from index 261
    // and written to 5 * frames + 2.
    for (std::int64_t m = 0; m < nMels; ++m) out[m * frames + t] = features.mel[static_cast<std::size_t>(t * nMels + m)];
  }
  return array;
}

}  // namespace tesselaudio
