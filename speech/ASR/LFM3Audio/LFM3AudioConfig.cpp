/*
 * Holds the recogniser's fixed tables as function-local statics built on first call, builds the
 * recognition prompt and splits long audio. splitLongAudio repeatedly places a hard end one
 * maximum segment past the current start. It asks quietestWindow for the quietest 20 ms window in
 * the search range before that end and cuts in the middle of that window. quietestWindow slides a
 * running energy sum one sample at a time instead of summing each window anew.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/sys/HostEnvironment.h"
#include "platform/sys/StandardPaths.h"

namespace tesselaudio::LFM3AudioConfig {
namespace {

std::int64_t samplesOf(double seconds, int sampleRate) {
  // Truncates toward zero: for example, 1.5 s at 16000 Hz gives 24000 samples.
  return static_cast<std::int64_t>(seconds * static_cast<double>(sampleRate));
}

double squared(float sample) {
  // The square is taken in float and only then widened, so the running sum adds and later
  // subtracts exactly the same value for each sample.
  const float square = sample * sample;
  return static_cast<double>(square);
}

// The first sample of the quietest window of `window` samples starting from `first` to `last`
// inclusive; the earliest one on ties.
std::int64_t quietestWindow(std::span<const float> samples, std::int64_t first, std::int64_t last,
                            std::int64_t window) {
  double energy = 0;
  for (std::int64_t i = first; i < first + window; ++i) energy += squared(samples[static_cast<std::size_t>(i)]);
  double bestEnergy = energy;
  std::int64_t best = first;
  for (std::int64_t begin = first + 1; begin <= last; ++begin) {
    // Moves the window one sample on: the sample entering at its end is added and the one leaving
    // at its start is removed. For example, with first 0 and window 3, begin 1 sums samples 1 to
    // 3.
    energy += squared(samples[static_cast<std::size_t>(begin + window - 1)]);
    energy -= squared(samples[static_cast<std::size_t>(begin - 1)]);
    // The strict less-than keeps the earliest start on ties.
    if (energy < bestEnergy) {
      bestEnergy = energy;
      best = begin;
    }
  }
  return best;
}

}  // namespace

const std::vector<int>& offlineEncoderTokens() {
  static const std::vector<int> tokens{96, 375};
  return tokens;
}

const std::set<int>& deferredPrefillRows() {
  static const std::set<int> rows{13, 16};
  return rows;
}

namespace Token {

const std::set<std::int32_t>& placeholders() {
  static const std::set<std::int32_t> ids{125031, 125032};
  return ids;
}

const std::set<std::int32_t>& eos() {
  static const std::set<std::int32_t> ids{124900, 125014};
  return ids;
}

}  // namespace Token

std::optional<std::int64_t> freeDiskBytes() {
  return platform::HostEnvironment::current()->availableCapacity(platform::StandardPaths::cachesDirectory());
}

Prompt asrPrompt(const std::optional<std::string>& language) {
  const std::string instruction = language ? "Perform ASR in " + *language + "." : "Perform ASR.";
  return {"<|startoftext|><|im_start|>system\n" + instruction + "<|im_end|>\n<|im_start|>user\n",
          "<|im_end|>\n<|im_start|>assistant\n"};
}

std::vector<Segment> splitLongAudio(std::span<const float> samples, double maxSegment, double singlePass,
                                    double search, int sampleRate) {
  assert(std::isfinite(maxSegment) && std::isfinite(singlePass) && std::isfinite(search) && sampleRate > 0);
  const auto count = static_cast<std::int64_t>(samples.size());
  const std::int64_t hard = samplesOf(maxSegment, sampleRate);
  // Meeting either limit returns the whole input as one segment, so input no longer than
  // maxSegment is never split even when singlePass is shorter.
  if (count <= samplesOf(singlePass, sampleRate) || count <= hard) return {{0, samples.size()}};

  const std::int64_t window = samplesOf(0.02, sampleRate);
  const std::int64_t reach = samplesOf(search, sampleRate);
  assert(reach > window && reach <= hard);
  std::vector<Segment> segments;
  std::int64_t start = 0;
  // The loop runs while more than H samples remain, so the remainder, at most H samples, becomes
  // the last segment.
  while (count - start > hard) {
    // Window starts run from end − S to end − W, so every window lies in the last S samples before
    // the hard end. For example, at 16 kHz with H 480000, S 16000 and W 320, the cut lands between
    // start + 464160 and start + 479840.
    const std::int64_t end = start + hard;
    // With a search as long as the segment and a window under two samples, the cut could fall on
    // the start and the loop would never end; such a segment keeps one sample.
    const std::int64_t cut =
        std::max(quietestWindow(samples, end - reach, end - window, window) + window / 2, start + 1);
    segments.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(cut)});
    start = cut;
  }
  segments.push_back({static_cast<std::size_t>(start), samples.size()});
  return segments;
}

}  // namespace tesselaudio::LFM3AudioConfig
