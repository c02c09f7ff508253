#include "platform/speech/SpeechError.h"

namespace platform {

SpeechError::SpeechError(Code code, std::string description)
    : Error("SpeechError", "platform.speech", code, std::move(description)) {}

SpeechError SpeechError::missingBackend() {
  return SpeechError(noBackend, "no speech recogniser is available");
}

SpeechError SpeechError::analyzerNotPrepared() {
  return SpeechError(notPrepared, "the speech analyzer was started before it was prepared");
}

SpeechError SpeechError::localeCannotRun(const std::string& locale, const std::string& why) {
  return SpeechError(Code::unsupportedLocale, "the speech models for " + locale + " cannot run here: " + why);
}

}  // namespace platform
