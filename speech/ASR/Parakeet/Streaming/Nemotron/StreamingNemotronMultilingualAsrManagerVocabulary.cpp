// The custom vocabulary of StreamingNemotronMultilingualAsrManager: building the bias, the
// logits step model it needs, and the biased token choice.

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/Environment.h"
#include "platform/text/CaseMapping.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Manager = StreamingNemotronMultilingualAsrManager;
using State = Manager::State;
namespace fs = std::filesystem;

namespace {

// The highest-ranking logit of the row, read through the strides: one of the `ids`, else the
// engine's error. Other element types and layouts are read as floats first, so that half floats
// rank as float32 ones do.
std::int64_t plainArgmax(const MLMultiArray& logits, std::int64_t ids) {
  // One row of at least `ids` logits, whatever axes of 1 surround it.
  const auto axes = checkOutputShape(logits, "logits",
                                     {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
                                      MLMultiArrayDataType::float64, MLMultiArrayDataType::int32},
                                     OutputRead::strided, {ids}, kFail);
  // The whole row: a wider one whose peak lies past the blank names no token, and is not read as
  // the best of its first entries.
  const auto count = static_cast<std::size_t>(axes.shape[0]);
  const std::int64_t step = axes.strides[0];
  std::size_t best = 0;
  if (logits.dataType() == MLMultiArrayDataType::float32 && step == 1) {
    best = checkedArgmax(static_cast<const float*>(logits.dataPointer()), count, "logits", kFail);
  } else {
    // Every other axis is of extent 1: entry i of the row is linear index i.
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = logits[static_cast<std::int64_t>(i)].floatValue();
    best = checkedArgmax(values.data(), count, "logits", kFail);
  }
  return checkedTokenId(static_cast<std::int64_t>(best), ids, "logits", kFail);
}

// The shortest text that reads back as the same float, with ".0" on whole values ("12.5", "1.0").
std::string logitText(float value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eninf") == std::string::npos) text += ".0";
  return text;
}

bool onlyArgmaxCouldDecode(const State& s) {
  return !s.decoderJointNoEncProj && s.decoderJointArgmax && !s.decoderJoint && !(s.decoder && s.joint);
}

}  // namespace

bool Manager::biasLogEnabled() {
  static const bool enabled = [] {
    const auto value = platform::Environment::value(kBiasLogSwitch);
    if (!value || value->empty() || *value == "0") return false;
    return platform::text::lowercased(*value) != "false";
  }();
  return enabled;
}

std::string Manager::biasFlipLine(const State& state, std::int64_t plain, std::int64_t picked, float plainLogit,
                                  float pickedLogit) {
  const auto pieceOf = [&](std::int64_t id) -> std::string {
    if (!state.tokenizer) return "?";
    return state.tokenizer->rawToken(id).value_or("?");
  };
  const std::string plainText = plain == state.config.blankIdx ? "<blank>" : pieceOf(plain);
  return fmt::format("bias-flip: '{}'({}) -> '{}'({})\n", plainText, logitText(plainLogit), pieceOf(picked),
                     logitText(pickedLogit));
}

std::int64_t Manager::selectToken(const State& state, const MLMultiArray& logits) {
  // One logit per token and the blank: shorter logits cannot end a frame, and a peak past the
  // blank names no token.
  const std::int64_t ids = state.config.blankIdx + 1;
  if (logits.shape().empty()) kFail("Model output \"logits\" is a scalar; the read needs a row of logits");
  if (!state.vocabularyBias) return plainArgmax(logits, ids);
  if (logits.dataType() != MLMultiArrayDataType::float32 || !logits.isContiguous()) {
    throw ASRError::processingFailed("Biased token choice needs float32 logits in one contiguous run");
  }
  const std::int64_t plain = plainArgmax(logits, ids);
  const auto& candidates = state.vocabularyBias->candidates();
  if (candidates.empty()) return plain;
  const auto* data = static_cast<const float*>(logits.dataPointer());
  float best = data[plain];
  std::int64_t pick = plain;
  for (const auto& candidate : candidates) {
    if (candidate.tokenId < 0 || candidate.tokenId >= ids) continue;
    // A NaN score is never greater: such a candidate is passed over.
    const float score = candidate.boost + data[candidate.tokenId];
    if (score > best) {
      pick = candidate.tokenId;
      best = score;
    }
  }
  if (pick != plain && biasLogEnabled()) {
    const std::string line = biasFlipLine(state, plain, pick, data[plain], data[pick]);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return pick;
}

std::int64_t Manager::selectToken(const MLMultiArray& logits) const {
  // The bias's candidate cache changes under the lock only.
  std::scoped_lock lock(mutex_);
  return selectToken(state_, logits);
}

bool Manager::vocabularyBiasPrefersLogits(const State& state) {
  return state.vocabularyBias && (state.decoderJoint || (state.decoder && state.joint));
}

bool Manager::vocabularyBiasPrefersLogits() const {
  std::scoped_lock lock(mutex_);
  return vocabularyBiasPrefersLogits(state_);
}

void Manager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
  {
    std::scoped_lock lock(mutex_);
    state_.vocabularyTerms = std::move(terms);
  }
  rebuildVocabularyBias();
}

