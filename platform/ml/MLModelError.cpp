/*
 * Builds the model runtime's errors and sorts their codes. The constructor tags each error with
 * the "MLModelError" name and the code as an integer, and sets a user-facing text that userText
 * picks for the code. The static predicates group codes into refusals of the model's content and
 * gaps in this runtime. ranShortOfMemory looks through a whole chain of errors, not just the
 * outermost one.
 */
#include "platform/ml/MLModelError.h"

#include <new>
#include <set>

namespace platform {

namespace {

// Several codes share one text; the return after the switch covers a value cast into Code that
// names none of its cases.
const char* userText(MLModelError::Code code) {
  using Code = MLModelError::Code;
  switch (code) {
    case Code::generic:
    case Code::featureType:
    case Code::parameters: return "モデルの計算に失敗しました。";
    case Code::io: return "モデルのファイルを読み込めませんでした。";
    case Code::unsupportedModelFormat: return "このモデルは Linux で動く形式（ONNX）ではありません。";
    case Code::compile:
    case Code::invalidModel: return "モデルのファイルが壊れているか、形式が正しくありません。";
    case Code::unsupportedOperator:
    case Code::unsupportedElementType: return "このモデルはこのアプリでは動かせません。";
    case Code::outOfMemory: return "メモリが足りないため、モデルを読み込めませんでした。";
  }
  return "モデルを使えませんでした。";
}

}  // namespace

bool MLModelError::refusesContent(Code code) {
  return isBeyondRuntime(code) || code == Code::compile || code == Code::invalidModel || code == Code::featureType;
}

bool MLModelError::isBeyondRuntime(Code code) {
  return code == Code::unsupportedModelFormat || code == Code::unsupportedOperator ||
         code == Code::unsupportedElementType;
}

// Rethrows first so that a plain std::bad_alloc, which is no Error, is caught directly; anything
// else falls through to the walk over the Error chain.
bool MLModelError::ranShortOfMemory(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  const auto record = Error::recordOf(error);
  std::set<const Error*> seen;
  // The seen set ends the walk if a chain of underlying() errors leads back to an error already
  // visited. Only an MLModelError with outOfMemory counts, not another Error class that happens to
  // carry code 105.
  for (const Error* cause = record.get(); cause != nullptr && seen.insert(cause).second; cause = cause->underlying()) {
    if (dynamic_cast<const MLModelError*>(cause) != nullptr && cause->code() == static_cast<int>(Code::outOfMemory)) {
      return true;
    }
  }
  return false;
}

MLModelError::MLModelError(Code code, std::string description)
    : Error("MLModelError", "com.apple.CoreML", static_cast<int>(code), std::move(description)) {
  setLocalizedDescription(userText(code));
}

}  // namespace platform
