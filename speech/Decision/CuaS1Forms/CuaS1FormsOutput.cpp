/*
 * Turns the model's two 32-value outputs into a checked result: it refuses a wrong size or option
 * count, any nonfinite value, raw probabilities outside [0, 1] and any mass on padding slots. It
 * then keeps the first `optionCount` logits and raw probabilities and selects from a softmax
 * recomputed over the live logits.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsOutput.h"

#include <algorithm>
#include <cmath>

#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kMinimumOptions = 2;

bool allFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Softmax over `logits` in double precision, summed in index order.
std::vector<float> normalised(std::span<const float> logits) {
  // Subtracting the largest logit keeps each exponential at most 1, so large logits cannot
  // overflow; logits 2 and 0 give 1 and about 0.135, summing to 1.135, so probabilities of about
  // 0.881 and 0.119. The span holds at least two values here.
  const double maximum = *std::max_element(logits.begin(), logits.end());
  std::vector<double> exponentials(logits.size());
  double sum = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    exponentials[i] = std::exp(static_cast<double>(logits[i]) - maximum);
    sum += exponentials[i];
  }
  std::vector<float> probabilities(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) probabilities[i] = static_cast<float>(exponentials[i] / sum);
  return probabilities;
}

}  // namespace

CuaS1FormsOutput::CuaS1FormsOutput(std::span<const float> logits, std::span<const float> rawProbabilities,
                                   std::size_t optionCount) {
  constexpr auto slots = CuaS1FormsManager::maximumOptions;
  if (optionCount < kMinimumOptions || optionCount > slots || logits.size() != slots ||
      rawProbabilities.size() != slots) {
    throw CuaS1FormsError::invalidOutput("Unexpected output size");
  }
  if (!allFinite(logits) || !allFinite(rawProbabilities)) {
    throw CuaS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
  }
  if (std::any_of(rawProbabilities.begin(), rawProbabilities.end(), [](float p) { return p < 0 || p > 1; })) {
    throw CuaS1FormsError::invalidOutput("Probabilities must be between zero and one");
  }
  // With 3 options the padding is slots 3 to 31, and each must be exactly 0.
  const auto padding = rawProbabilities.subspan(optionCount);
  if (std::any_of(padding.begin(), padding.end(), [](float p) { return p != 0; })) {
    throw CuaS1FormsError::invalidOutput("Padded options received probability mass");
  }
  const auto live = logits.first(optionCount);
  this->logits.assign(live.begin(), live.end());
  // Only the live logits are normalised, so padding slots cannot take probability; the model's raw
  // probabilities are checked but play no part in the choice.
  probabilities = normalised(live);
  // max_element keeps the first of equal values.
  selectedIndex = static_cast<std::size_t>(std::max_element(probabilities.begin(), probabilities.end()) -
                                           probabilities.begin());
  const auto liveRaw = rawProbabilities.first(optionCount);
  this->rawProbabilities.assign(liveRaw.begin(), liveRaw.end());
}

}  // namespace tesselaudio
