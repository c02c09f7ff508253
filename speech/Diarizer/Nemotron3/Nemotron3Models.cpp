/*
 * Holds one loaded Nemotron 3 diarization network, its silence embedding and, for the split graph,
 * a CPU pre-encode projection, and runs one chunk per call through it. The constructor allocates
 * the input arrays and output backings once from the config. run() fills them with chunk, cache,
 * FIFO and lengths; runSplit() projects the mel frames itself and packs the rows with an attention
 * bias and an output mask. Both predict through predictAndReadBack, and floats() copies outputs
 * out. Each call overwrites the same buffers, so calls must not overlap. Loading fetches the set
 * from the hub or opens a local folder, then checks the assets.
 */
#include "speech/Diarizer/Nemotron3/Nemotron3Models.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/dsp/VectorOps.h"
#include "platform/ml/Float16.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"
#include "platform/sys/FileIO.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Error.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Rows of the split graph's projection: eight stacked mel frames of 128 bands.
constexpr std::int64_t kProjectionRows = 1024;
// Byte size of the [1024,512] float32 projection that the load error names: 1024 × 512 × 4.
// runSplit also requires kProjectionRows × preEncoderDims values, so only a config with 512 dims
// passes both checks.
constexpr std::uintmax_t kProjectionBytes = 2'097'152;
// Written into attn_bias for every packed row past the used ones; those rows also get 0 in
// output_mask.
constexpr float kPaddingBias = -30000.0f;

// floatsFromBytes copies the asset bytes straight into floats, which reads them correctly only on
// a little-endian host.
static_assert(std::endian::native == std::endian::little, "the float assets are little-endian");

