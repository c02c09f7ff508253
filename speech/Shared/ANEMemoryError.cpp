/*
 * Builds the error thrown when memory for a model's computation cannot be prepared. Each case maps
 * to a fixed English description and to its integer code under kDomain. Every instance gets the
 * same localized description, whatever the case.
 */
#include "speech/Shared/ANEMemoryError.h"

namespace tesselaudio::ANEMemoryUtils {
namespace {

const char* descriptionOf(ANEMemoryError::Case errorCase) {
  switch (errorCase) {
    case ANEMemoryError::Case::allocationFailed: return "Failed to allocate ANE-aligned memory.";
    case ANEMemoryError::Case::invalidShape: return "Invalid shape for ANE-aligned array.";
    case ANEMemoryError::Case::unsupportedDataType:
      return "Unsupported MLMultiArray data type for ANE memory operation.";
    case ANEMemoryError::Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  return "";
}

}  // namespace

ANEMemoryError::ANEMemoryError(Case errorCase)
    : platform::Error("ANEMemoryError", kDomain, static_cast<int>(errorCase), descriptionOf(errorCase)) {
  setLocalizedDescription("モデルの計算用のメモリを用意できませんでした。");
}

}  // namespace tesselaudio::ANEMemoryUtils
