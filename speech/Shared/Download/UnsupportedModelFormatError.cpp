/*
 * Builds the error raised when a model bundle cannot be run, choosing its message from the runtime
 * error that caused it and keeping the bundle path and that cause.
 */
#include "speech/Shared/Download/UnsupportedModelFormatError.h"

#include <fmt/format.h>

#include "platform/ml/MLModelError.h"

namespace tesselaudio {

namespace {

// A path ending in a separator has an empty filename, so the folder's own name is used:
// "models/enc.mlmodelc/" gives "enc.mlmodelc".
std::string bundleName(const std::filesystem::path& bundle) {
  const std::filesystem::path name = bundle.filename();
  return name.empty() ? bundle.parent_path().filename().string() : name.string();
}

// What the runtime refused: the missing network, or an operator or element type of a network it has.
std::string refusalText(const std::filesystem::path& bundle, const std::exception_ptr& underlying) {
  // Only an MLModelError whose code is not unsupportedModelFormat quotes the runtime's
  // description. A null pointer, another exception type, or that code falls through to the
  // no-model.onnx message.
  try {
    if (underlying) std::rethrow_exception(underlying);
  } catch (const platform::MLModelError& error) {
    if (error.errorCode() != platform::MLModelError::Code::unsupportedModelFormat) {
      return fmt::format("Model bundle {} needs what this build cannot run: {}", bundleName(bundle),
                         error.description());
    }
  } catch (...) {
  }
  return fmt::format("Model bundle {} holds no model.onnx; this build runs ONNX networks only", bundleName(bundle));
}

}  // namespace

UnsupportedModelFormatError::UnsupportedModelFormatError(const std::filesystem::path& bundle,
                                                         std::exception_ptr underlying)
    : platform::Error("UnsupportedModelFormatError", kDomain, 0, refusalText(bundle, underlying), bundle,
                      underlying),
      bundle_(bundle) {
  // The localized notice is the same for every bundle; the bundle name and cause live in the
  // message.
  setLocalizedDescription("このモデルは Linux で動く形式（ONNX）ではないか、このアプリでは動かせません。");
}

}  // namespace tesselaudio
