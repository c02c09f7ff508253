#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

// Constants, prompts and the long-audio splitter of the LFM3 audio recogniser. Internal to the
// library; safe from any thread.
namespace tesselaudio::LFM3AudioConfig {

// Tokens per call of the offline encoder functions, one function loaded per entry: 96, 375.
const std::vector<int>& offlineEncoderTokens();

// Row counts q of backbone call plans whose functions are loaded on first use: {13, 16}.
const std::set<int>& deferredPrefillRows();

namespace Token {
// The audio placeholders {125031, 125032}: 125031 marks every audio row of a prompt; neither may
// ever be generated.
const std::set<std::int32_t>& placeholders();
// Offline generation of a segment stops at either of {124900, 125014}.
const std::set<std::int32_t>& eos();
}  // namespace Token

// The bytes still free for the user on the volume of the user's caches folder
// (platform::StandardPaths::cachesDirectory()), as the host environment reports them; none when
// that cannot be read. Never throws.
std::optional<std::int64_t> freeDiskBytes();

// The text around a segment's audio rows in the offline recognition prompt.
struct Prompt {
  std::string prefix;
  std::string suffix;

  bool operator==(const Prompt&) const = default;
};

// The ChatML prompt of offline recognition: the system instruction is "Perform ASR." without a
// language and "Perform ASR in <language>." with one (any text, the empty one included).
Prompt asrPrompt(const std::optional<std::string>& language);

// One segment of the input: samples [start, end).
struct Segment {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t count() const { return end - start; }
  bool operator==(const Segment&) const = default;
};

// Cuts long audio into segments of at most `maxSegment` seconds, each ending in the middle of the
// quietest 20 ms window among the last `search` seconds before its hard end. Input of at most
// `singlePass` or `maxSegment` seconds comes back as one segment (an empty input as one empty
// segment). The segments tile the input in order; every one but the last holds between
// H − S + W/2 (at least 1) and H − W/2 samples (H, S, W: maxSegment, search and 20 ms in samples,
// truncated).
// REQUIRES: finite arguments, sampleRate > 0, S > W, S <= H.
std::vector<Segment> splitLongAudio(std::span<const float> samples, double maxSegment, double singlePass,
                                    double search, int sampleRate);

}  // namespace tesselaudio::LFM3AudioConfig