void Manager::rebuildVocabularyBias() {
  bool onlyArgmax = false;
  {
    std::scoped_lock lock(mutex_);
    if (state_.vocabularyTerms.empty() || !state_.tokenizer) {
      state_.vocabularyBias.reset();
      return;
    }
    onlyArgmax = onlyArgmaxCouldDecode(state_);
  }
  if (onlyArgmax) {
    loadLogitsStepDecoderForVocabulary();
    std::scoped_lock lock(mutex_);
    if (!state_.decoderJoint) {
      state_.vocabularyBias.reset();
      logger_.error(
          "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
          "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
          "decoder_joint_noencproj or decoder_joint asset to enable it.");
      return;
    }
  }

  std::vector<CustomVocabularyTerm> terms;
  std::map<std::int64_t, std::string> pieces;
  bool argmaxWithoutProjectedStep = false;
  {
    std::scoped_lock lock(mutex_);
    if (!state_.tokenizer) {
      state_.vocabularyBias.reset();
      return;
    }
    terms = state_.vocabularyTerms;
    // The blank (vocabSize) and anything past it is never offered.
    for (std::int64_t id = 0; id < state_.config.vocabSize; ++id) {
      if (auto piece = state_.tokenizer->rawToken(id)) pieces.emplace(id, std::move(*piece));
    }
    argmaxWithoutProjectedStep = !state_.decoderJointNoEncProj && state_.decoderJointArgmax;
  }
  const auto heavy = std::count_if(terms.begin(), terms.end(), [](const CustomVocabularyTerm& term) {
    return term.weight && *term.weight > NemotronVocabularyBias::kLargestPerTokenWeight;
  });
  if (heavy > 0) {
    logger_.warning(fmt::format(
        "Custom vocabulary: {} term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a "
        "CTC rescoring value, not a per-token logit bonus)",
        heavy));
  }
  auto bias = NemotronVocabularyBias::make(terms, pieces, NemotronVocabularyBias::kDefaultBoost);
  {
    std::scoped_lock lock(mutex_);
    state_.vocabularyBias = bias ? std::make_shared<NemotronVocabularyBias>(std::move(*bias)) : nullptr;
  }
  if (!bias) {
    logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
  } else if (argmaxWithoutProjectedStep) {
    logger_.info(
        "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
        "(decoder_joint_argmax) asset so emissions can be biased");
  }
}

void Manager::loadLogitsStepDecoderForVocabulary() {
  std::optional<fs::path> directory;
  platform::MLModelConfiguration configuration;
  {
    std::scoped_lock lock(mutex_);
    if (state_.decoderJoint || !state_.modelDirectory) return;
    directory = state_.modelDirectory;
    configuration = state_.mlConfiguration;
  }
  std::error_code error;
  if (!fs::exists(*directory / "decoder_joint.mlmodelc", error) &&
      !fs::exists(*directory / "decoder_joint.mlpackage", error)) {
    return;
  }
  try {
    const fs::path bundle = locateModelBundle(*directory, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
    auto model = std::make_shared<const platform::MLModel>(bundle, configuration);
    {
      std::scoped_lock lock(mutex_);
      state_.decoderJoint = std::move(model);
    }
    logger_.info(
        "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so biased "
        "decoding uses B1");
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Custom vocabulary: failed to load decoder_joint from {}: {}", directory->string(),
                                failure.what()));
  }
}

}  // namespace tesselaudio
