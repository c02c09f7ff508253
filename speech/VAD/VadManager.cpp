#include "speech/VAD/VadManager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/Shared/Repo.h"
#include "speech/VAD/VadError.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStateLength = VadState::modelStateLength;
constexpr std::int64_t kAudioInputLength = VadManager::chunkSize + VadState::contextLength;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The output named `wanted` exactly, else the first output (in the provider's order) whose name
// contains it in any letter case; only an output holding a multi-array counts. Empty when none does.
std::string outputName(const platform::MLFeatureProvider& in, const std::string& wanted) {
  const auto exact = in.featureValue(wanted);
  if (exact && exact->multiArrayValue()) return wanted;
  const auto lowered = lowercased(wanted);
  const auto names = in.featureNames();
  const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& candidate) {
    return lowercased(candidate).find(lowered) != std::string::npos;
  });
  if (found == names.end()) return {};
  const auto value = in.featureValue(*found);
  return value && value->multiArrayValue() ? *found : std::string();
}

// Copies the first `count` elements of `array` to `to` as floats, whatever its element type, axes and
// strides: a state holds at least `count` values, of which the first are read.
// `dense` tells the array is known to be dense float32. Throws VadError::modelProcessingFailed
// naming the output and its shape when it holds fewer.
void copyLeadingFloats(const MLMultiArray& array, std::int64_t count, const char* name, bool dense, float* to) {
  checkOutputLeadingElements(array, name,
                             {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
                              MLMultiArrayDataType::float64, MLMultiArrayDataType::int32},
                             count, outputFailure<&VadError::modelProcessingFailed>);
  if (dense || (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous())) {
    const auto* data = static_cast<const float*>(array.dataPointer());
    std::copy_n(data, count, to);
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) to[i] = array[i].floatValue();
}

// The first element of `array` as a float. Throws VadError::modelProcessingFailed naming the output
// when it is empty.
float firstFloat(const MLMultiArray& array, const char* name) {
  checkOutputFirstElement(array, name, outputFailure<&VadError::modelProcessingFailed>);
  return array[0].floatValue();
}

// At most `limit` leading values of `from`.
std::span<const float> atMost(std::span<const float> from, std::size_t limit) {
  return from.first(std::min(from.size(), limit));
}

// The model's three inputs by their fixed names: no map is built per chunk.
class ChunkInputs final : public platform::MLFeatureProvider {
 public:
  ChunkInputs(std::shared_ptr<const platform::MLFeatureValue> audio,
              const std::shared_ptr<const platform::MLFeatureValue>& hidden,
              const std::shared_ptr<const platform::MLFeatureValue>& cell)
      : audio_(std::move(audio)), hidden_(hidden), cell_(cell) {}

  std::set<std::string> featureNames() const override { return {"audio_input", "hidden_state", "cell_state"}; }
  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
    if (featureName == "audio_input") return audio_;
    if (featureName == "hidden_state") return hidden_;
    if (featureName == "cell_state") return cell_;
    return nullptr;
  }

 private:
  std::shared_ptr<const platform::MLFeatureValue> audio_;
  const std::shared_ptr<const platform::MLFeatureValue>& hidden_;
  const std::shared_ptr<const platform::MLFeatureValue>& cell_;
};

// A pointer to `value` that owns nothing, for objects that outlive every holder of the pointer:
// handing a frame's array to the model costs no allocation.
template <typename T>
std::shared_ptr<T> unowned(T& value) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &value);
}

constexpr std::array<const char*, 3> kOutputNames = {"vad_output", "new_hidden_state", "new_cell_state"};
constexpr std::size_t kProbability = 0;
constexpr std::size_t kHiddenState = 1;
constexpr std::size_t kCellState = 2;

}  // namespace

VadManager::VadManager(const VadConfig& config, const ProgressHandler& progressHandler, std::stop_token stop)
    : logger_("VadManager"), config_(config) {
  const auto start = Clock::now();
  loadUnifiedModel(std::nullopt, progressHandler, std::move(stop));
  logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
}

