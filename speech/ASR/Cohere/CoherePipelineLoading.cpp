/*
 * Loads the Cohere encoder model, the cache-external decoder model and the token vocabulary, and
 * checks that the decoder's declared inputs fit what decoding needs. loadModels resolves compute
 * units and confirms that the decoder file of the chosen variant exists. It then loads both models
 * and probes the decoder's k_cache_0 input for the cache length and element type, and for
 * static-mask variants confirms that attention_mask spans the same length. maxExtent reads the
 * largest size an input axis may take under its shape constraint. loadVocabulary turns vocab.json
 * into an id-to-piece map.
 */
#include "speech/ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLModel.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/JsonCodingError.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio {
namespace {

using platform::MLComputeUnits;
using platform::MLFeatureDescription;
using platform::MLMultiArrayShapeConstraintType;

// Created on first use and shared by every log line in this file.
const AppLogger& logger() {
  static const AppLogger instance("CoherePipeline");
  return instance;
}

// Returns the named input's description, or nullptr when the input is absent, not a multi-array or
// without a multi-array constraint, so callers may dereference the constraint directly.
const MLFeatureDescription* multiArrayInput(const platform::MLModel& model, const std::string& name) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto found = inputs.find(name);
  if (found == inputs.end() || found->second.type != platform::MLFeatureType::multiArray ||
      !found->second.multiArrayConstraint) {
    return nullptr;
  }
  return &found->second;
}

std::shared_ptr<const platform::MLModel> loadModel(const char* what, const std::filesystem::path& path,
                                                   MLComputeUnits units) {
  logger().info(fmt::format("Loading {} from {} ({})", what, path.string(), CoherePipeline::describe(units)));
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  return std::make_shared<const platform::MLModel>(path, configuration);
}

// A whole decimal integer with an optional sign that fits an int, or none.
std::optional<int> decimalId(const std::string& key) {
  std::string_view digits = key;
  // Examples: "+12" gives 12 and "-3" gives −3, while "+-3", "12a", " 1" and "3000000000" give
  // none.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // After one '+' is stripped, a '-' left behind means the key was "+-…", which is refused;
  // from_chars itself accepts a single leading '-'.
  if (digits.empty() || (digits.front() == '-' && key.front() == '+')) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole key must be consumed. Values beyond long long fail here; the rest fail at the int
  // check below.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

// Values other than v2 and v3 fall through to the v1 name, which is used in log and error text.
std::string_view CoherePipeline::caseName(DecoderVariant variant) {
  switch (variant) {
    case DecoderVariant::v3:
      return "v3";
    case DecoderVariant::v2:
      return "v2";
    case DecoderVariant::v1:
      break;
  }
  return "v1";
}

// Uses the same fallback as caseName: anything other than v2 or v3 maps to the v1 file name.
std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
  switch (variant) {
    case DecoderVariant::v3:
      return "cohere_decoder_cache_external_v3.mlmodelc";
    case DecoderVariant::v2:
      return "cohere_decoder_cache_external_v2.mlmodelc";
    case DecoderVariant::v1:
      break;
  }
  return "cohere_decoder_cache_external.mlmodelc";
}

// Every variant except v1 takes an attention_mask as long as the full cache.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant != DecoderVariant::v1; }

// Gives short names for log lines; values outside the enum read "unknown".
std::string_view CoherePipeline::describe(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly:
      return "cpu-only";
    case MLComputeUnits::cpuAndGPU:
      return "cpu-gpu";
    case MLComputeUnits::all:
      return "all";
    case MLComputeUnits::cpuAndNeuralEngine:
      return "cpu-ane";
  }
  return "unknown";
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const std::filesystem::path& encoderDir,
                                                        const std::filesystem::path& decoderDir,
                                                        const std::filesystem::path& vocabDir,
                                                        DecoderVariant decoderVariant,
                                                        std::optional<MLComputeUnits> computeUnits,
                                                        std::optional<MLComputeUnits> encoderComputeUnits,
                                                        std::optional<MLComputeUnits> decoderComputeUnits) {
  LoadedModels models;
  models.decoderVariant = decoderVariant;
  // A per-model setting wins over the shared one, which wins over the default.
  models.encoderComputeUnits = encoderComputeUnits.value_or(computeUnits.value_or(defaultEncoderComputeUnits));
  models.decoderComputeUnits = decoderComputeUnits.value_or(computeUnits.value_or(defaultDecoderComputeUnits));

  const auto encoderPath = encoderDir / "cohere_encoder.mlmodelc";
  const auto decoderPath = decoderDir / compiledFileName(decoderVariant);
  std::error_code error;
  // The error_code overload treats a filesystem error as "not found" instead of throwing. Checking
  // the decoder first makes a wrong variant fail before any model loads, with the variant named in
  // the message.
  if (!std::filesystem::exists(decoderPath, error)) {
    throw CohereAsrError::modelNotFound(fmt::format("Decoder not found at {} (variant: {}).", decoderPath.string(),
                                                    caseName(decoderVariant)));
  }
  models.encoder = loadModel("encoder", encoderPath, models.encoderComputeUnits);
  models.decoder = loadModel("decoder", decoderPath, models.decoderComputeUnits);
  // Throws unless the decoder takes a rank-4 k_cache_0 input with a usable length, so the lookup
  // below always finds it.
  models.cacheLength = probeCacheLength(*models.decoder, decoderVariant, decoderPath);
  if (const auto* cache = multiArrayInput(*models.decoder, "k_cache_0")) {
    models.cacheDataType = cache->multiArrayConstraint->dataType;
  }
  logger().info(fmt::format("Decoder {}: {}-slot KV cache", caseName(decoderVariant), models.cacheLength));
  // The vocabulary is read last, so a bad vocab.json fails after both models have loaded.
  models.vocabulary = loadVocabulary(vocabDir);
  return models;
}

