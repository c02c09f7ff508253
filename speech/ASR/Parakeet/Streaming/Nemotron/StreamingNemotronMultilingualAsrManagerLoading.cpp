// Loading of StreamingNemotronMultilingualAsrManager: model folders, shared model sets, model
// preparation and warm-up.

#include "speech/Shared/Download/ModelCache.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Environment.h"
#include "platform/sys/FileError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tesselaudio {

namespace fs = std::filesystem;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Manager = StreamingNemotronMultilingualAsrManager;
using ModelPtr = std::shared_ptr<const MLModel>;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

namespace {

// The logger category shared by the loading and preload paths.
constexpr const char* kCategory = "NemotronMultilingualStreaming";
// Width of a projected encoder frame, fixed by the model family.
constexpr std::int64_t kProjectionWidth = 640;

// One optional step model of a model folder, in loading order.
struct StepAsset {
  // The file name base; ".mlmodelc" or ".mlpackage" is appended to find the bundle.
  const char* stem;
  // Where loadStepModels installs this model in the recogniser's State.
  ModelPtr Manager::State::*field;
  // Where preloadShared stores this model in the shared record; loadFromShared copies it from
  // there into State.
  ModelPtr SharedNemotronMultilingualModels::*sharedField;
  // The compute-unit switch of loadModels(); none loads with the base configuration.
  const char* computeUnits;
  // Logged by loadModels() once loaded; none logs nothing.
  const char* loadedLine;
};

// The order matters. The fused models are listed from highest to lowest priority, so when a lower
// one comes up, outranked() can see whether a higher one was already loaded.
const StepAsset kStepAssets[] = {
    {"decoder", &Manager::State::decoder, &SharedNemotronMultilingualModels::decoder, Manager::kDecoderComputeUnits,
     nullptr},
    {"joint", &Manager::State::joint, &SharedNemotronMultilingualModels::joint, Manager::kJointComputeUnits, nullptr},
    {"decoder_joint_argmax", &Manager::State::decoderJointArgmax, &SharedNemotronMultilingualModels::decoderJointArgmax,
     Manager::kDecoderJointComputeUnits, "Loaded decoder_joint_argmax — using triple-fusion inner-loop path"},
    {"decoder_joint_noencproj", &Manager::State::decoderJointNoEncProj,
     &SharedNemotronMultilingualModels::decoderJointNoEncProj, nullptr,
     "Loaded decoder_joint_noencproj — using B3+B1 inner-loop path"},
    {"decoder_joint", &Manager::State::decoderJoint, &SharedNemotronMultilingualModels::decoderJoint, nullptr,
     "Loaded decoder_joint — using merged inner-loop path"},
    {"joint_noencproj_batched", &Manager::State::jointNoEncProjBatched,
     &SharedNemotronMultilingualModels::jointNoEncProjBatched, Manager::kJointBatchedComputeUnits,
     "Loaded joint_noencproj_batched — smart speculative-blank path available"},
};

std::string compiledName(const StepAsset& asset) { return std::string(asset.stem) + ".mlmodelc"; }
std::string packageName(const StepAsset& asset) { return std::string(asset.stem) + ".mlpackage"; }

bool entryExists(const fs::path& path) {
  std::error_code error;
  // symlink_status means a dangling symlink still counts as present; any error counts as absent.
  return fs::exists(fs::symlink_status(path, error));
}

bool assetPresent(const fs::path& folder, const StepAsset& asset) {
  return entryExists(folder / compiledName(asset)) || entryExists(folder / packageName(asset));
}

// The fused step models stand in priority: argmax, then without projection, then merged; a lower
// one is tried only while no higher one is held.
template <typename Holder>
bool outranked(const StepAsset& asset, const Holder& holder, ModelPtr Holder::*argmax, ModelPtr Holder::*noEncProj) {
  const std::string stem = asset.stem;
  // With only decoder_joint_noencproj loaded, decoder_joint is skipped; with argmax loaded, both
  // lower fused models are skipped.
  if (stem == "decoder_joint_noencproj") return holder.*argmax != nullptr;
  if (stem == "decoder_joint") return holder.*argmax != nullptr || holder.*noEncProj != nullptr;
  // The bare decoder, the bare joint and the batched joint are never outranked.
  return false;
}

std::string upperCased(std::string text) {
  // Each character goes through unsigned char, so bytes above 127 never reach toupper as negative
  // values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

ArrayPtr zeros(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
  return std::make_shared<MLMultiArray>(shape, type);
}

ArrayPtr int32Filled(const std::vector<std::int64_t>& shape, std::int64_t value) {
  auto array = zeros(shape, MLMultiArrayDataType::int32);
  // Only element 0 is set. Callers use this for one-element shapes such as {1} and {1, 1}.
  array->set(0, value);
  return array;
}

// A warm-up prediction: its result is dropped and its failure ignored; a stop ends it.
void warmupPrediction(const MLModel& model, const std::map<std::string, ArrayPtr>& inputs, std::stop_token stop,
                      platform::MLPredictionOptions options = {}) {
  // The options arrive by value, so the stop token is attached to this call's copy only.
  options.stopToken = std::move(stop);
  try {
    // The prediction's result is discarded.
    model.prediction(platform::MLDictionaryFeatureProvider(inputs), options);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception&) {
  }
}

// K of the batched joint: the second dimension of its "encoder_proj" input, when it has one.
std::optional<std::int64_t> batchWidth(const ModelPtr& batched) {
  if (!batched) return std::nullopt;
  const auto& inputs = batched->modelDescription().inputDescriptionsByName;
  const auto input = inputs.find("encoder_proj");
  if (input == inputs.end() || !input->second.multiArrayConstraint) return std::nullopt;
  const auto& shape = input->second.multiArrayConstraint->shape;
  // For example, encoder_proj [1, 4, 640] gives 4. A flexible dimension below 1 or a missing
  // constraint leaves K unknown, and the caller keeps its previous value.
  if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
  return shape[1];
}

}  // namespace

// Lookup order: the compiled bundle, then the package, then a compiled copy already cached beside
// the package, and only after those a fresh compile.
fs::path Manager::locateModelBundle(const fs::path& in, const std::string& compiled, const std::string& uncompiled,
                                    std::stop_token stop) const {
  const fs::path compiledURL = in / compiled;
  if (entryExists(compiledURL)) return compiledURL;
  const fs::path packageURL = in / uncompiled;
  if (!entryExists(packageURL)) {
    throw ASRError::processingFailed(fmt::format("Could not find {} or {} in {}", compiled, uncompiled, in.string()));
  }
  const fs::path cacheURL = in / fs::path(compiled).replace_extension(".mlmodelc");
  if (entryExists(cacheURL)) return cacheURL;
  logger_.info(fmt::format("Compiling {} to .mlmodelc (first run only)...", uncompiled));
  // The compile writes to a temporary location, and the stop token can end it.
  const fs::path temporary = MLModel::compileModel(packageURL, stop);
  // Kept beside its package only in a set downloaded here; the user's set is never written to.
  try {
    if (ModelCache::moveIntoDownloadedSet(temporary, cacheURL, std::move(stop))) return cacheURL;
    logger_.warning("Could not cache compiled model next to .mlpackage (the models there were not downloaded "
                    "here); using temp path.");
  } catch (const std::exception& error) {
    logger_.warning(
        fmt::format("Could not cache compiled model next to .mlpackage ({}); using temp path.", error.what()));
  }
  // When the move is refused or fails, the temporary bundle is used, and the next load compiles
  // again.
  return temporary;
}

platform::MLModelConfiguration Manager::computeUnitOverride(const std::string& name,
                                                            const platform::MLModelConfiguration& base,
                                                            const AppLogger& logger) {
  // An unset switch returns `base` without logging.
  const auto raw = platform::Environment::value(name);
  if (!raw) return base;
  // Matching ignores case because the value is upper-cased first, so "cpu_and_ne" selects
  // cpuAndNeuralEngine.
  const std::string value = upperCased(*raw);
  static const std::pair<const char*, platform::MLComputeUnits> kValues[] = {
      {"CPU", platform::MLComputeUnits::cpuOnly},
      {"CPU_ONLY", platform::MLComputeUnits::cpuOnly},
      {"CPU_AND_NE", platform::MLComputeUnits::cpuAndNeuralEngine},
      {"CPU_AND_GPU", platform::MLComputeUnits::cpuAndGPU},
      {"ALL", platform::MLComputeUnits::all},
  };
  for (const auto& [text, units] : kValues) {
    if (value != text) continue;
    platform::MLModelConfiguration chosen;  // a new one: nothing else of `base` carries over
    chosen.computeUnits = units;
    // The chosen compute units are logged as their integer value.
    logger.info(fmt::format("{}={} → MLComputeUnits.{}", name, value, static_cast<int>(units)));
    return chosen;
  }
  // Unknown values fall back to `base`, so a mistyped switch never stops loading.
  logger.warning(fmt::format("Unknown value for {}: {}; ignoring", name, value));
  return base;
}

const std::set<std::string>& Manager::loopbackOutputNames() {
  // Outputs named here never get a preallocated backing in makePredictionOptions.
  static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                           "cache_time_out", "cache_len_out", "mel_cache_out"};
  return names;
}