VadManager::VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
                       const ProgressHandler& progressHandler, std::stop_token stop)
    : logger_("VadManager"), config_(config) {
  const auto start = Clock::now();
  loadUnifiedModel(modelDirectory, progressHandler, std::move(stop));
  logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
}

VadManager::VadManager(const VadConfig& config, std::shared_ptr<const platform::MLModel> vadModel)
    : logger_("VadManager"), config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

VadManager::~VadManager() = default;

bool VadManager::isAvailable() const { return vadModel_ != nullptr; }

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& from,
                                  const ProgressHandler& progressHandler, std::stop_token stop) {
  const auto modelsDirectory = from ? *from / "Models" : MLModelConfigurationUtils::defaultModelsDirectory();
  const auto& required = ModelNames::VAD::requiredModels();
  const std::vector<std::string> names(required.begin(), required.end());
  const auto models = ModelHub::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits, std::nullopt,
                                           DownloadConfig::default_(), progressHandler, std::move(stop));
  const auto model = models.find(std::string(ModelNames::VAD::sileroVadFile));
  if (model == models.end() || !model->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = model->second;
  logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& url) {
  std::scoped_lock lock(mutex_);
  return processAudioSamples(audioConverter_.resampleAudioFile(url));
}

std::vector<VadResult> VadManager::process(const platform::PcmBuffer& buffer) {
  std::scoped_lock lock(mutex_);
  // Audio already at 16 kHz mono float is read where it lies instead of copied out first.
  if (audioConverter_.isTargetFormat(buffer.format())) return processAudioSamples(detail::floatChannelZero(buffer));
  return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
  std::scoped_lock lock(mutex_);
  return processAudioSamples(samples);
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  std::scoped_lock lock(mutex_);
  return processChunkLocked(chunk, inputState ? *inputState : VadState::initial(), StateSlot::alone());
}

VadManager::StateSlot VadManager::StateSlot::alone() {
  auto block = VadState::allocateBlock(1);
  float* at = block.get();
  return {std::move(block), at};
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  if (samples.empty()) return results;
  const std::size_t chunks = (samples.size() + chunkSize - 1) / chunkSize;
  results.reserve(chunks);
  // The call's states side by side, in one allocation.
  const auto block = VadState::allocateBlock(chunks);
  const VadState initial = VadState::initial();
  for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
    // Each chunk reads the state of the result before it in place: no copy per chunk.
    const VadState& state = results.empty() ? initial : results.back().outputState;
    // A whole chunk after a whole chunk has its context right before it: no copy of an hour of audio.
    const bool inPlace = offset >= chunkSize && samples.size() - offset >= chunkSize;
    const auto window = inPlace ? samples.subspan(offset - VadState::contextLength, kAudioInputLength)
                                : std::span<const float>();
    const StateSlot slot{block, block.get() + results.size() * VadState::floatsPerState};
    auto result =
        processChunkLocked(atMost(samples.subspan(offset), chunkSize), state, slot, {window, !results.empty()});
    results.push_back(std::move(result));
  }
  return results;
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& inputState,
                                         const StateSlot& slot, const ChunkSource& source) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = Clock::now();
  const auto normalised = normalisedChunk(chunk);
  VadResult result;
  result.probability = processUnifiedModel(normalised, inputState, source, slot.at);
  result.isVoiceActive = result.probability >= config_.defaultThreshold;
  std::ranges::copy(normalised.last(VadState::contextLength), slot.at + 2 * kStateLength);
  result.outputState = VadState::inBlock(slot.block, slot.at);
  result.processingTime = secondsSince(start);
  return result;
}

