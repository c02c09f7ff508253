/*
 * Loads a streaming Sortformer model, either by compiling a local package or through the model hub
 * with one cache-replacing retry, and runs single inference steps on it. Both loaders pick compute
 * units, time the whole load and hand the model to the constructor, which allocates the six input
 * buffers once so that every copy of the set shares them. runMainModel fills those buffers,
 * predicts, and reads each of the three outputs under its "_out" name first and its plain name
 * second. embeddedConfig reads the chunk settings the model was exported with from its metadata.
 * The helpers in the anonymous namespace parse metadata integers, widen output arrays to floats
 * and name variants in log messages.
 */
#include "speech/Diarizer/Sortformer/SortformerModels.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/HostInfo.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/Shared/Repo.h"
#include "speech/Shared/SystemInfoReporter.h"

namespace tesselaudio {
namespace {

using platform::MLComputeUnits;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// A function-local static, built on first use and shared by every call in this file.
const AppLogger& logger() {
  static const AppLogger instance("SortformerModels");
  return instance;
}

// Uses the steady clock, so changes to the wall clock cannot skew the reported load times.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // A leading '+' is stripped because std::from_chars does not accept it for integers, while a '-'
  // stays in `text` for from_chars to parse. For example, "+12" gives 12 and "-5" gives -5, but
  // "+-5" is rejected because the '-' is then checked as a digit.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const bool minus = !plus && !text.empty() && text.front() == '-';
  const auto digits = minus ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // Values beyond 64 bits, such as "9223372036854775808", make from_chars report an out-of-range
  // error, so they give none.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The array's elements in row-major order as floats, when it holds one of `types`.
std::optional<std::vector<float>> scalars(const std::shared_ptr<const platform::MLFeatureValue>& value,
                                          std::initializer_list<MLMultiArrayDataType> types, std::string_view name,
                                          std::int64_t width) {
  // A missing output or an unaccepted element type gives none rather than an error, so the caller
  // can try the next output name or type.
  if (!value || !value->multiArrayValue()) return std::nullopt;
  const auto& array = *value->multiArrayValue();
  if (std::find(types.begin(), types.end(), array.dataType()) == types.end()) return std::nullopt;
  // Rows of `width` values, read by linear index.
  checkOutputShape(array, name, types, OutputRead::linear, {1, kAnyExtent, width},
                   outputFailure<&SortformerError::inferenceFailed>);
  // A contiguous float32 array is copied in one pass. Any other accepted type or layout is read
  // element by element through its linear index and converted with floatValue.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    const auto* values = static_cast<const float*>(array.dataPointer());
    return std::vector<float>(values, values + array.count());
  }
  std::vector<float> result(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i) result[static_cast<std::size_t>(i)] = array[i].floatValue();
  return result;
}

// Element 0 as an integer, when the output exists and holds any element.
std::optional<std::int64_t> firstInteger(const std::shared_ptr<const platform::MLFeatureValue>& value) {
  // An empty array counts as missing, so the caller falls back to the plain output name.
  if (!value || !value->multiArrayValue() || value->multiArrayValue()->count() == 0) return std::nullopt;
  return (*value->multiArrayValue())[0].int32Value();
}

// Narrows the count to int32, so callers must keep counts within 32 bits.
void writeLength(MLMultiArray& array, std::int64_t value) {
  array.set(0, platform::NSNumber(static_cast<std::int32_t>(value)));
}

// An unset variant counts as not high-context.
bool isHighContext(const std::optional<ModelNames::Sortformer::Variant>& variant) {
  using Variant = ModelNames::Sortformer::Variant;
  return variant && (*variant == Variant::highContextV2 || *variant == Variant::highContextV2_1);
}

// Used only to name the variant in the low-memory warning. A value outside the listed cases falls
// through to the empty string after the switch.
std::string_view caseName(ModelNames::Sortformer::Variant variant) {
  using Variant = ModelNames::Sortformer::Variant;
  switch (variant) {
    case Variant::fastV2: return "fastV2";
    case Variant::fastV2_1: return "fastV2_1";
    case Variant::balancedV2: return "balancedV2";
    case Variant::balancedV2_1: return "balancedV2_1";
    case Variant::highContextV2: return "highContextV2";
    case Variant::highContextV2_1: return "highContextV2_1";
    case Variant::efficientV2_1: return "efficientV2_1";
  }
  return "";
}

}  // namespace

