#pragma once

#include "platform/sys/Error.h"

namespace tesselaudio {

// Why the sliding-window recogniser's token stream ended with an error. Compared by case; the
// description is the case's name. Values.
class SlidingWindowTokenStreamError : public platform::Error {
 public:
  static constexpr const char* kDomain = "TesselAudio.SlidingWindowTokenStreamError";

  enum class Case { multipleSubscribers, unavailableJob, invalidNativeUpdate, invalidLineage };

  static SlidingWindowTokenStreamError multipleSubscribers();
  static SlidingWindowTokenStreamError unavailableJob();
  static SlidingWindowTokenStreamError invalidNativeUpdate();
  static SlidingWindowTokenStreamError invalidLineage();

  Case errorCase() const { return static_cast<Case>(code()); }

  bool operator==(const SlidingWindowTokenStreamError& other) const { return code() == other.code(); }

 private:
  SlidingWindowTokenStreamError(Case errorCase, const char* name);
};

}  // namespace tesselaudio
