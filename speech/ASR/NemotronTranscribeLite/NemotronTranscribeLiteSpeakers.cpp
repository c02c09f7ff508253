/*
 * Labels each recognised word with a speaker. speakers() averages the diarizer's frame-major
 * probabilities down by Config::stack and stretches or cuts them to the encoder frame count with
 * align(). It then zeroes speakers that are rarely active with dropShortSpeakers(). Finally, for
 * each word it searches outward from the word's start frame for the nearest frame with an active
 * speaker. A word with no active speaker in reach takes the previous word's label, or 0 when it
 * comes first. The helpers are pure and share no state.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"

namespace tesselaudio::NemotronTranscribeLiteSpeakers {
namespace {

namespace Config = NemotronTranscribeLiteConfig;

// A negative value would wrap to a huge size. Each call site here passes a value that is already
// checked or built to be non-negative.
std::size_t index(std::int64_t value) { return static_cast<std::size_t>(value); }

// The speaker with the highest value above the activity threshold in `frame`, the lowest index
// among equal values; none when no value is above it.
std::optional<int> activeSpeaker(std::span<const float> matrix, std::int64_t frame, int speakers) {
  // Frame-major layout: with 4 speakers, frame 3 covers values 12 … 15.
  const auto row = matrix.subspan(index(frame) * index(speakers), index(speakers));
  std::optional<int> best;
  // Starting at the threshold means only values strictly above it can win, and a NaN fails every
  // comparison. A later equal value is not greater, so ties keep the lower index.
  float bestValue = Config::speakerActivityThreshold;
  for (int s = 0; s < speakers; ++s) {
    if (row[index(s)] > bestValue) {
      best = s;
      bestValue = row[index(s)];
    }
  }
  return best;
}

// The encoder frame a word is looked up from: its start in whole encoder frames, at most n − 1.
// Starts far before the recording are held just outside the search reach.
std::int64_t startFrame(double start, std::int64_t n) {
  // The frame is truncated toward zero: a start of 2.5 frame lengths gives frame 2, and −2.5 gives
  // −2.
  const double frame = std::trunc(start / Config::encoderFrameSeconds);
  // The negated comparison sends NaN starts, and any frame at or past n − 1, to the last frame.
  if (!(frame < static_cast<double>(n - 1))) return n - 1;
  // From frame −(speakerSearchFrames + 1), every frame within reach is negative and skipped, so
  // nothing is found and the word keeps the previous label. The clamp also keeps huge negative
  // starts inside int64 range.
  constexpr double kOutOfReach = -(Config::speakerSearchFrames + 1.0);
  return static_cast<std::int64_t>(std::max(frame, kOutOfReach));
}

// Nearest frames first, the earlier before the later at each distance.
std::optional<int> nearestActiveSpeaker(std::span<const float> matrix, std::int64_t n, std::int64_t f, int speakers) {
  // At k = 0 both entries are frame f itself; the second visit only runs when the first found
  // nothing, so it finds nothing again.
  for (std::int64_t k = 0; k <= Config::speakerSearchFrames; ++k) {
    for (const std::int64_t frame : {f - k, f + k}) {
      // Frames outside 0 … n − 1 are skipped, so near either end only one side is searched.
      if (frame < 0 || frame >= n) continue;
      if (const auto speaker = activeSpeaker(matrix, frame, speakers)) return speaker;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<int> speakers(const std::vector<NemotronTranscribeLiteWord>& words, std::span<const float> probabilities,
                          std::int64_t diarizerFrames, std::int64_t encoderFrames, int speakers) {
  assert(speakers >= 1);
  const auto down = downsample(probabilities, diarizerFrames, speakers, Config::stack);
  const auto fitted = align(down, speakers, encoderFrames);
  const auto clean =
      dropShortSpeakers(fitted, speakers, Config::speakerActivityThreshold, Config::minSpeakerFrames);
  // align() made the matrix encoderFrames long, so n is 0 only when encoderFrames is 0; every word
  // then keeps 0.
  const auto n = static_cast<std::int64_t>(clean.size() / index(speakers));

  std::vector<int> labels(words.size(), 0);
  if (n < 1) return labels;
  // Words before the first found speaker get 0. Later words with nothing in reach inherit the last
  // label.
  int previous = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto found = nearestActiveSpeaker(clean, n, startFrame(words[i].start, n), speakers);
    labels[i] = found.value_or(previous);
    previous = labels[i];
  }
  return labels;
}

std::vector<float> downsample(std::span<const float> matrix, std::int64_t frames, int speakers, int factor) {
  assert(speakers >= 1 && factor >= 1);
  // Dividing the size, rather than multiplying frames × speakers, keeps a huge frame count from
  // overflowing the check.
  if (frames < 0 || index(frames) > matrix.size() / index(speakers)) {
    throw ASRError::processingFailed(fmt::format("Diarizer output holds {} values, fewer than {} frames of {} speakers",
                                                 matrix.size(), frames, speakers));
  }
  // Ceiling division: 10 frames with factor 4 give 3 output frames, the last averaging only input
  // frames 8 and 9.
  const std::int64_t outFrames = (frames + factor - 1) / factor;
  std::vector<float> out(index(outFrames) * index(speakers), 0.0f);
  for (std::int64_t i = 0; i < outFrames; ++i) {
    const std::int64_t first = i * factor;
    const std::int64_t end = std::min(frames, first + factor);
    float* sums = out.data() + index(i) * index(speakers);
    for (std::int64_t t = first; t < end; ++t) {
      const float* row = matrix.data() + index(t) * index(speakers);
      for (int s = 0; s < speakers; ++s) sums[s] += row[s];
    }
    // count is the number of frames actually summed. It is never 0, because first < frames for
    // every i < outFrames.
    const auto count = static_cast<float>(end - first);
    for (int s = 0; s < speakers; ++s) sums[s] /= count;
  }
  return out;
}

std::vector<float> align(std::span<const float> matrix, int speakers, std::int64_t to) {
  assert(speakers >= 1 && to >= 0);
  const std::size_t width = index(speakers);
  // A trailing partial frame is dropped by the integer division.
  const std::size_t frames = matrix.size() / width;
  const std::size_t wanted = index(to);
  if (frames == 0) return std::vector<float>(wanted * width, 0.0f);
  if (frames >= wanted) return {matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(wanted * width)};

  std::vector<float> out(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(frames * width));
  out.reserve(wanted * width);
  const auto last = matrix.subspan((frames - 1) * width, width);
  // Padding repeats the last frame: 3 frames aligned to 5 become frames 0, 1, 2, 2, 2.
  for (std::size_t t = frames; t < wanted; ++t) out.insert(out.end(), last.begin(), last.end());
  return out;
}

std::vector<float> dropShortSpeakers(std::span<const float> matrix, int speakers, float threshold, int minFrames) {
  assert(speakers >= 1);
  const std::size_t width = index(speakers);
  const std::size_t frames = matrix.size() / width;
  std::vector<float> out(matrix.begin(), matrix.end());
  if (frames == 0) return out;

  std::vector<std::int64_t> activeFrames(width, 0);
  for (std::size_t t = 0; t < frames; ++t) {
    // Counts are read from the input, not `out`, so zeroing one speaker never changes another's
    // count. A NaN is never counted as active.
    for (std::size_t s = 0; s < width; ++s) activeFrames[s] += matrix[t * width + s] > threshold ? 1 : 0;
  }
  for (std::size_t s = 0; s < width; ++s) {
    // With minFrames 3, a speaker above the threshold in only 2 frames is zeroed in every frame,
    // including those 2.
    if (activeFrames[s] >= minFrames) continue;
    for (std::size_t t = 0; t < frames; ++t) out[t * width + s] = 0.0f;
  }
  return out;
}

}  // namespace tesselaudio::NemotronTranscribeLiteSpeakers
