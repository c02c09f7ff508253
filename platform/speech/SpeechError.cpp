/*
 * Builds SpeechError values: each factory pairs a code with an English description for the log.
 * The constructor then attaches the Japanese notice text for that code.
 */
#include "platform/speech/SpeechError.h"

namespace platform {

namespace {

const char* userText(SpeechError::Code code) {
  switch (code) {
    case SpeechError::noBackend: return "音声認識エンジンがありません。";
    case SpeechError::notPrepared: return "音声認識の準備ができていません。";
    case SpeechError::unsupportedLocale: return "日本語の音声認識モデルを読み込めませんでした。";
  }
  // This general text is reached only for integer codes outside the three named ones.
  return "音声認識でエラーが起きました。";
}

}  // namespace

SpeechError::SpeechError(Code code, std::string description)
    : Error("SpeechError", "platform.speech", code, std::move(description)) {
  setLocalizedDescription(userText(code));
}

SpeechError SpeechError::missingBackend() {
  return SpeechError(noBackend, "no speech recogniser is available");
}

SpeechError SpeechError::analyzerNotPrepared() {
  return SpeechError(notPrepared, "the speech analyzer was started before it was prepared");
}

SpeechError SpeechError::localeCannotRun(const std::string& locale, const std::string& why) {
  // For example, locale "ja-JP" yields "the speech models for ja-JP cannot run here: " followed by
  // `why`.
  return SpeechError(Code::unsupportedLocale, "the speech models for " + locale + " cannot run here: " + why);
}

}  // namespace platform
