#pragma once

#include <string>

#include "platform/sys/Error.h"

namespace platform {

// Failures of the speech stand-in itself (the backends throw their own errors). The description is
// for the log; the localized description is Japanese.
class SpeechError : public Error {
 public:
  enum Code : int {
    noBackend = 1,    // no speech backend is installed for the transcriber
    notPrepared = 2,  // the analyzer was started before prepareToAnalyze
    unsupportedLocale = 3,  // the locale's models are installed but cannot run on this machine
  };

  static SpeechError missingBackend();
  static SpeechError analyzerNotPrepared();
  // `why` says what keeps the models from running.
  static SpeechError localeCannotRun(const std::string& locale, const std::string& why);

 private:
  SpeechError(Code code, std::string description);
};

}  // namespace platform
