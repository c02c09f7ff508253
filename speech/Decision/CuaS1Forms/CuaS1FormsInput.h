#pragma once

// The decision model reads raw UTF-8 bytes, no tokenizer: each byte b is the id b + 1 (1 to 256),
// and 0 marks an empty position.
//   context ids  224 ids, the context's first 224 bytes, zero-filled
//   option ids   32 slots of 96 ids in slot order, option i's first 96 bytes in slot i, zero-filled
//   option mask  32 values, 1 for a slot holding an option, 0 for a padding slot
// Cuts fall on byte boundaries and may split a multi-byte character; invalid UTF-8 is read as the
// bytes it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesselaudio {

// A context and 2 to 32 options encoded for the decision model. A value.
struct CuaS1FormsInput {
  // Encodes `context` and `options`. Checks, in this order: the context has a byte, the option
  // count is 2 to 32, each option in turn has a byte.
  // Throws CuaS1FormsError: emptyContext, invalidOptionCount with the count, emptyOption with the
  // index of the first empty option.
  CuaS1FormsInput(std::string_view context, const std::vector<std::string>& options);

  std::vector<std::int32_t> contextIds;  // 224
  std::vector<std::int32_t> optionIds;   // 32 × 96
  std::vector<std::int32_t> optionMask;  // 32
  bool contextWasTruncated = false;
  std::vector<std::size_t> truncatedOptionIndices;
};

}  // namespace tesselaudio
