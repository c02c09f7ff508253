/*
 * Loads the offline Sortformer network, either from a path or through the model hub, and runs it
 * one window at a time. Both loaders time the load and pass the model to the constructor, which
 * allocates the "mel" and "mel_length" input arrays once, sized from the config's window.
 * runOffline rewrites those two arrays in place for each window, runs the prediction and reads
 * "speaker_preds" into a flat vector through scalars. The arrays are state shared by every copy of
 * a set, so windows run on one set must not overlap.
 */
#include "speech/Diarizer/Sortformer/OfflineSortformerModels.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
  static const AppLogger instance("OfflineSortformerModels");
  return instance;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The output's elements in order, when it is a numeric array of at least `needed` elements.
std::optional<std::vector<float>> scalars(const std::shared_ptr<const platform::MLFeatureValue>& value,
                                          std::string_view name, std::int64_t needed) {
  // A null value or an output that is not an array gives nullopt, which runOffline reports as
  // inferenceFailed.
  if (!value || !value->multiArrayValue()) return std::nullopt;
  const auto& array = *value->multiArrayValue();
  // Frames of four speaker scores, read by linear index.
  constexpr OutputFailure kFail = outputFailure<&SortformerError::insufficientPredsLength>;
  // Outputs whose type or shape do not fit are rejected here, reported through the same
  // insufficientPredsLength failure as a short output.
  checkOutputShape(array, name, kFloatOutputTypes, OutputRead::linear, {1, kAnyExtent, 4}, kFail);
  // With the default `needed` of 0, any element count passes this check.
  if (array.count() < needed) {
    kFail(fmt::format("Model output \"{}\" holds {} values; {} are needed", name, array.count(), needed));
  }
  std::vector<float> result(static_cast<std::size_t>(array.count()));
  // An empty array's memory may be no memory at all.
  if (result.empty()) return result;
  // A dense float32 array is copied in one step. Any other layout or element type is converted
  // element by element through floatValue.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(result.data(), array.dataPointer(), result.size() * sizeof(float));
    return result;
  }
  for (std::int64_t i = 0; i < array.count(); ++i) result[static_cast<std::size_t>(i)] = array[i].floatValue();
  return result;
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<const platform::MLModel> main,
                                                 double compilationDuration)
    : mainModel(std::move(main)),
      compilationDuration(compilationDuration),
      config(config),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  // Checked only in debug builds; a null model would fail at the first prediction.
  assert(mainModel);
  // Allocated once here and reused by every window, so runOffline relies on this shape matching
  // config.windowMelFrames() and config.melFeatures.
  melArray = memoryOptimizer->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                 MLMultiArrayDataType::float32);
  melLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      platform::MLComputeUnits computeUnits, std::stop_token stop) {
  const auto start = Clock::now();
  // Cancellation is checked before and after the load, so a stop requested during compilation
  // still throws even if the load itself returns.
  platform::CancellationError::throwIfRequested(stop);
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  // A ".mlmodelc" folder is opened as it is; any other path is compiled first, which is the slow
  // case.
  std::shared_ptr<const platform::MLModel> model =
      modelPath.extension() == ".mlmodelc" ? ModelHub::openCompiledModel(modelPath, configuration, stop)
                                           : platform::MLModel::compileAndLoad(modelPath, configuration, stop);
  platform::CancellationError::throwIfRequested(stop);
  // Measured before the constructor runs, so the time spent allocating the input arrays is not
  // included.
  const double duration = secondsSince(start);
  logger().info(fmt::format("Loaded offline Sortformer model in {:.2f}s (computeUnits={})", duration,
                            static_cast<int>(computeUnits)));
  return OfflineSortformerModels(config, std::move(model), duration);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    platform::MLComputeUnits computeUnits, const ProgressHandler& progressHandler, std::stop_token stop) {
  const auto start = Clock::now();
  // Without a cache directory, the library's default models folder is used.
  const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const std::string name = ModelNames::Sortformer::offlineBundle(config.precision);
  logger().info("Downloading offline Sortformer model: " + name + "...");
  const auto models = ModelHub::loadModels(Repo::sortformer, {name}, directory, computeUnits, name,
                                           DownloadConfig::default_(), progressHandler, stop);
  const auto model = models.find(name);
  // A missing key and a null model are both reported as modelLoadFailed.
  if (model == models.end() || !model->second) {
    throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
  }
  const double duration = secondsSince(start);
  logger().info(fmt::format("Offline Sortformer model loaded from HuggingFace in {:.2f}s", duration));
  return OfflineSortformerModels(config, model->second, duration);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames, std::int64_t neededValues) const {
  const std::int64_t window = config.windowMelFrames();
  const std::int64_t bands = config.melFeatures;
  // Frames beyond the window are ignored. For example, with a window of 100 frames, validMelFrames
  // 130 copies 100 frames, and validMelFrames 40 copies 40 and zeroes the other 60.
  const std::int64_t valid = std::min(window, validMelFrames);
  assert(static_cast<std::int64_t>(melTimeMajor.size()) >= valid * bands);

  // Band-major, and every element written, so nothing of the previous window stays behind. Blocks
  // of frames keep both the reads and the writes within cache.
  auto* mel = static_cast<float*>(melArray->dataPointer());
  // Elements are written through the array's own strides instead of assuming a dense layout.
  const std::int64_t bandStride = melArray->strides()[1];
  const std::int64_t frameStride = melArray->strides()[2];
  constexpr std::int64_t kBlock = 32;
  // Transposes frame-major input into band-major rows in blocks of 32 frames, so the strided reads
  // of each block stay close together.
  for (std::int64_t t0 = 0; t0 < valid; t0 += kBlock) {
    const std::int64_t t1 = std::min(valid, t0 + kBlock);
    for (std::int64_t b = 0; b < bands; ++b) {
      float* row = mel + b * bandStride;
      for (std::int64_t t = t0; t < t1; ++t) row[t * frameStride] = melTimeMajor[static_cast<std::size_t>(t * bands + b)];
    }
  }
  // Zeroes the frames after the valid ones in every band, because the previous window's values
  // would otherwise remain there.
  for (std::int64_t b = 0; b < bands; ++b) {
    float* row = mel + b * bandStride;
    for (std::int64_t t = valid; t < window; ++t) row[t * frameStride] = 0.0f;
  }
  // Fits in int32 because `valid` never exceeds the window size.
  melLengthArray->set(0, platform::NSNumber(static_cast<std::int32_t>(valid)));

  const platform::MLDictionaryFeatureProvider inputs(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"mel", melArray}, {"mel_length", melLengthArray}});
  // A failed prediction throws the runtime's error straight through.
  const auto outputs = mainModel->prediction(inputs);
  auto predictions = scalars(outputs->featureValue("speaker_preds"), "speaker_preds", neededValues);
  if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds");
  return std::move(*predictions);
}

}  // namespace tesselaudio