const AppLogger& logger() {
  // Built on first use and shared by every function in this file.
  static const AppLogger instance("Nemotron3Models");
  return instance;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

float* floatData(const MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

// An ordinary dense array of zeros.
std::shared_ptr<MLMultiArray> plainArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
  return std::make_shared<MLMultiArray>(std::move(shape), type);
}

// A backing of the type the model declares for `name`, float16 when it declares none.
std::shared_ptr<MLMultiArray> outputBacking(const platform::MLModel& model, const std::string& name,
                                            std::vector<std::int64_t> shape) {
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  const auto found = outputs.find(name);
  auto type = MLMultiArrayDataType::float16;
  // A declared multi-array constraint sets the element type. An output the description lacks, or
  // one without a constraint, falls back to float16.
  if (found != outputs.end() && found->second.multiArrayConstraint) type = found->second.multiArrayConstraint->dataType;
  return plainArray(std::move(shape), type);
}

// The output under `name`; a backed output is its backing. A network without it is the error, never
// the zeros of a backing the runtime refused.
std::shared_ptr<MLMultiArray> outputArray(const platform::MLFeatureProvider& result, const char* name) {
  return requiredOutputArray(result, name, outputFailure<&Nemotron3Error::inferenceFailed>);
}

void writeLength(MLMultiArray& array, std::int64_t value) {
  // Each length array is a one-element int32 array, so the value is narrowed to int32.
  array.set(0, platform::NSNumber(static_cast<std::int32_t>(value)));
}

std::vector<float> floatsViaSubscript(const MLMultiArray& array, std::int64_t count) {
  // The slow path: one subscript read per element, which copes with any element type and any
  // stride.
  std::vector<float> values(size(count));
  for (std::int64_t i = 0; i < count; ++i) values[size(i)] = array[i].floatValue();
  return values;
}

// Copies `rows` rows of `cols` elements, `rowStride` elements apart, out of the array's memory.
std::vector<float> stridedRows(const MLMultiArray& array, std::int64_t rows, std::int64_t cols, std::int64_t rowStride) {
  std::vector<float> values(size(rows * cols));
  // Any type other than float32 is read as 16-bit halves; floats() calls this only for float32 and
  // float16.
  if (array.dataType() == MLMultiArrayDataType::float32) {
    const float* source = floatData(array);
    for (std::int64_t r = 0; r < rows; ++r) {
      // Each row starts rowStride elements after the previous one, so the padding of aligned rows
      // is skipped. With cols 8 and rowStride 16, elements 0–7 and 16–23 are read, and so on.
      std::memcpy(values.data() + r * cols, source + r * rowStride, size(cols) * sizeof(float));
    }
  } else {
    const auto* source = static_cast<const std::uint16_t*>(array.dataPointer());
    for (std::int64_t r = 0; r < rows; ++r) {
      platform::convertFloat16ToFloat(source + r * rowStride, values.data() + r * cols, size(cols));
    }
  }
  return values;
}

// The file's bytes, or none when it cannot be read.
std::optional<std::string> readBytes(const fs::path& file) {
  // Only platform::Error becomes none; any other exception still propagates.
  try {
    return platform::readFile(file);
  } catch (const platform::Error&) {
    return std::nullopt;
  }
}

std::vector<float> floatsFromBytes(const std::string& bytes) {
  // Trailing bytes that do not make a whole float are dropped: 10 bytes give 2 floats, and an
  // empty file gives none.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

std::string describe(const std::exception& error) {
  // Prefers the platform error's own description over what().
  if (const auto* own = dynamic_cast<const platform::Error*>(&error)) return own->description();
  return error.what();
}

}  // namespace

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<const platform::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : config(config),
      model(std::move(model)),
      silenceEmbedding(std::move(silenceEmbedding)),
      preEncodeProjection(std::move(preEncodeProjection)),
      compilationDuration(compilationDuration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  // The model must be non-null, because the backings below read its description.
  assert(this->model);
  const auto f32 = MLMultiArrayDataType::float32;
  const auto i32 = MLMultiArrayDataType::int32;
  const std::int64_t dims = config.preEncoderDims;
  const std::int64_t window = config.chunkEncFrames();
  const std::int64_t packed = config.packedFrames();
  // The chunk, cache and FIFO arrays come from the memory optimizer and are reused by every run.
  // Their shapes fix the config that checkCall later demands.
  chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
  spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, dims}, f32);
  fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, dims}, f32);
  chunkLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
  spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
  fifoLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
  // Only the split graph takes packed input, so the packed, bias and mask arrays exist only then;
  // runSplit refuses to run without them.
  if (config.splitGraph) {
    packedArray = memoryOptimizer->createAlignedArray({1, packed, dims}, f32);
    attnBiasArray = plainArray({1, 1, 1, packed}, f32);
    outputMaskArray = plainArray({1, packed, 1}, f32);
  }
  predsBacking = outputBacking(*this->model, "speaker_preds", {1, packed, config.numSpeakers});
  hiresBacking = outputBacking(*this->model, "speaker_preds_10ms",
                               {1, packed * config.upsampleFactor, config.numSpeakers});
  // The split graph computes the embeddings on the CPU, so only the full graph gets an embeddings
  // backing.
  if (!config.splitGraph) embsBacking = outputBacking(*this->model, "chunk_pre_encode_embs", {1, window, dims});
  predictionOptions = std::make_shared<platform::MLPredictionOptions>();
  // The backings are given to the runtime to receive the outputs; predict() may clear this map for
  // good.
  predictionOptions->outputBackings = {{"speaker_preds", predsBacking}, {"speaker_preds_10ms", hiresBacking}};
  if (embsBacking) predictionOptions->outputBackings["chunk_pre_encode_embs"] = embsBacking;
}