// Every buffer is shaped from `config` and created once. Because the set holds them through
// shared_ptr, all copies of the set write the same arrays, which is why inference steps on copies
// must not overlap.
SortformerModels::SortformerModels(const SortformerConfig& config,
                                   std::shared_ptr<const platform::MLModel> main,
                                   double compilationDuration)
    : mainModel(std::move(main)),
      compilationDuration(compilationDuration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  // The assert is compiled out of release builds, so a null model there fails only when it is
  // first used.
  assert(mainModel);
  const auto f32 = MLMultiArrayDataType::float32;
  const auto i32 = MLMultiArrayDataType::int32;
  chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
  fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, f32);
  spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, f32);
  chunkLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
  fifoLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
  spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config,
                                        const std::filesystem::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits,
                                        std::stop_token stop) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = Clock::now();
  logger().info("Compiling main model...");
  // Checking for cancellation before the compile avoids starting the expensive compile needlessly.
  // The second check after it drops a model that finished after a stop request.
  platform::CancellationError::throwIfRequested(stop);
  // Compute units passed by the caller always override the recommendation.
  const auto units = computeUnits.value_or(recommendedComputeUnits(config));
  const auto configuration = MLModelConfigurationUtils::defaultConfiguration(units);
  std::shared_ptr<const platform::MLModel> model = platform::MLModel::compileAndLoad(mainModelPath, configuration, stop);
  platform::CancellationError::throwIfRequested(stop);
  logger().info(fmt::format("Loaded main Sortformer model (computeUnits={})", static_cast<int>(units)));
  // The elapsed time spans the compile and the load, and it is stored as compilationDuration.
  const double elapsed = secondsSince(start);
  logger().info(fmt::format("Models loaded in {:.2f}s", elapsed));
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    std::optional<MLComputeUnits> computeUnits, ProgressHandler progressHandler,
    std::stop_token stop) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = Clock::now();
  const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  // Checked before any download, so a configuration without a variant makes no network request.
  if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");

  const std::string name = config.modelVariant->fileName(config.precision);
  logger().info(fmt::format("Downloading Sortformer models from HuggingFace from bundle: {}...", name));
  const auto units = computeUnits.value_or(recommendedComputeUnits(config));
  SystemInfoReporter::shared().logIfNeeded(logger());

  const std::vector<std::string> names = {name};
  // The same download-and-load call serves both the first try and the single retry.
  auto attempt = [&] {
    return ModelHub::loadModelsOnce(Repo::sortformer, names, directory, units, name,
                                    DownloadConfig::default_(), progressHandler, stop);
  };
  // The cache identity is taken before the first attempt, and it is handed to the replacement step
  // below.
  const auto loadedSet = ModelCache::setIdentity(directory / Repo(Repo::sortformer).folderName());
  ModelHub::ModelMap models;
  try {
    models = attempt();
  } catch (...) {
    const auto error = std::current_exception();
    // Only failures that replacesAfterFailedLoad attributes to the cache lead to a retry. Every
    // other failure is rethrown unchanged.
    if (!ModelHub::replacesAfterFailedLoad(error, directory / Repo(Repo::sortformer).folderName(), logger())) throw;
    logger().info(fmt::format("Deleting {} and re-downloading\u2026", fmt::join(names, ", ")));
    try {
      // The one model name is passed as the set to replace, so the retry re-downloads that file
      // and nothing else.
      const std::set<std::string> leaving(names.begin(), names.end());
      ModelHub::replaceThroughStaging(Repo::sortformer, directory, name, {}, leaving, true, DownloadConfig::default_(),
                                      progressHandler, loadedSet, stop);
      models = attempt();
    } catch (...) {
      const auto second = std::current_exception();
      // After a failed retry, the size diagnosis is logged for every required name plus the
      // requested one, except when the failure was a cancellation. The retry's own error is then
      // rethrown.
      if (!RetryPolicy::isCancellation(second)) {
        auto required = ModelNames::getRequiredModelNames(Repo::sortformer, name);
        required.insert(names.begin(), names.end());
        ModelHub::logLoadFailureSizeDiagnosis(Repo::sortformer, directory, required, stop);
      }
      throw;
    }
  }

  const auto model = models.find(name);
  // A null entry under the name is treated like a missing one.
  if (model == models.end() || !model->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  logger().info(fmt::format("Sortformer models loaded from HuggingFace in {:.2f}s", elapsed));
  return SortformerModels(config, model->second, elapsed);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
  using Precision = ModelNames::Sortformer::ModelPrecision;
  // Only the fp16 high-context variants are considered. When the physical memory cannot be read,
  // all units are kept.
  if (isHighContext(config.modelVariant) && config.precision == Precision::fp16) {
    if (const auto bytes = platform::HostInfo::physicalMemoryBytes()) {
      // Dividing by 2^30 converts bytes to GiB. An 8 GiB machine (8,589,934,592 bytes) gives 8.0,
      // which is not below 8, so it keeps all units, while a 6 GiB machine gets CPU only.
      const double gib = static_cast<double>(*bytes) / static_cast<double>(1ULL << 30);
      if (gib < 8.0) {
        logger().warning(fmt::format(
            "Loading large fp16 {} head on a {:.1f}GB device with .cpuOnly to avoid the "
            "multi-minute ANE compile hang. Use SortformerConfig.precision = .palettized for an "
            "ANE-friendly ~330MB build, or pass computeUnits explicitly to override.",
            caseName(*config.modelVariant), gib));
        return MLComputeUnits::cpuOnly;
      }
    }
  }
  return MLComputeUnits::all;
}

