/*
 * Encodes a context and its options into fixed-size, zero-padded byte-id buffers for the decision
 * model. Each byte becomes its value plus one, so 0 stays free for padding; option i occupies its
 * own slot of optionByteLimit ids, and optionMask sets 1 for each slot in use. Input past a limit
 * is cut, and the cut is recorded rather than refused.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsInput.h"

#include <algorithm>

#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kMinimumOptions = 2;

// Writes the byte ids of at most `limit` leading bytes of `text` from `to` on; true when the text
// was longer than `limit`.
bool writeIds(std::string_view text, std::size_t limit, std::int32_t* to) {
  const auto kept = std::min(text.size(), limit);
  // For example the byte 'A' (65) becomes 66 and the byte 0 becomes 1, so no real byte is read as
  // padding.
  for (std::size_t k = 0; k < kept; ++k) to[k] = static_cast<std::int32_t>(static_cast<unsigned char>(text[k])) + 1;
  return text.size() > limit;
}

}  // namespace

CuaS1FormsInput::CuaS1FormsInput(std::string_view context, const std::vector<std::string>& options)
    : contextIds(CuaS1FormsManager::contextByteLimit, 0),
      optionIds(CuaS1FormsManager::maximumOptions * CuaS1FormsManager::optionByteLimit, 0),
      optionMask(CuaS1FormsManager::maximumOptions, 0) {
  // Checked first, so no option is examined for an empty context.
  if (context.empty()) throw CuaS1FormsError::emptyContext();
  if (options.size() < kMinimumOptions || options.size() > CuaS1FormsManager::maximumOptions) {
    throw CuaS1FormsError::invalidOptionCount(options.size());
  }
  contextWasTruncated = writeIds(context, CuaS1FormsManager::contextByteLimit, contextIds.data());
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].empty()) throw CuaS1FormsError::emptyOption(i);
    // Option i starts at element i × optionByteLimit, whatever the lengths of the options before
    // it.
    const auto slot = optionIds.data() + i * CuaS1FormsManager::optionByteLimit;
    if (writeIds(options[i], CuaS1FormsManager::optionByteLimit, slot)) truncatedOptionIndices.push_back(i);
    optionMask[i] = 1;
  }
}

}  // namespace tesselaudio