void Nemotron3Models::checkCall(std::span<const float> chunk, std::int64_t chunkLength,
                                const Nemotron3StreamingState& state, const Nemotron3Config& other,
                                std::int64_t chunkValues) const {
  auto refuse = [](const std::string& message) { throw Nemotron3Error::invalidState(message); };
  // Only the fields that decide buffer shapes are compared, so a config that differs elsewhere,
  // such as in splitGraph, passes.
  if (other.chunkEncFrames() != config.chunkEncFrames() || other.fifoLen != config.fifoLen ||
      other.spkcacheLen != config.spkcacheLen || other.subsamplingFactor != config.subsamplingFactor ||
      other.melFeatures != config.melFeatures || other.preEncoderDims != config.preEncoderDims ||
      other.numSpeakers != config.numSpeakers || other.upsampleFactor != config.upsampleFactor) {
    refuse("configuration differs from the one the model buffers were made for");
  }
  const std::int64_t dims = config.preEncoderDims;
  // chunkValues is the length the caller's path reads: the chunk array's count for run(), and
  // window × kProjectionRows for runSplit().
  if (chunk.size() < size(chunkValues)) {
    refuse(fmt::format("chunk holds {} values, needs {}", chunk.size(), chunkValues));
  }
  if (chunkLength < 0 || chunkLength > config.chunkMelFrames()) {
    refuse(fmt::format("chunkLength {} outside 0...{}", chunkLength, config.chunkMelFrames()));
  }
  // The lengths must fit the buffers, and the state vectors must hold at least the full
  // capacities, because the copies read up to them.
  if (state.spkcacheLength < 0 || state.spkcacheLength > config.spkcacheLen) {
    refuse(fmt::format("spkcacheLength {} outside 0...{}", state.spkcacheLength, config.spkcacheLen));
  }
  if (state.fifoLength < 0 || state.fifoLength > config.fifoLen) {
    refuse(fmt::format("fifoLength {} outside 0...{}", state.fifoLength, config.fifoLen));
  }
  if (state.spkcache.size() < size(dims * config.spkcacheLen)) {
    refuse(fmt::format("spkcache holds {} values, needs {}", state.spkcache.size(), dims * config.spkcacheLen));
  }
  if (state.fifo.size() < size(dims * config.fifoLen)) {
    refuse(fmt::format("fifo holds {} values, needs {}", state.fifo.size(), dims * config.fifoLen));
  }
}

std::unique_ptr<platform::MLFeatureProvider> Nemotron3Models::predict(const platform::MLFeatureProvider& features,
                                                                       std::stop_token stop) const {
  // The shared options with this call's stop.
  const auto options = [&] {
    // Each call copies the shared options and sets its own stop token there, so the token never
    // reaches the shared set; the backings map comes along with the copy.
    platform::MLPredictionOptions own = *predictionOptions;
    own.stopToken = stop;
    return own;
  };
  try {
    return model->prediction(features, options());
  } catch (const platform::CancellationError&) {
    // Cancellation is rethrown as it is and never taken for a rejected backing.
    throw;
  } catch (const std::exception& error) {
    // With no backings left to drop, the error is the model's own and propagates.
    if (predictionOptions->outputBackings.empty()) throw;
    logger().warning("Output backings rejected (" + describe(error) + "); retrying without them");
    // Shared by every copy: from now on no prediction of this set uses backings.
    predictionOptions->outputBackings.clear();
    // One retry per call; a failure here propagates.
    return model->prediction(features, options());
  }
}

