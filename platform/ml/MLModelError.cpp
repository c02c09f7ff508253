#include "platform/ml/MLModelError.h"

namespace platform {

namespace {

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
  }
  return "モデルを使えませんでした。";
}

}  // namespace

MLModelError::MLModelError(Code code, std::string description)
    : Error("MLModelError", "com.apple.CoreML", static_cast<int>(code), std::move(description)) {
  setLocalizedDescription(userText(code));
}

}  // namespace platform
