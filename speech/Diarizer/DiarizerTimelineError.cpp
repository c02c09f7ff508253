/*
 * Builds the timeline's error values. Each factory pairs one Code with an English description that
 * names the two counts that disagree. The constructor files the error under its domain, with the
 * code as its integer value.
 */
#include "speech/Diarizer/DiarizerTimelineError.h"

#include <utility>

#include <fmt/format.h>

namespace tesselaudio {

DiarizerTimelineError::DiarizerTimelineError(Code code, std::string description)
    : platform::Error("DiarizerTimelineError", "TesselAudio.DiarizerTimelineError",
                      static_cast<int>(code), std::move(description)) {
  // Every code gets this same fixed localized text, so only the description tells the cases apart.
  setLocalizedDescription("話者分離に失敗しました。");
}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(
    std::int64_t count, std::int64_t speakerCount) {
  // For example, a count of 10 with speakerCount 4 reads "The number of finalized predictions (10)
  // isn't a multiple of the speaker count (4)."
  return DiarizerTimelineError(
      Code::misalignedFinalizedPredictions,
      fmt::format("The number of finalized predictions ({}) isn't a multiple of the speaker "
                  "count ({}).",
                  count, speakerCount));
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(
    std::int64_t count, std::int64_t speakerCount) {
  return DiarizerTimelineError(
      Code::misalignedTentativePredictions,
      fmt::format("The number of tentative predictions ({}) isn't a multiple of the speaker "
                  "count ({}).",
                  count, speakerCount));
}

DiarizerTimelineError DiarizerTimelineError::mismatchedSnapshotSlots(std::int64_t slotCount,
                                                                     std::int64_t speakerCount) {
  // Here the two values are expected to be equal, not multiples of one another.
  return DiarizerTimelineError(
      Code::mismatchedSnapshotSlots,
      fmt::format("The snapshot's slot count ({}) doesn't match the speaker count ({}).",
                  slotCount, speakerCount));
}

}  // namespace tesselaudio