std::unique_ptr<platform::MLFeatureProvider> Nemotron3Models::predictAndReadBack(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs, std::chrono::steady_clock::time_point start,
    Output& output, std::stop_token stop) const {
  const platform::MLDictionaryFeatureProvider features(inputs);
  // inputPrepSeconds runs from the caller's start, so it includes the array copies or the split
  // projection done before this call.
  output.inputPrepSeconds = secondsSince(start);
  auto clock = Clock::now();
  auto result = predict(features, std::move(stop));
  output.predictSeconds = secondsSince(clock);
  clock = Clock::now();
  // Frames of one probability per speaker, read by linear index.
  const auto speakerRows = [&](const char* name) {
    const auto array = outputArray(*result, name);
    // Each output must be {1, any, numSpeakers} in a float type before floats() reads it; a wrong
    // shape fails through inferenceFailed.
    checkOutputShape(*array, name, kFloatOutputTypes, OutputRead::linear, {1, kAnyExtent, config.numSpeakers},
                     outputFailure<&Nemotron3Error::inferenceFailed>);
    return floats(*array);
  };
  output.predictions = speakerRows("speaker_preds");
  output.highResPredictions = speakerRows("speaker_preds_10ms");
  output.readbackSeconds = secondsSince(clock);
  // The result is returned so run() can still read the embeddings output from it.
  return result;
}

Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state, const Nemotron3Config& config,
                                             std::stop_token stop) const {
  // Checked before any buffer is written, so a refused call leaves the buffers as the last run
  // left them.
  checkCall(chunk, chunkLength, state, config, chunkArray->count());
  Output output;
  const auto start = Clock::now();
  memoryOptimizer->optimizedCopy(chunk, *chunkArray, 0, true);
  memoryOptimizer->optimizedCopy(state.spkcache, *spkcacheArray, 0, true);
  memoryOptimizer->optimizedCopy(state.fifo, *fifoArray, 0, true);
  writeLength(*chunkLengthArray, chunkLength);
  writeLength(*spkcacheLengthArray, state.spkcacheLength);
  writeLength(*fifoLengthArray, state.fifoLength);
  const auto result = predictAndReadBack({{"chunk", chunkArray},
                                          {"chunk_lengths", chunkLengthArray},
                                          {"spkcache", spkcacheArray},
                                          {"spkcache_lengths", spkcacheLengthArray},
                                          {"fifo", fifoArray},
                                          {"fifo_lengths", fifoLengthArray}},
                                         start, output, std::move(stop));
  const auto readStart = Clock::now();
  // Without embeddings the speaker cache would fill with the zeros of a refused backing.
  const auto embeddings = optionalOutputArray(*result, "chunk_pre_encode_embs");
  if (!embeddings) throw Nemotron3Error::inferenceFailed("Missing chunk_pre_encode_embs output");
  output.chunkEmbeddings = floats(*embeddings);
  output.readbackSeconds += secondsSince(readStart);
  // The valid length in encoder frames, rounded up: 100 mel frames with a subsampling factor of 8
  // give 13.
  output.chunkLength = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
  return output;
}

Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config, std::stop_token stop) const {
  // These exist only when the models were built for the split graph.
  if (!packedArray || !attnBiasArray || !outputMaskArray || !preEncodeProjection) {
    throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
  }
  const std::int64_t dims = this->config.preEncoderDims;
  const std::int64_t window = this->config.chunkEncFrames();
  checkCall(chunk, chunkLength, state, config, window * kProjectionRows);
  // The projection must be kProjectionRows × preEncoderDims values, the shape the multiply below
  // reads.
  if (preEncodeProjection->size() != size(kProjectionRows * dims)) {
    throw Nemotron3Error::invalidState(fmt::format("pre-encode projection holds {} values, needs {}",
                                                   preEncodeProjection->size(), kProjectionRows * dims));
  }
  Output output;
  const auto start = Clock::now();

  // E = X × P: each row of X is s consecutive mel frames.
  output.chunkEmbeddings.resize(size(window * dims));
  // Each encoder frame's kProjectionRows mel values times the projection give its embedding. The
  // product of window × kProjectionRows and kProjectionRows × dims is window × dims, holding every
  // window row, valid or not.
  platform::dsp::matrixMultiply(chunk.first(size(window * kProjectionRows)), *preEncodeProjection,
                                output.chunkEmbeddings, static_cast<int>(window), static_cast<int>(kProjectionRows),
                                static_cast<int>(dims));

  // Only the valid rows of cache, FIFO and chunk are packed; the rest is zeros.
  const std::int64_t valid = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
  const std::int64_t cacheRows = state.spkcacheLength;
  const std::int64_t fifoRows = state.fifoLength;
  // Example: 10 cached rows, 5 FIFO rows and 100 valid mel frames at factor 8 give 13 chunk rows
  // and 28 used rows. Rows 28 onward are zeroed and take kPaddingBias and a mask of 0.
  const std::int64_t used = cacheRows + fifoRows + valid;
  const std::int64_t packed = this->config.packedFrames();
  // The row stride comes from the aligned array, which may pad each row beyond dims.
  const std::int64_t rowStride = packedArray->strides()[1];
  float* rows = floatData(*packedArray);
  auto putRows = [&](std::int64_t at, const float* from, std::int64_t count) {
    for (std::int64_t r = 0; r < count; ++r) std::memcpy(rows + (at + r) * rowStride, from + r * dims, size(dims) * sizeof(float));
  };
  putRows(0, state.spkcache.data(), cacheRows);
  putRows(cacheRows, state.fifo.data(), fifoRows);
  putRows(cacheRows + fifoRows, output.chunkEmbeddings.data(), valid);
  // The array is reused, so rows left over from the previous call are cleared.
  std::fill(rows + used * rowStride, rows + packed * rowStride, 0.0f);
  float* bias = floatData(*attnBiasArray);
  float* mask = floatData(*outputMaskArray);
  std::fill(bias, bias + used, 0.0f);
  std::fill(bias + used, bias + packed, kPaddingBias);
  std::fill(mask, mask + used, 1.0f);
  std::fill(mask + used, mask + packed, 0.0f);
  predictAndReadBack({{"packed", packedArray}, {"attn_bias", attnBiasArray}, {"output_mask", outputMaskArray}},
                     start, output, std::move(stop));
  // The valid row count is reported, while chunkEmbeddings keeps the full window.
  output.chunkLength = valid;
  return output;
}