// Preallocates a backing array for each fixed-shape output other than the excluded state outputs,
// so repeated predictions write into the same arrays.
std::optional<platform::MLPredictionOptions> Manager::makePredictionOptions(const ModelPtr& forModel) {
  if (!forModel) return std::nullopt;
  platform::MLPredictionOptions options;
  for (const auto& [name, description] : forModel->modelDescription().outputDescriptionsByName) {
    if (loopbackOutputNames().count(name) || !description.multiArrayConstraint) continue;
    const auto& constraint = *description.multiArrayConstraint;
    // An empty shape is an output the network declares no shape for: nothing fixed to back.
    if (constraint.shape.empty()) continue;
    // Any flexible dimension (below 1) means the shape is not known ahead of time, so no backing
    // is made.
    if (std::any_of(constraint.shape.begin(), constraint.shape.end(), [](std::int64_t d) { return d < 1; })) continue;
    try {
      options.outputBackings[name] = zeros(constraint.shape, constraint.dataType);
    } catch (const std::exception&) {
      // An output whose array cannot be made just runs without a backing.
      continue;
    }
  }
  // With nothing backed, the result is nullopt and callers predict without options.
  if (options.outputBackings.empty()) return std::nullopt;
  return options;
}

void Manager::warmupModels(std::stop_token stop) {
  // The needed fields are copied under the lock so the warm-up predictions run without holding it.
  State s;
  {
    std::scoped_lock lock(mutex_);
    s.encoder = state_.encoder;
    s.decoder = state_.decoder;
    s.joint = state_.joint;
    s.decoderJoint = state_.decoderJoint;
    s.decoderJointArgmax = state_.decoderJointArgmax;
    s.jointNoEncProjBatched = state_.jointNoEncProjBatched;
    s.jointNoEncProjBatchedK = state_.jointNoEncProjBatchedK;
    s.cacheChannel = state_.cacheChannel;
    s.cacheTime = state_.cacheTime;
    s.cacheLen = state_.cacheLen;
    s.hState = state_.hState;
    s.cState = state_.cState;
    s.currentPromptId = state_.currentPromptId;
    s.jointNoEncProjBatchedPredictionOptions = state_.jointNoEncProjBatchedPredictionOptions;
    s.config = state_.config;
  }
  // Without the encoder, or without any one of the cache and h/c arrays, warm-up is skipped
  // entirely and no completion is logged.
  if (!s.encoder || !s.cacheChannel || !s.cacheTime || !s.cacheLen || !s.hState || !s.cState) return;
  const auto& config = s.config;

  // The encoder without its state object, also when it is stateful: that run may fail, as any here.
  try {
    // A full-length zero mel at the current prompt id runs the encoder at the same input shape
    // that prependMelCachePure builds.
    auto mel = zeros({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32);
    warmupPrediction(*s.encoder, {{"mel", mel},
                                  {"mel_length", int32Filled({1}, config.totalMelFrames)},
                                  {"cache_channel", s.cacheChannel},
                                  {"cache_time", s.cacheTime},
                                  {"cache_len", s.cacheLen},
                                  {"prompt_id", int32Filled({1}, s.currentPromptId)}},
                     stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception&) {
  }

  // If any of these arrays cannot be made, the decode warm-ups are skipped; the encoder run above
  // has already happened.
  ArrayPtr token, tokenLength, frame;
  try {
    token = int32Filled({1, 1}, config.blankIdx);
    tokenLength = int32Filled({1}, 1);
    frame = zeros({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
  } catch (const std::exception&) {
    return;
  }
  // The fused models take the bare decoder's inputs plus the encoder frame.
  const std::map<std::string, ArrayPtr> stepInputs{
      {"token", token}, {"token_length", tokenLength}, {"h_in", s.hState}, {"c_in", s.cState}};
  auto fusedInputs = stepInputs;
  fusedInputs["encoder"] = frame;
  // One decode model: the projected-frame step is never warmed.
  if (s.decoderJointArgmax) {
    warmupPrediction(*s.decoderJointArgmax, fusedInputs, stop);
  } else if (s.decoderJoint) {
    warmupPrediction(*s.decoderJoint, fusedInputs, stop);
  } else if (s.decoder && s.joint) {
    warmupPrediction(*s.decoder, stepInputs, stop);
    // This try only covers making the zero decoder array, since warmupPrediction already swallows
    // model failures other than a stop.
    try {
      warmupPrediction(*s.joint,
                       {{"encoder", frame}, {"decoder", zeros({1, kProjectionWidth, 1}, MLMultiArrayDataType::float32)}},
                       stop);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception&) {
    }
  }

  if (s.jointNoEncProjBatched) {
    try {
      // The warm-up uses the K read from the model and its own output backings, so its shapes
      // match the model's declared K.
      warmupPrediction(*s.jointNoEncProjBatched,
                       {{"encoder_proj", zeros({1, s.jointNoEncProjBatchedK, kProjectionWidth}, MLMultiArrayDataType::float32)},
                        {"decoder", zeros({1, kProjectionWidth, 1}, MLMultiArrayDataType::float32)}},
                       stop, s.jointNoEncProjBatchedPredictionOptions.value_or(platform::MLPredictionOptions{}));
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  logger_.info("Model warm-up complete");
}

// A recogniser loaded or installed again keeps nothing of the earlier model set.
void Manager::clearLoadedAssets() {
  std::scoped_lock lock(mutex_);
  State& s = state_;
  s.encoder.reset();
  for (const auto& asset : kStepAssets) (s.*asset.field).reset();
  s.encoderState.reset();
  // K goes back to 8 so that a new set whose batched joint declares no fixed K does not inherit
  // the previous set's value.
  s.jointNoEncProjBatchedK = 8;
  s.encoderPredictionOptions.reset();
  s.decoderPredictionOptions.reset();
  s.jointPredictionOptions.reset();
  s.decoderJointPredictionOptions.reset();
  s.decoderJointArgmaxPredictionOptions.reset();
  s.decoderJointNoEncProjPredictionOptions.reset();
  s.jointNoEncProjBatchedPredictionOptions.reset();
  s.encoderStepBuf.reset();
  s.encoderProjStepBuf.reset();
  s.encProjReusable.reset();
  s.encProjBatchReusable.reset();
  s.tokenInputBuf.reset();
  s.tokenLenBuf.reset();
}

void Manager::installMelExtractors(std::int64_t melFeatures) {
  // Two independent front ends: the second prepares the next chunk while the current one decodes.
  auto current = NemotronMelExtractor::english(melFeatures);
  auto prefetch = NemotronMelExtractor::english(melFeatures);
  // Both extractors are built outside the lock and installed together under it.
  std::scoped_lock lock(mutex_);
  state_.melExtractor = std::move(current);
  state_.prefetchMelExtractor = std::move(prefetch);
}

// Every step model is optional here; one with no bundle in the folder stays null.
void Manager::loadStepModels(const fs::path& folder, const std::stop_token& stop) {
  platform::MLModelConfiguration base;
  {
    std::scoped_lock lock(mutex_);
    base = state_.mlConfiguration;
  }
  for (const auto& asset : kStepAssets) {
    {
      std::scoped_lock lock(mutex_);
      // outranked() is checked under the lock on each pass, so a fused model installed earlier in
      // this loop bars the lower ones after it.
      if (outranked(asset, state_, &State::decoderJointArgmax, &State::decoderJointNoEncProj)) continue;
    }
    if (!assetPresent(folder, asset)) continue;
    const fs::path bundle = locateModelBundle(folder, compiledName(asset), packageName(asset), stop);
    // Assets that have a switch may be moved to other compute units; the rest use the recogniser's
    // configuration.
    const auto configuration = asset.computeUnits ? computeUnitOverride(asset.computeUnits, base, logger_) : base;
    auto model = std::make_shared<const MLModel>(bundle, configuration, stop);
    {
      std::scoped_lock lock(mutex_);
      state_.*asset.field = std::move(model);
    }
    if (asset.loadedLine) logger_.info(asset.loadedLine);
  }
}

// K changes only when the batched joint declares a fixed width; otherwise the value left by
// clearLoadedAssets stands.
void Manager::readBatchWidth(bool logIt) {
  std::optional<std::int64_t> width;
  {
    std::scoped_lock lock(mutex_);
    width = batchWidth(state_.jointNoEncProjBatched);
    if (!width) return;
    state_.jointNoEncProjBatchedK = *width;
  }
  if (logIt) {
    logger_.info(fmt::format("Smart-spec K = {} (from joint_noencproj_batched encoder_proj input shape)", *width));
  }
}

// This only logs; it decides nothing and changes no state.
void Manager::reportSmartSpeculative() const {
  bool batched = false;
  std::int64_t width = 0;
  {
    std::scoped_lock lock(mutex_);
    batched = state_.jointNoEncProjBatched != nullptr;
    width = state_.jointNoEncProjBatchedK;
  }
  const auto value = platform::Environment::value(kSmartSpeculativeSwitch);
  const std::string lowered = value ? lowerCased(*value) : "";
  // "0", "false" and "no", in any case, disable the path. Any other value, including "1", counts
  // as not disabled.
  if (value && (lowered == "0" || lowered == "false" || lowered == "no")) {
    logger_.info(fmt::format("Smart-spec: explicitly disabled via {}={}", kSmartSpeculativeSwitch, *value));
    return;
  }
  if (!batched) {
    const std::string line =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    // A switch that is set but cannot take effect raises the message to a warning.
    if (value) {
      logger_.warning(line);
    } else {
      logger_.info(line);
    }
    return;
  }
  logger_.info(fmt::format("Smart-spec: enabled (default-on; assets present; K={})", width));
}

// This must run after every model is installed, since a null model yields no options.
void Manager::makeAllPredictionOptions() {
  std::scoped_lock lock(mutex_);
  State& s = state_;
  s.encoderPredictionOptions = makePredictionOptions(s.encoder);
  s.decoderPredictionOptions = makePredictionOptions(s.decoder);
  s.jointPredictionOptions = makePredictionOptions(s.joint);
  s.decoderJointPredictionOptions = makePredictionOptions(s.decoderJoint);
  s.decoderJointArgmaxPredictionOptions = makePredictionOptions(s.decoderJointArgmax);
  s.decoderJointNoEncProjPredictionOptions = makePredictionOptions(s.decoderJointNoEncProj);
  s.jointNoEncProjBatchedPredictionOptions = makePredictionOptions(s.jointNoEncProjBatched);
}

void Manager::prepareStepBuffers() {
  std::int64_t encoderDim = 0;
  {
    std::scoped_lock lock(mutex_);
    encoderDim = state_.config.encoderDim;
  }
  // An array that cannot be made is no error: the float ones go empty, the int32 ones stay.
  const auto make = [](const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) -> ArrayPtr {
    try {
      return zeros(shape, type);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  auto encoderStep = make({1, encoderDim, 1}, MLMultiArrayDataType::float32);
  auto projStep = make({1, 1, kProjectionWidth}, MLMultiArrayDataType::float32);
  auto token = make({1, 1}, MLMultiArrayDataType::int32);
  auto tokenLength = make({1}, MLMultiArrayDataType::int32);
  // The token-length buffer always holds 1.
  if (tokenLength) tokenLength->set(0, 1);
  std::scoped_lock lock(mutex_);
  // A null step buffer makes reusedOrNew allocate a fresh array for each step.
  state_.encoderStepBuf = std::move(encoderStep);
  state_.encoderProjStepBuf = std::move(projStep);
  if (token) state_.tokenInputBuf = std::move(token);
  if (tokenLength) state_.tokenLenBuf = std::move(tokenLength);
}

// Order matters. Old assets are cleared first. The config comes before the mel front ends and the
// encoder, which use its sizes. Step models come before K and the smart-spec report, which inspect
// them. The tokenizer is installed before the vocabulary bias is rebuilt. Prediction options, step
// buffers and warm-up come last, once every model is in place.
void Manager::loadModels(const fs::path& from, std::stop_token stop) {
  logger_.info(fmt::format("Loading Nemotron multilingual CoreML models from {}...", from.string()));
  // Clearing first means a load that throws partway leaves no model of the previous set behind.
  clearLoadedAssets();
  {
    std::scoped_lock lock(mutex_);
    state_.modelDirectory = from;
  }
  const fs::path metadata = from / "metadata.json";
  // The metadata is checked before anything is loaded, so a folder without it fails at once.
  if (!entryExists(metadata)) {
    throw ASRError::processingFailed(fmt::format(
        "metadata.json not found at {}. The multilingual variant requires it for prompt_dictionary and "
        "lang_tag_token_ids.",
        metadata.string()));
  }
  // The reader refuses blank and prompt ids outside int32, so the narrowing below is exact.
  const NemotronMultilingualStreamingConfig config(metadata);
  platform::MLModelConfiguration base;
  {
    std::scoped_lock lock(mutex_);
    state_.config = config;
    // Decoding starts from the blank token and the default prompt.
    state_.lastToken = static_cast<std::int32_t>(config.blankIdx);
    state_.currentPromptId = static_cast<std::int32_t>(config.defaultPromptId);
    base = state_.mlConfiguration;
  }
  logger_.info(fmt::format("Loaded multilingual config: {}ms chunks, vocab={}, {} prompts, default={}", config.chunkMs,
                           config.vocabSize, config.numPrompts, config.defaultPromptId));
  installMelExtractors(config.melFeatures);

  const fs::path encoderBundle = locateModelBundle(from, "encoder.mlmodelc", "encoder.mlpackage", stop);
  auto encoder =
      std::make_shared<const MLModel>(encoderBundle, computeUnitOverride(kEncoderComputeUnits, base, logger_), stop);
  // An encoder that declares any state gets its own state object. One without state leaves
  // encoderState null after the clear.
  const bool stateful = !encoder->modelDescription().stateDescriptionsByName.empty();
  auto encoderState = stateful ? encoder->makeState() : nullptr;
  {
    std::scoped_lock lock(mutex_);
    state_.encoder = std::move(encoder);
    if (encoderState) state_.encoderState = std::move(encoderState);
  }
  if (stateful) logger_.info("Loaded stateful encoder (MLState cache) — using ANE-resident cache path");

  loadStepModels(from, stop);
  readBatchWidth(true);
  reportSmartSpeculative();

  auto tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(from / "tokenizer.json",
                                                                          config.langTagTokenIds);
  {
    std::scoped_lock lock(mutex_);
    state_.tokenizer = std::move(tokenizer);
  }
  rebuildVocabularyBias();
  resetStates();
  makeAllPredictionOptions();
  prepareStepBuffers();
  // The stop token is last used here; a stop during warm-up propagates as a CancellationError.
  warmupModels(std::move(stop));
  logger_.info(fmt::format("Nemotron multilingual models loaded successfully ({}ms chunks).", config.chunkMs));
}

namespace {

// The encoder of a preload: the compiled bundle, else the package compiled afresh (not kept).
ModelPtr loadShared(const fs::path& directory, const std::string& compiled, const std::string& package,
                    const platform::MLModelConfiguration& configuration) {
  // When both forms exist, the compiled bundle wins.
  if (entryExists(directory / compiled)) return std::make_shared<const MLModel>(directory / compiled, configuration);
  if (entryExists(directory / package)) return MLModel::compileAndLoad(directory / package, configuration);
  throw ASRError::processingFailed(
      fmt::format("Neither {} nor {} found in {}", compiled, package, directory.string()));
}

void preloadStepModel(SharedNemotronMultilingualModels& record, const fs::path& folder, const StepAsset& asset,
                      const platform::MLModelConfiguration& configuration, const AppLogger& logger) {
  const std::string compiled = compiledName(asset);
  const std::string package = packageName(asset);
  // An asset present in neither form leaves its field null in the record.
  if (entryExists(folder / compiled)) {
    record.*asset.sharedField = std::make_shared<const MLModel>(folder / compiled, configuration);
    logger.info("Loaded shared " + compiled);
  } else if (entryExists(folder / package)) {
    record.*asset.sharedField = MLModel::compileAndLoad(folder / package, configuration);
    logger.info("Compiled + loaded shared " + package);
  }
}

void checkDecodePath(const SharedNemotronMultilingualModels& record, const fs::path& folder, const AppLogger& logger) {
  // Any one of the three fused models is enough for a decode path.
  const bool fused = record.decoderJoint || record.decoderJointArgmax || record.decoderJointNoEncProj;
  const bool bare = record.decoder && record.joint;
  if (!fused && !bare) {
    throw ASRError::processingFailed(fmt::format(
        "No decode path in {}: provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.",
        folder.string()));
  }
  // The batched joint needs the bare pair alongside it; a set that has it without them is refused.
  if (record.jointNoEncProjBatched && !bare) {
    throw ASRError::processingFailed(
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. Either "
        "add them or remove the smart-spec asset.");
  }
  // This is informational only: lacking both bare models is allowed when a fused path exists.
  if (!record.jointNoEncProjBatched && !record.decoder && !record.joint) {
    logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
  }
}

}  // namespace

SharedNemotronMultilingualModels Manager::preloadShared(const fs::path& from,
                                                        std::optional<platform::MLModelConfiguration> configuration) {
  const AppLogger logger(kCategory);
  SharedNemotronMultilingualModels record;
  // Without a caller configuration, the set loads for CPU and Neural Engine.
  record.mlConfiguration = configuration ? std::move(*configuration)
                                         : MLModelConfigurationUtils::defaultConfiguration(
                                               platform::MLComputeUnits::cpuAndNeuralEngine);
  const auto& base = record.mlConfiguration;
  logger.info(fmt::format("Preloading shared Nemotron multilingual models from {}...", from.string()));
  const fs::path metadata = from / "metadata.json";
  if (!entryExists(metadata)) {
    throw ASRError::processingFailed(fmt::format("metadata.json not found at {}.", metadata.string()));
  }
  record.config = NemotronMultilingualStreamingConfig(metadata);
  const auto& config = record.config;
  logger.info(fmt::format("Loaded multilingual config: {}ms chunks, vocab={}, {} prompts", config.chunkMs,
                          config.vocabSize, config.numPrompts));

  // The encoder uses the base configuration; no encoder switch is read on this path.
  record.encoder = loadShared(from, "encoder.mlmodelc", "encoder.mlpackage", base);
  record.encoderIsStateful = !record.encoder->modelDescription().stateDescriptionsByName.empty();
  if (record.encoderIsStateful) logger.info("Encoder has MLState — per-stream state will be allocated on consumer init");

  for (const auto& asset : kStepAssets) {
    // The batched joint is recognised by its State member, since the table holds no flag for it.
    const bool batched = asset.field == &State::jointNoEncProjBatched;
    if (outranked(asset, record, &SharedNemotronMultilingualModels::decoderJointArgmax,
                  &SharedNemotronMultilingualModels::decoderJointNoEncProj)) {
      continue;
    }
    // Only the batched joint has a switch here, asked once whether or not the folder holds it.
    const auto assetConfiguration = batched ? computeUnitOverride(kJointBatchedComputeUnits, base, logger) : base;
    preloadStepModel(record, from, asset, assetConfiguration, logger);
  }
  // The decode path is checked after every step model has been tried, so a missing path fails the
  // preload before the tokenizer is read.
  checkDecodePath(record, from, logger);
  record.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(from / "tokenizer.json",
                                                                           config.langTagTokenIds);
  logger.info("Shared models preload complete — ready for N consumers");
  // The record holds shared pointers, so consumers that install it share the same model objects.
  return record;
}

// Installs models from the shared record. Unlike loadModels, it reads nothing from disk and runs
// no warm-up.
void Manager::loadFromShared(const SharedNemotronMultilingualModels& models) {
  clearLoadedAssets();
  installMelExtractors(models.config.melFeatures);
  // This recogniser's own state of the shared encoder.
  auto encoderState = models.encoderIsStateful ? models.encoder->makeState() : nullptr;
  {
    std::scoped_lock lock(mutex_);
    State& s = state_;
    s.mlConfiguration = models.mlConfiguration;
    s.config = models.config;
    s.lastToken = static_cast<std::int32_t>(models.config.blankIdx);
    s.currentPromptId = static_cast<std::int32_t>(models.config.defaultPromptId);
    s.encoder = models.encoder;
    // Every asset field is copied, nulls included, so this recogniser ends up with exactly the
    // shared set's step models.
    for (const auto& asset : kStepAssets) s.*asset.field = models.*asset.sharedField;
    s.tokenizer = models.tokenizer;
    // A folder of an earlier load must not lend its decoder_joint to this model set.
    s.modelDirectory.reset();
    if (encoderState) s.encoderState = std::move(encoderState);
  }
  // K is taken from the shared batched joint without logging.
  readBatchWidth(false);
  rebuildVocabularyBias();
  resetStates();
  // Prediction options and step buffers belong to this recogniser and are made afresh, even though
  // the models are shared.
  makeAllPredictionOptions();
  prepareStepBuffers();
  logger_.info(fmt::format("Nemotron multilingual manager initialized from shared models ({}ms chunks).",
                           models.config.chunkMs));
}

}  // namespace tesselaudio