std::span<const float> VadManager::normalisedChunk(std::span<const float> chunk) {
  if (chunk.size() >= static_cast<std::size_t>(chunkSize)) return chunk.first(chunkSize);
  paddedChunk_.assign(chunk.begin(), chunk.end());
  paddedChunk_.resize(chunkSize, chunk.empty() ? 0.0f : chunk.back());
  return paddedChunk_;
}

float VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                     const ChunkSource& source, float* newStates) {
  try {
    return runModel(chunk, inputState, source, newStates);
  } catch (...) {
    const auto description = platform::Error::messageOf(std::current_exception());
    logger_.error("Model processing failed: " + description);
    throw VadError::modelProcessingFailed(description);
  }
}

float VadManager::runModel(std::span<const float> chunk, const VadState& inputState, const ChunkSource& source,
                          float* newStates) {
  auto& buffers = modelBuffers();
  const auto& states = buffers.states[buffers.current];
  const bool statesInPlace = source.stateOfLastRun && inputsHoldLastStates_;
  inputsHoldLastStates_ = false;
  if (!statesInPlace) {
    memoryOptimizer_.optimizedCopy(atMost(inputState.hiddenState, kStateLength), *states.hidden->multiArrayValue(),
                                   0, true);
    memoryOptimizer_.optimizedCopy(atMost(inputState.cellState, kStateLength), *states.cell->multiArrayValue(), 0,
                                   true);
  }
  const auto& options = buffers.options[buffers.current];
  const bool alternate = buffers.statesAlternate;
  float probability = 0;
  if (source.window.size() == static_cast<std::size_t>(kAudioInputLength)) {
    // The model only reads its inputs, so the caller's const samples can stand behind the array.
    // The array and its value live on this frame, past the model's outputs, which are read here.
    MLMultiArray view(const_cast<float*>(source.window.data()), {1, kAudioInputLength},
                      MLMultiArrayDataType::float32, {kAudioInputLength, 1});
    const platform::MLFeatureValue audio(unowned(view));
    probability =
        readOutputs(*vadModel_->prediction(ChunkInputs(unowned(audio), states.hidden, states.cell), options),
                    newStates);
  } else {
    auto& audio = *buffers.audio->multiArrayValue();
    const auto context = atMost(inputState.context, VadState::contextLength);
    memoryOptimizer_.optimizedCopy(context, audio, 0, false);
    // A short context leaves zeros before the chunk.
    if (context.size() < static_cast<std::size_t>(VadState::contextLength)) {
      static constexpr std::array<float, VadState::contextLength> kZeros{};
      memoryOptimizer_.optimizedCopy(std::span<const float>(kZeros).first(VadState::contextLength - context.size()),
                                     audio, static_cast<std::int64_t>(context.size()), false);
    }
    memoryOptimizer_.optimizedCopy(atMost(chunk, chunkSize), audio, VadState::contextLength, true);
    probability = readOutputs(
        *vadModel_->prediction(ChunkInputs(buffers.audio, states.hidden, states.cell), options), newStates);
  }
  if (alternate) {
    buffers.current = 1 - buffers.current;
    inputsHoldLastStates_ = true;
  }
  return probability;
}

std::shared_ptr<MLMultiArray> VadManager::outputArray(const platform::MLFeatureProvider& outputs,
                                                      std::size_t wanted) {
  auto& buffers = modelBuffers();
  // A backed output is that very array after a run.
  if (const auto& backing = buffers.backings[buffers.current][wanted]) return backing;
  // A model's output names never change, so the name found once is tried first.
  auto& known = buffers.outputNames[wanted];
  if (!known.empty()) {
    const auto value = outputs.featureValue(known);
    if (value && value->multiArrayValue()) return value->multiArrayValue();
  }
  known = outputName(outputs, kOutputNames[wanted]);
  if (known.empty()) return nullptr;
  return outputs.featureValue(known)->multiArrayValue();
}