std::vector<float> Nemotron3Models::floats(const MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::int64_t count = array.count();
  // An empty array's memory may be no memory at all.
  if (count == 0) return {};
  const auto type = array.dataType();
  const bool rowCopyable = type == MLMultiArrayDataType::float32 || type == MLMultiArrayDataType::float16;
  // Only float32 or float16 with a unit last stride can be copied row by row; anything else goes
  // element by element.
  if (!rowCopyable || strides.empty() || strides.back() != 1) return floatsViaSubscript(array, count);
  const std::size_t rank = shape.size();
  // Leading dimensions of 1 make the array one matrix of its last two dimensions, copied with its
  // row stride: {1, 40, 8} gives 40 rows of 8.
  const bool matrix = rank > 1 && std::all_of(shape.begin(), shape.end() - 2, [](std::int64_t d) { return d == 1; });
  if (matrix) return stridedRows(array, shape[rank - 2], shape[rank - 1], strides[rank - 2]);
  // A contiguous array of any other shape is copied as one row of count elements.
  if (array.isContiguous()) return stridedRows(array, 1, count, count);
  return floatsViaSubscript(array, count);
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     platform::MLComputeUnits computeUnits,
                                                     const ProgressHandler& progressHandler, std::stop_token stop) {
  // Steps in order: discard a stale downloaded set, fetch the model when its compiled file is
  // missing, fetch only the top-level assets still missing, mark the set with the weights version,
  // then open it.
  const Repo repo(Repo::nemotron3Diarization);
  // Without a cache directory the default models directory is the root.
  const fs::path root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const fs::path folder = root / repo.folderName();
  // The same relative path names the model in the repository and under the local folder.
  const std::string modelPath = config.hubSubdirectory() + "/" + config.modelFileName;
  const fs::path modelURL = folder / modelPath;

  discardStaleCache(folder, stop);
  // The model is fetched only when its compiled file is absent; otherwise the cached copy is used
  // as it is.
  if (!fs::exists(modelURL / ModelCache::kCompiledModelFile)) {
    logger().info("Downloading " + modelPath + " from " + repo.remotePath() + "...");
    ModelHub::download(repo, modelPath, folder, DownloadConfig::default_(), progressHandler, {}, stop);
  }

  std::set<std::string> missing;
  // The silence embedding is always required; the projection only for the split graph.
  std::vector<std::string> required = {std::string(ModelNames::Nemotron3::silenceEmbeddingFile)};
  if (config.splitGraph) required.emplace_back(ModelNames::Nemotron3::preEncodeProjectionFile);
  for (const auto& name : required) {
    if (!fs::exists(folder / name)) missing.insert(name);
  }
  if (!missing.empty()) {
    // Exactly the missing top-level assets; folders are not descended into.
    const ModelHub::ShouldSkip skip = [missing](const std::string& path) { return !missing.contains(path); };
    ModelHub::download(repo, "", folder, DownloadConfig::default_(), {}, skip, stop);
  }

  // The next load of a set without the marker fetches everything again: wasteful, not wrong.
  ModelCache::writeIntoDownloadedSet(folder, std::string(ModelNames::Nemotron3::weightsVersionFile),
                                     std::string(ModelNames::Nemotron3::weightsVersion) + "\n", stop);
  return loadModelAndAssets(config, modelURL, folder, computeUnits, stop);
}

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::MLComputeUnits computeUnits, std::stop_token stop) {
  // A local folder: no download, no version check and no stale-set removal. The model and assets
  // sit side by side in `directory`.
  return loadModelAndAssets(config, directory / config.modelFileName, directory, computeUnits, stop);
}