int CoherePipeline::probeCacheLength(const platform::MLModel& decoder, DecoderVariant variant,
                                     const std::filesystem::path& path) {
  // Axis 2 of k_cache_0 is the slot count, matching the [1, heads, length, head dim] caches that
  // decoding builds.
  const auto* cache = multiArrayInput(decoder, "k_cache_0");
  if (!cache || cache->multiArrayConstraint->shape.size() != 4) {
    throw CohereAsrError::decodingFailed(
        fmt::format("Decoder at {} is not cache-external (missing rank-4 k_cache_0).", path.string()));
  }
  const auto& constraint = *cache->multiArrayConstraint;
  const std::int64_t length = maxExtent(constraint.shape, constraint.shapeConstraint, 2);
  // An open axis reads 0 and allows any length, as does a range without an upper bound: nothing
  // tells how many positions to keep.
  const bool unbounded =
      constraint.shape[2] < 1 || constraint.shapeConstraint.type == MLMultiArrayShapeConstraintType::range;
  // Only an open or ranged axis can report more than an int holds; such a cache is rejected as
  // unbounded.
  if (unbounded && length > std::numeric_limits<int>::max()) {
    throw CohereAsrError::decodingFailed(fmt::format("Decoder at {} leaves its KV cache length open (k_cache_0 shape [{}]).",
                                                     path.string(), fmt::join(constraint.shape, ", ")));
  }
  // An empty cache has no slot for even one step.
  if (length < 1) {
    throw CohereAsrError::decodingFailed(fmt::format("Decoder at {} declares an empty KV cache (k_cache_0 shape [{}]).",
                                                     path.string(), fmt::join(constraint.shape, ", ")));
  }
  // A cache beyond the int range cannot be allocated anyway; it fails as a mask mismatch would.
  const int slots = static_cast<int>(std::min<std::int64_t>(length, std::numeric_limits<int>::max()));
  // v1 grows its mask each step, so no mask length needs to match.
  if (!usesStaticSelfMask(variant)) return slots;
  const auto* mask = multiArrayInput(decoder, "attention_mask");
  if (mask && !mask->multiArrayConstraint->shape.empty()) {
    const auto& maskConstraint = *mask->multiArrayConstraint;
    const int last = static_cast<int>(maskConstraint.shape.size()) - 1;
    // The mask's last axis must reach exactly the cache length; a missing or scalar-shaped mask
    // input also ends in the error below. Example: k_cache_0 [1, H, 256, D] with attention_mask
    // [1, 1, 1, 256] passes.
    if (maxExtent(maskConstraint.shape, maskConstraint.shapeConstraint, last) == length &&
        length <= std::numeric_limits<int>::max()) {
      return slots;
    }
  }
  throw CohereAsrError::decodingFailed(
      fmt::format("Decoder at {}: static attention_mask length does not match the {}-slot KV cache (variant {}).",
                  path.string(), length, caseName(variant)));
}

std::int64_t CoherePipeline::maxExtent(const std::vector<std::int64_t>& shape,
                                       const platform::MLMultiArrayShapeConstraint& shapeConstraint, int dimension) {
  // An axis outside the shape reads 0.
  if (dimension < 0 || static_cast<std::size_t>(dimension) >= shape.size()) return 0;
  const auto d = static_cast<std::size_t>(dimension);
  switch (shapeConstraint.type) {
    case MLMultiArrayShapeConstraintType::enumerated: {
      std::optional<std::int64_t> largest;
      for (const auto& enumerated : shapeConstraint.enumeratedShapes) {
        // Takes the largest size on axis d among the enumerated shapes that have that axis; if
        // none do, the declared size is used.
        if (d < enumerated.size()) largest = std::max(largest.value_or(enumerated[d]), enumerated[d]);
      }
      return largest.value_or(shape[d]);
    }
    case MLMultiArrayShapeConstraintType::range:
      if (d < shapeConstraint.sizeRangeForDimension.size()) {
        const auto& range = shapeConstraint.sizeRangeForDimension[d];
        // The range starts at location and covers length sizes, so its largest is location +
        // length − 1. Example: location 1 and length 512 give 512.
        return range.location + (range.length - 1);
      }
      return shape[d];
    case MLMultiArrayShapeConstraintType::unspecified:
      break;
  }
  // Unspecified constraints and unknown types use the declared size.
  return shape[d];
}

std::map<int, std::string> CoherePipeline::loadVocabulary(const std::filesystem::path& vocabDir) {
  const std::string text = platform::readFile(vocabDir / "vocab.json");
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // A parse error is rethrown as dataCorrupted, with the file path in the message.
    throw platform::JsonCodingError::dataCorrupted(fmt::format("{}: {}", (vocabDir / "vocab.json").string(), e.what()));
  }
  const auto isText = [](const nlohmann::json& value) { return value.is_string(); };
  // The file must be one object whose values are all strings; anything else fails as
  // modelNotFound.
  if (!json.is_object() || !std::all_of(json.begin(), json.end(), isText)) {
    throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  }
  std::map<int, std::string> vocabulary;
  for (const auto& [key, piece] : json.items()) {
    // Keys that are not whole decimal ints are skipped. Keys naming the same id, such as "7" and
    // "+7", collapse to one entry, and the later one in iteration order wins.
    if (const auto id = decimalId(key)) vocabulary[*id] = piece.get<std::string>();
  }
  logger().info(fmt::format("Loaded vocabulary with {} tokens", vocabulary.size()));
  return vocabulary;
}

}  // namespace tesselaudio