float VadManager::readOutputs(const platform::MLFeatureProvider& outputs, float* newStates) {
  const auto probability = outputArray(outputs, kProbability);
  if (!probability) {
    logger_.error("No vad output found");
    throw VadError::modelProcessingFailed("No VAD output");
  }
  const auto newHidden = outputArray(outputs, kHiddenState);
  if (!newHidden) {
    logger_.error("No new hidden state output found");
    throw VadError::modelProcessingFailed("No new hidden state output");
  }
  const auto newCell = outputArray(outputs, kCellState);
  if (!newCell) {
    logger_.error("No new cell state output found");
    throw VadError::modelProcessingFailed("No new cell state output");
  }

  const float value = firstFloat(*probability, kOutputNames[kProbability]);
  // Backings are dense float32 arrays.
  const auto& buffers = modelBuffers();
  const auto& backings = buffers.backings[buffers.current];
  copyLeadingFloats(*newHidden, kStateLength, kOutputNames[kHiddenState], backings[kHiddenState] != nullptr,
                    newStates);
  copyLeadingFloats(*newCell, kStateLength, kOutputNames[kCellState], backings[kCellState] != nullptr,
                    newStates + kStateLength);
  if (!buffers.backingsChosen) chooseOutputBackings(outputs);
  return value;
}

void VadManager::chooseOutputBackings(const platform::MLFeatureProvider& outputs) {
  auto& buffers = modelBuffers();
  buffers.backingsChosen = true;
  const auto& described = vadModel_->modelDescription().outputDescriptionsByName;
  for (std::size_t wanted = 0; wanted < kOutputNames.size(); ++wanted) {
    const auto& name = buffers.outputNames[wanted];
    if (buffers.options[0].outputBackings.count(name)) continue;
    const auto& array = outputs.featureValue(name)->multiArrayValue();
    const auto description = described.find(name);
    if (description == described.end() || !description->second.multiArrayConstraint) continue;
    // A shape the description leaves open (0) could change from run to run; other element types
    // keep their own arrays, read value by value.
    if (array->dataType() != MLMultiArrayDataType::float32 ||
        array->shape() != description->second.multiArrayConstraint->shape) {
      continue;
    }
    const auto own = std::make_shared<MLMultiArray>(array->shape(), MLMultiArrayDataType::float32);
    for (std::size_t reading = 0; reading < 2; ++reading) {
      std::shared_ptr<MLMultiArray> backing = own;
      if (wanted != kProbability) {
        const auto& next = buffers.states[1 - reading];
        const auto& input = (wanted == kHiddenState ? next.hidden : next.cell)->multiArrayValue();
        if (input->shape() == array->shape() && input->isContiguous()) backing = input;
      }
      buffers.backings[reading][wanted] = backing;
      buffers.options[reading].outputBackings[name] = backing;
    }
  }
  const auto intoStates = [&](std::size_t wanted) {
    return buffers.backings[0][wanted] != buffers.backings[1][wanted];
  };
  buffers.statesAlternate = intoStates(kHiddenState) && intoStates(kCellState);
}

VadManager::ModelBuffers& VadManager::modelBuffers() {
  // The pool hands out the same buffers for the manager's life, kept at hand rather than looked up
  // by name per chunk.
  if (!modelBuffers_) {
    const auto f32 = MLMultiArrayDataType::float32;
    const auto value = [&](const std::string& key, std::int64_t length) {
      return std::make_shared<const platform::MLFeatureValue>(
          memoryOptimizer_.getPooledBuffer(key, {1, length}, f32));
    };
    auto buffers = std::make_unique<ModelBuffers>();
    buffers->audio = value("vad_audio_input", kAudioInputLength);
    for (std::size_t pair = 0; pair < buffers->states.size(); ++pair) {
      const auto suffix = std::to_string(pair);
      buffers->states[pair] = {value("vad_hidden_state_" + suffix, kStateLength),
                               value("vad_cell_state_" + suffix, kStateLength)};
    }
    modelBuffers_ = std::move(buffers);
  }
  return *modelBuffers_;
}

}  // namespace tesselaudio