void Nemotron3Models::discardStaleCache(const fs::path& folder, std::stop_token stop) {
  // symlink_status makes a symbolic link count even when its target is gone; only a path with
  // nothing at it returns here.
  if (!fs::exists(fs::symlink_status(folder))) return;
  const auto marker = readBytes(folder / ModelNames::Nemotron3::weightsVersionFile);
  std::optional<std::string> tag;
  // An unreadable marker, or one that is not valid UTF-8, leaves no tag. No tag never matches the
  // current version, so such a set counts as stale.
  if (marker && platform::text::isValidUtf8(*marker)) tag = platform::text::trimWhitespaceAndNewlines(*marker);
  if (tag == ModelNames::Nemotron3::weightsVersion) return;
  // Only a set downloaded here goes; the user's stays as it is.
  if (ModelCache::isUsersSet(folder)) return;
  logger().info("Cached Nemotron 3 models are from " + tag.value_or("an earlier release") + "; replacing with " +
                std::string(ModelNames::Nemotron3::weightsVersion) + ".");
  // Removes the downloaded set so the download steps that follow fetch it afresh.
  ModelCache::removeDownloadedSet(folder, std::move(stop));
}

Nemotron3Models Nemotron3Models::loadModelAndAssets(const Nemotron3Config& config, const fs::path& modelURL,
                                                    const fs::path& assetsDirectory,
                                                    platform::MLComputeUnits computeUnits, std::stop_token stop) {
  const auto start = Clock::now();
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  std::shared_ptr<const platform::MLModel> model;
  // The compiled model is preferred; otherwise the .mlpackage with the same stem is compiled here.
  if (fs::exists(modelURL)) {
    model = ModelHub::openCompiledModel(modelURL, configuration, stop);
  } else {
    const fs::path package = fs::path(modelURL).replace_extension(".mlpackage");
    if (!fs::exists(package)) {
      throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                            modelURL.parent_path().string());
    }
    // Cancellation is checked before the compile and again after the model opens.
    platform::CancellationError::throwIfRequested(stop);
    model = ModelHub::openCompiledModel(platform::MLModel::compileModel(package), configuration, stop);
  }
  platform::CancellationError::throwIfRequested(stop);

  const auto silenceBytes = readBytes(assetsDirectory / ModelNames::Nemotron3::silenceEmbeddingFile);
  if (!silenceBytes) {
    throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + assetsDirectory.string());
  }
  auto silence = floatsFromBytes(*silenceBytes);
  // The silence embedding must hold exactly preEncoderDims floats.
  if (static_cast<std::int64_t>(silence.size()) != config.preEncoderDims) {
    throw Nemotron3Error::modelLoadFailed(
        fmt::format("learnable_sil_emb.bin has {} floats, expected {}", silence.size(), config.preEncoderDims));
  }

  std::optional<std::vector<float>> projection;
  if (config.splitGraph) {
    const auto bytes = readBytes(assetsDirectory / ModelNames::Nemotron3::preEncodeProjectionFile);
    // The projection must be exactly kProjectionBytes long; a missing or unreadable file gives the
    // same error.
    if (!bytes || bytes->size() != kProjectionBytes) {
      throw Nemotron3Error::modelLoadFailed("Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " +
                                            assetsDirectory.string());
    }
    projection = floatsFromBytes(*bytes);
  }

  // The duration covers opening or compiling the model and reading the assets.
  const double duration = secondsSince(start);
  logger().info(fmt::format("Loaded Nemotron 3 diarization model in {:.2f}s", duration));
  return Nemotron3Models(config, std::move(model), std::move(silence), std::move(projection), duration);
}

}  // namespace tesselaudio