platform::MLModelConfiguration SortformerModels::defaultConfiguration() {
  return MLModelConfigurationUtils::environmentDefaultConfiguration();
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  const auto& metadata = mainModel->modelDescription().metadata.creatorDefined;
  // A key that is missing and a value that does not parse both give none, and any such key makes
  // the whole result none. Negative values are accepted as written.
  auto read = [&](const std::string& key) -> std::optional<std::int64_t> {
    const auto entry = metadata.find(key);
    if (entry == metadata.end()) return std::nullopt;
    return parseInteger(entry->second);
  };
  const auto chunkLen = read("chunk_len");
  const auto left = read("chunk_left_context");
  const auto right = read("chunk_right_context");
  const auto fifoLen = read("fifo_len");
  const auto spkcacheLen = read("spkcache_len");
  if (!chunkLen || !left || !right || !fifoLen || !spkcacheLen) return std::nullopt;
  return EmbeddedConfig{*chunkLen, *left, *right, *fifoLen, *spkcacheLen};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
    std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
    const SortformerConfig& config, std::stop_token stop) const {
  // Padding with zeros: the previous chunk's values must never reach the model.
  memoryOptimizer->optimizedCopy(chunk, *chunkArray, 0, true);
  // The FIFO and the speaker cache are padded with zeros past their valid frames, the same as the
  // chunk.
  memoryOptimizer->optimizedCopy(fifo, *fifoArray, 0, true);
  memoryOptimizer->optimizedCopy(spkcache, *spkcacheArray, 0, true);
  // The model reads the lengths to tell valid frames from the zero padding.
  writeLength(*chunkLengthArray, chunkLength);
  writeLength(*fifoLengthArray, fifoLength);
  writeLength(*spkcacheLengthArray, spkcacheLength);

  // These keys must match the model's input names exactly.
  const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"chunk", chunkArray},
      {"chunk_lengths", chunkLengthArray},
      {"spkcache", spkcacheArray},
      {"spkcache_lengths", spkcacheLengthArray},
      {"fifo", fifoArray},
      {"fifo_lengths", fifoLengthArray},
  });
  // Passing `stop` lets a cancellation interrupt the prediction itself.
  const auto outputs = compatPrediction(*mainModel, inputs, {}, std::move(stop));
  auto output = [&](const char* name) { return outputs->featureValue(name); };
  const auto f32 = {MLMultiArrayDataType::float32};

  // Probabilities of any float width, widened as every other read of them does.
  auto predictions = scalars(output("speaker_preds_out"), kFloatOutputTypes, "speaker_preds_out", config.numSpeakers);
  // Falls back to the plain name when the "_out" output is missing or has an unaccepted type.
  if (!predictions) {
    predictions = scalars(output("speaker_preds"), kFloatOutputTypes, "speaker_preds", config.numSpeakers);
  }
  if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

  auto length = firstInteger(output("chunk_pre_encoder_lengths_out"));
  if (!length) length = firstInteger(output("chunk_pre_encoder_lengths"));
  if (!length) {
    throw SortformerError::inferenceFailed(
        "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }

  const std::int64_t dims = config.preEncoderDims;
  // Embeddings are tried as float32 under "_out", then as float32 under the plain name, and then
  // as float16 under "_out" only.
  auto embeddings = scalars(output("chunk_pre_encoder_embs_out"), f32, "chunk_pre_encoder_embs_out", dims);
  if (!embeddings) embeddings = scalars(output("chunk_pre_encoder_embs"), f32, "chunk_pre_encoder_embs", dims);
  if (!embeddings) {
    embeddings = scalars(output("chunk_pre_encoder_embs_out"), {MLMultiArrayDataType::float16},
                         "chunk_pre_encoder_embs_out", dims);
  }
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

  // The predictions and embeddings are returned in full. Trimming to chunkLength rows is left to
  // the caller.
  return MainModelOutput{std::move(*predictions), std::move(*embeddings), *length};
}

}  // namespace tesselaudio
