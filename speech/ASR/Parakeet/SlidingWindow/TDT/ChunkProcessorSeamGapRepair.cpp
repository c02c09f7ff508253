// Seam-gap repair of ChunkProcessor: finding gaps of the merged token list that hold speech,
// decoding the audio around them again on the worker pool and splicing in what is recovered.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/CancellationError.h"
#include "platform/sys/TaskGroup.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/FinishedTaskResults.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/SumsOfSquares.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtHypothesis.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tesselaudio {
namespace {

using Tokens = std::vector<DecodedToken>;

// Frame-to-sample conversions below multiply or divide by this; the seconds conversions instead
// assume 0.08 s per frame.
constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr double kSecondsPerFrame = 0.08;
constexpr std::int64_t kSamplesPerSecond = 16000;
// 160 samples is 10 ms at 16000 samples per second; seamGapRepairSpan subtracts it from the
// longest window before rounding down to whole frames.
constexpr std::int64_t kMelHop = 160;
// Small enough that a block read stays in cache while its frames are measured.
constexpr std::int64_t kThresholdBlockFrames = 64;
// The threshold pass splits its frames into at most 4 parts, one per 1024 whole frames, and never
// more parts than hardware threads.
constexpr std::int64_t kThresholdParts = 4;
constexpr std::int64_t kThresholdFramesPerPart = 1024;

// Returned as the threshold when no frame of the whole input has a non-zero RMS.
constexpr float kSilentThreshold = 0.008F;
// The threshold is 0.3 times the 75th percentile of non-zero frame RMS, clamped to [0.0005,
// 0.008]; a percentile of 0.02 gives 0.006, while 0.05 gives 0.015 and is clamped to 0.008.
constexpr float kThresholdScale = 0.3F;
constexpr float kMinThreshold = 0.0005F;
constexpr float kMaxThreshold = 0.008F;

// minGapSeconds is turned into frames and never allowed below 2 frames.
constexpr std::int64_t kMinGapFramesFloor = 2;
// Without a splice-safe set every token counts as a word start, so gaps must span at least 18
// frames (1.44 s) before they are probed.
constexpr std::int64_t kGapFramesWithoutWordStarts = 18;
// Gaps of at least 18 frames get two extra span-long placements besides the margined one.
constexpr std::int64_t kWideGapFrames = 18;
// 12800 samples is 0.8 s at 16000 samples per second, added on both sides of the gap in the
// margined placement.
constexpr std::int64_t kMarginSamples = 12800;
// Frames count as loud one at a time at 0.08 s each, so at least 7 loud frames (0.56 s) are
// needed; 6 give only 0.48 s.
constexpr double kMinSpeechSeconds = 0.5;
// A recording gets 12 probes per minute, but never fewer than 32: ten minutes allow 120, and one
// minute still allows 32.
constexpr std::int64_t kMinProbeBudget = 32;
constexpr double kProbesPerMinute = 12;
constexpr int kMaxPasses = 3;

// Two words starting within 2 frames of each other count as the same word whatever their text.
constexpr std::int64_t kSameWordFrames = 2;
// Between 3 and 6 frames apart, two words count as a repeat only when their comparable text
// matches.
constexpr std::int64_t kRepeatedWordFrames = 6;
// A candidate is kept only when the median confidence of its tokens is at least 0.7.
constexpr float kConfidentMedian = 0.7F;

// Samples [from, from + count) of the source; what it lacks reads as 0.
std::vector<float> samplesOf(const AudioSampleSource& source, std::int64_t from, std::int64_t count) {
  // A negative count gives an empty vector; the vector starts zero-filled, so any tail the source
  // cannot supply stays 0.
  std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0F);
  // available is the number of samples the source has from `from` onward, capped at the request,
  // so the copy never reads past the source's end.
  const std::int64_t available = std::clamp<std::int64_t>(source.sampleCount() - from, 0, std::ssize(samples));
  if (available > 0) source.copySamples(samples.data(), from, available);
  return samples;
}

// Reads whole frames of a source a block at a time and gives the RMS of each, reusing its buffers.
class FrameRms {
 public:
  // Keeps a reference, so the source must outlive this object.
  explicit FrameRms(const AudioSampleSource& source) : source_(source) {}

  // The RMS of each of the `frames` frames from sample `from`; what the source lacks reads as 0.
  // Valid until the next call.
  std::span<const float> of(std::int64_t from, std::int64_t frames) {
    const auto count = static_cast<std::size_t>(frames * kFrame);
    samples_.resize(count);
    // As in samplesOf, only samples the source really has are copied.
    const std::int64_t available = std::clamp<std::int64_t>(source_.sampleCount() - from, 0, frames * kFrame);
    if (available > 0) source_.copySamples(samples_.data(), from, available);
    // The buffer is reused across calls, so the tail must be zeroed explicitly or samples from the
    // previous block would leak into this block's RMS.
    std::fill(samples_.begin() + static_cast<std::ptrdiff_t>(available), samples_.end(), 0.0F);
    sums_.resize(static_cast<std::size_t>(frames));
    // sums_ is sized to one entry per frame before the call, and the loop below divides each entry
    // by kFrame to get that frame's mean square.
    detail::sumsOfSquares<double>(samples_, kFrame, kFrame, sums_);
    rms_.resize(sums_.size());
    for (std::size_t k = 0; k < sums_.size(); ++k) {
      // A frame whose samples are all 0.1 gives a mean square of 0.01 and an RMS of 0.1; the sums
      // are accumulated in double and narrowed to float only here.
      rms_[k] = static_cast<float>(std::sqrt(sums_[k] / static_cast<double>(kFrame)));
    }
    // The span views rms_, which the next call resizes and overwrites.
    return rms_;
  }

 private:
  const AudioSampleSource& source_;
  std::vector<float> samples_;
  std::vector<double> sums_;
  std::vector<float> rms_;
};

const std::string* pieceOf(const ChunkProcessor::Vocabulary& vocabulary, std::int64_t id) {
  // An id outside int's range returns no piece rather than being narrowed into some other id.
  if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
  const auto found = vocabulary.find(static_cast<int>(id));
  return found == vocabulary.end() ? nullptr : &found->second;
}

// A piece that is known, not empty, and punctuation or symbols only.
bool isPunctuationOnly(const ChunkProcessor::Vocabulary& vocabulary, std::int64_t id) {
  const std::string* piece = pieceOf(vocabulary, id);
  return piece && !piece->empty() && ChunkProcessor::isSpliceSafePiece(*piece);
}

// The vocabulary and splice-safe set that decide where words begin.
class WordRule {
 public:
  // Holds references only; the optional set and the vocabulary must outlive the rule.
  WordRule(const std::optional<ChunkProcessor::TokenIdSet>& safe, const ChunkProcessor::Vocabulary& vocabulary)
      : safe_(safe), vocabulary_(vocabulary) {}

  bool hasSet() const { return safe_.has_value(); }
  // False when there is no set at all, unlike isWordStart, which is then true for every id.
  bool inSet(std::int64_t id) const { return safe_ && safe_->contains(id); }
  bool isPunctuation(std::int64_t id) const { return isPunctuationOnly(vocabulary_, id); }

  // With no set every token begins a word; with one, only ids in the set that are not
  // punctuation-only do.
  bool isWordStart(std::int64_t id) const {
    if (!safe_) return true;
    if (!safe_->contains(id)) return false;
    return !isPunctuationOnly(vocabulary_, id);
  }

  // Drops leading tokens that do not start a word.
  void trimHead(Tokens& tokens) const {
    // If no token starts a word, every token is erased.
    const auto first = std::find_if(tokens.begin(), tokens.end(), [&](const DecodedToken& t) { return isWordStart(t.token); });
    tokens.erase(tokens.begin(), first);
  }

  // [first, end) of each word; a word begins at position 0 and at each word start after it.
  std::vector<std::pair<std::size_t, std::size_t>> wordRanges(const Tokens& tokens) const {
    // For tokens [A, b, C] where A and C start words, the ranges are {0,2} and {2,3}; position 0
    // opens a word even if it is not a word start, and the last range runs to the end.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i == 0 || isWordStart(tokens[i].token)) {
        if (!ranges.empty()) ranges.back().second = i;
        ranges.push_back({i, tokens.size()});
      }
    }
    return ranges;
  }

  std::string text(const Tokens& tokens, std::size_t first, std::size_t end) const {
    std::vector<std::int64_t> ids;
    for (std::size_t i = first; i < end; ++i) ids.push_back(tokens[i].token);
    // Words are compared through ChunkProcessor::comparableWord, so repeats match on that form
    // rather than on raw ids.
    return ChunkProcessor::comparableWord(ids, vocabulary_);
  }

  // Whether the word [first, end) of `tokens` repeats `neighbor`: it starts within 2 frames of it,
  // or within 6 frames with the same text (never an empty one).
  bool repeats(const Tokens& tokens, std::size_t first, std::size_t end,
               const ChunkProcessor::NeighborWord& neighbor) const {
    // For a word at frame 40 and a neighbour at frame 45 the distance is 5, which is too far for
    // the 2-frame rule, so it repeats only when the texts match.
    const std::int64_t distance = std::abs(tokens[first].timestamp - neighbor.timestamp);
    if (distance <= kSameWordFrames) return true;
    if (neighbor.text.empty()) return false;
    return distance <= kRepeatedWordFrames && text(tokens, first, end) == neighbor.text;
  }

 private:
  const std::optional<ChunkProcessor::TokenIdSet>& safe_;
  const ChunkProcessor::Vocabulary& vocabulary_;
};

// The tokens of `window` inside the gap, with the rest of the last word when the window goes on.
Tokens tokensInGap(const Tokens& window, std::int64_t gapStart, std::int64_t gapEnd, bool withLead,
                   const WordRule& rule) {
  // Collects tokens inside the gap, then may extend the last word past the gap, then drops any
  // incomplete head.
  Tokens candidate;
  std::optional<std::size_t> lastTaken;
  for (std::size_t i = 0; i < window.size(); ++i) {
    const std::int64_t at = window[i].timestamp;
    // For a gap [10, 20), a window with a lead word keeps timestamps 11 to 18, and one without
    // keeps 10 to 18; the frame just before gapEnd is always excluded.
    if (at < gapEnd - 1 && (withLead ? at > gapStart : at >= gapStart)) {
      candidate.push_back(window[i]);
      lastTaken = i;
    }
  }
  // With no token taken, or with no set to tell where a word continues, no extension is attempted.
  if (!lastTaken || !rule.hasSet()) {
    rule.trimHead(candidate);
    return candidate;
  }
  bool runsPast = false;
  for (std::size_t p = *lastTaken + 1; p < window.size(); ++p) {
    const DecodedToken& token = window[p];
    // Tokens outside the splice-safe set continue the current word. A punctuation token in the set
    // is taken only when the token after it continues the word; anything else ends the extension.
    const bool continues = !rule.inSet(token.token);
    const bool innerMark = !continues && rule.isPunctuation(token.token) && p + 1 < window.size() &&
                           !rule.inSet(window[p + 1].token);
    if (!continues && !innerMark) break;
    DecodedToken taken = token;
    if (token.timestamp >= gapEnd) runsPast = true;
    // Taken tokens are pinned to gapEnd - 1 so the candidate never reaches into the neighbour
    // after the gap.
    taken.timestamp = std::min(gapEnd - 1, token.timestamp);
    candidate.push_back(taken);
  }
  rule.trimHead(candidate);
  // If the extension crossed gapEnd, the whole last word is dropped, since part of it lies outside
  // the gap; a single-word candidate becomes empty.
  if (runsPast && !candidate.empty()) candidate.resize(rule.wordRanges(candidate).back().first);
  return candidate;
}

// Cuts a run of trailing marks down to one.
void cutTrailingMarks(Tokens& candidate, const ChunkProcessor::Vocabulary& vocabulary) {
  // With no vocabulary no piece is known, so nothing can be punctuation-only.
  if (vocabulary.empty()) return;
  // Pops while the last two tokens are both marks, so [word, ".", ","] becomes [word, "."] and a
  // single mark is kept.
  while (candidate.size() >= 2 && isPunctuationOnly(vocabulary, candidate.back().token) &&
         isPunctuationOnly(vocabulary, candidate[candidate.size() - 2].token)) {
    candidate.pop_back();
  }
}

using SeamGapProbe = ChunkProcessor::SeamGapProbe;

// A placement with its own copy of its audio, so that the probe's task reads no samples.
struct PlacementAudio {
  // The placement's third field, set in seamGapPlacements, is passed on as the decode's last-chunk
  // flag.
  ChunkProcessor::SeamGapPlacement placement;
  std::vector<float> audio;
};

// What one probe's task hands back to the calling thread.
struct ProbeResult {
  // probeIndex says which slot of the pass's result list this fills; workerIndex goes back onto
  // the free list.
  std::size_t probeIndex = 0;
  std::int64_t workerIndex = 0;
  Tokens recovered;
};

// What every probe of one repair shares.
struct RepairRun {
  // References into repairSeamGaps' arguments; the run lives only while that call does.
  const ChunkProcessor::WorkerPool& pool;
  std::int64_t decoderLayers = 0;
  std::int64_t maxModelSamples = 0;
  std::optional<Language> language;
  const std::optional<ChunkProcessor::TokenIdSet>& safe;
  const ChunkProcessor::Vocabulary& vocabulary;
};

// The tokens of one placement's decode that may fill the probe's gap; empty when it gave none.
Tokens decodePlacement(const AsrManager& worker, const RepairRun& run, const SeamGapProbe& probe,
                       const PlacementAudio& placement, const std::stop_token& stop) {
  // The allocation error of a state fails the repair like any decode error.
  TdtDecoderState state = TdtDecoderState::make(run.decoderLayers);
  // An empty placement has nothing to decode and gives no candidate.
  if (placement.audio.empty()) return {};
  const auto originalLength = std::ssize(placement.audio);
  std::vector<float> padded = placement.audio;
  // The input is zero-padded up to maxModelSamples, while originalLength and a frame count rounded
  // up tell the model how much is real; 2.5 frames of audio give 3 frames.
  padded.resize(static_cast<std::size_t>(std::max(originalLength, run.maxModelSamples)), 0.0F);
  const std::int64_t frames = (originalLength + kFrame - 1) / kFrame;
  // placement.start is a multiple of kFrame, because seamGapPlacements rounds starts down and a
  // leading gap starts at 0, so the frame offset passed here is exact.
  const AsrManager::InferenceResult result = worker.executeMLInferenceWithTimings(
      padded, originalLength, frames, state, 0, placement.placement.isLastChunk, placement.placement.start / kFrame,
      run.language, std::nullopt, std::nullopt, stop);
  const TdtHypothesis& hypothesis = result.hypothesis;
  // A decode with no tokens or no encoder frames gives no candidate.
  if (hypothesis.ySequence.empty() || result.encoderSequenceLength == 0) return {};
  // The window's timestamps are treated as frames of the whole recording and cut against the
  // probe's gap and its neighbour words.
  return ChunkProcessor::spliceCandidate(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                         hypothesis.tokenDurations, probe.gapStartFrame, probe.gapEndFrame,
                                         probe.leadWord, probe.tailWord, run.safe, run.vocabulary);
}

// The first confident candidate of the probe's placements, tried in order.
Tokens decodeProbe(const AsrManager& worker, const RepairRun& run, const SeamGapProbe& probe,
                   const std::vector<PlacementAudio>& placements, const std::stop_token& stop) {
  // Placements are tried in the order seamGapPlacements made them; a candidate that is not
  // confident is thrown away and the next placement is decoded.
  for (const PlacementAudio& placement : placements) {
    Tokens candidate = decodePlacement(worker, run, probe, placement, stop);
    if (ChunkProcessor::isConfidentSplice(candidate)) return candidate;
  }
  return {};
}

// The bookkeeping of one pass, all on the calling thread: free workers, probes in flight and
// recovered lists by probe index.
class ProbeDispatch {
 public:
  // Every worker of the pool starts out free; the task group gets the repair's stop token.
  ProbeDispatch(const RepairRun& run, std::size_t probeCount, const ChunkProcessor::SeamGapRepairObserver& observer,
                std::stop_token stop)
      : run_(run), observer_(observer), group_(std::move(stop)), recovered_(probeCount) {
    for (std::size_t worker = 0; worker < run.pool.size(); ++worker) free_.push_back(static_cast<std::int64_t>(worker));
  }

  bool hasFreeWorker() const { return !free_.empty(); }
  bool hasInFlight() const { return inFlight_ > 0; }

  // The caller must make sure a worker is free first, since front() of an empty deque is
  // undefined; repairSeamGaps collects before each dispatch when none is.
  void dispatch(std::size_t index, const SeamGapProbe& probe, std::vector<PlacementAudio> placements) {
    const std::int64_t worker = free_.front();
    free_.pop_front();
    const AsrManager& recogniser = run_.pool[static_cast<std::size_t>(worker)];
    // The task owns its placements but refers to the probe, this dispatcher and the recogniser, so
    // the probe list must outlive the group; in repairSeamGaps it is declared before the
    // dispatcher.
    group_.add([this, &recogniser, &probe, index, worker, placements = std::move(placements)](std::stop_token stop) {
      // The started callback runs inside the task; the dispatched callback runs on the calling
      // thread after the task is added.
      if (observer_.started) observer_.started(static_cast<std::int64_t>(index));
      Tokens recovered = decodeProbe(recogniser, run_, probe, placements, stop);
      finished_.add({index, worker, std::move(recovered)});
    });
    ++inFlight_;
    if (observer_.dispatched) observer_.dispatched(static_cast<std::int64_t>(index), worker, probe);
  }

  // Waits for the next probe to finish and files its result.
  void collect() {
    group_.next();
    ProbeResult result = finished_.take();
    // The worker goes back onto the free list only after its result is taken, so each recogniser
    // serves one task at a time.
    free_.push_back(result.workerIndex);
    --inFlight_;
    // Results arrive in finishing order but are filed by probe index, so the splice order later
    // follows the probe order.
    recovered_[result.probeIndex] = std::move(result.recovered);
  }

  // Callable only on an rvalue, since it moves the lists out.
  std::vector<Tokens> results() && { return std::move(recovered_); }

 private:
  const RepairRun& run_;
  const ChunkProcessor::SeamGapRepairObserver& observer_;
  detail::FinishedTaskResults<ProbeResult> finished_;
  // Declared after what its tasks use, so that its destructor stops and joins them first.
  platform::TaskGroup group_;
  // A queue of worker indices, handed out from the front and returned at the back.
  std::deque<std::int64_t> free_;
  std::int64_t inFlight_ = 0;
  std::vector<Tokens> recovered_;
};

// minGapSeconds as whole frames, at least 2; a value that is not a number counts as the floor.
std::int64_t minGapFrames(double minGapSeconds) {
  // 0.5 s gives 6.25 frames and so 6; 0.1 s gives 1.25, which is below the floor, so 2.
  const double frames = minGapSeconds / kSecondsPerFrame;
  // Written as a negated comparison so that NaN, for which every comparison is false, also falls
  // to the floor.
  if (!(frames >= static_cast<double>(kMinGapFramesFloor))) return kMinGapFramesFloor;
  // Values at or above 1e15 are capped before conversion so the cast never leaves int64's range.
  if (frames >= 1e15) return static_cast<std::int64_t>(1e15);
  return static_cast<std::int64_t>(frames);
}

// Finds the gaps of one pass and decodes them, within the budget and never twice.
class ProbeSearch {
 public:
  // One search serves every pass of a repair, so the budget and the set of probed gap starts carry
  // over between passes.
  ProbeSearch(const ChunkProcessor& processor, const WordRule& rule, std::int64_t gapThreshold, std::int64_t span,
              bool withLeadingGap, float speechRmsThreshold)
      : processor_(processor), rule_(rule), gapThreshold_(gapThreshold), span_(span),
        withLeadingGap_(withLeadingGap), speechRmsThreshold_(speechRmsThreshold),
        budget_(ChunkProcessor::seamGapProbeBudget(processor.totalSamples)) {}

  std::vector<SeamGapProbe> probesOf(const Tokens& tokens, const std::optional<ChunkProcessor::TokenIdSet>& safe,
                                     const ChunkProcessor::Vocabulary& vocabulary) {
    std::vector<SeamGapProbe> probes;
    const auto count = std::ssize(tokens);
    // i = -1 stands for the leading gap before the first token, which starts at frame 0 and has no
    // lead word.
    for (std::int64_t i = withLeadingGap_ ? -1 : 0; i + 1 < count; ++i) {
      if (probesMade_ >= budget_) break;
      const DecodedToken& next = tokens[static_cast<std::size_t>(i + 1)];
      // Gaps are probed only in front of a token that starts a word, so a splice never lands
      // inside a word.
      if (!rule_.isWordStart(next.token)) continue;
      std::int64_t gapStart = 0;
      if (i >= 0) {
        const DecodedToken& before = tokens[static_cast<std::size_t>(i)];
        // A token at frame 100 with duration 0 makes the gap start at 101; if the next token is at
        // 120, the gap is 19 frames.
        gapStart = before.timestamp + std::max<std::int64_t>(before.duration, 1);
      }
      const std::int64_t gapFrames = next.timestamp - gapStart;
      // Gaps are keyed by their start frame, so a gap whose start was probed in an earlier pass is
      // skipped even if it now ends elsewhere.
      if (gapFrames < gapThreshold_ || probed_.contains(gapStart)) continue;
      const std::int64_t startSample = gapStart * kFrame;
      // The end is clamped to the recording, so a gap past the last sample can end up empty and is
      // skipped.
      const std::int64_t endSample = std::min(processor_.totalSamples, next.timestamp * kFrame);
      if (startSample >= endSample) continue;
      if (processor_.speechLikeSeconds(startSample, endSample, speechRmsThreshold_) < kMinSpeechSeconds) continue;

      // The gap is recorded and charged to the budget only once it qualifies, so skipped gaps cost
      // nothing.
      probed_.insert(gapStart);
      ++probesMade_;
      SeamGapProbe probe;
      probe.gapStartFrame = gapStart;
      probe.gapEndFrame = next.timestamp;
      if (i >= 0) probe.leadWord = ChunkProcessor::neighborWord(tokens, i, -1, safe, vocabulary);
      probe.tailWord = ChunkProcessor::neighborWord(tokens, i + 1, +1, safe, vocabulary);
      probe.placements = ChunkProcessor::seamGapPlacements(startSample, endSample, gapFrames, i < 0, span_,
                                                           processor_.totalSamples);
      probes.push_back(std::move(probe));
    }
    return probes;
  }

 private:
  const ChunkProcessor& processor_;
  const WordRule& rule_;
  const std::int64_t gapThreshold_;
  const std::int64_t span_;
  const bool withLeadingGap_;
  const float speechRmsThreshold_;
  const std::int64_t budget_;
  std::unordered_set<std::int64_t> probed_;
  std::int64_t probesMade_ = 0;
};

// Copies each placement's samples in order, zero-filling beyond the recording.
std::vector<PlacementAudio> placementAudio(const AudioSampleSource& source, const SeamGapProbe& probe) {
  std::vector<PlacementAudio> placements;
  placements.reserve(probe.placements.size());
  for (const auto& placement : probe.placements) {
    placements.push_back({placement, samplesOf(source, placement.start, placement.length)});
  }
  return placements;
}

}  // namespace

float ChunkProcessor::adaptiveSpeechRmsThreshold(std::stop_token stop) const {
  // Only whole frames are measured; a trailing partial frame is ignored.
  const std::int64_t wholeFrames = std::max<std::int64_t>(totalSamples, 0) / kFrame;
  // The pass is bound by reading memory, so a long input is measured in parts side by side.
  const auto cores = static_cast<std::int64_t>(std::max(std::thread::hardware_concurrency(), 1U));
  // 3000 whole frames on 8 cores give 3000 / 1024 = 2 parts; under 1024 frames always gives 1. The
  // upper bound is at least 1, so the clamp's bounds never invert.
  const std::int64_t partCount = std::clamp<std::int64_t>(wholeFrames / kThresholdFramesPerPart, 1,
                                                          std::min(kThresholdParts, cores));
  std::vector<std::vector<float>> values(static_cast<std::size_t>(partCount));
  std::vector<std::exception_ptr> errors(values.size());
  const auto measure = [&](std::int64_t part) {
    try {
      FrameRms frameRms(sampleSource);
      std::vector<float>& kept = values[static_cast<std::size_t>(part)];
      // Part p covers [wholeFrames*p/partCount, wholeFrames*(p+1)/partCount), so 3000 frames in 2
      // parts split into [0,1500) and [1500,3000) with no gap or overlap.
      const std::int64_t end = wholeFrames * (part + 1) / partCount;
      for (std::int64_t frame = wholeFrames * part / partCount; frame < end; frame += kThresholdBlockFrames) {
        platform::CancellationError::throwIfRequested(stop);
        for (const float rms : frameRms.of(frame * kFrame, std::min(kThresholdBlockFrames, end - frame))) {
          // Zero-RMS frames, such as digital silence or frames past the end, are left out so they
          // cannot drag the percentile down.
          if (rms != 0) kept.push_back(rms);
        }
      }
    } catch (...) {
      // Each part stores its own error, so a throw on a helper thread is carried back instead of
      // escaping the thread.
      errors[static_cast<std::size_t>(part)] = std::current_exception();
    }
  };
  {
    // Leaving this block joins every helper thread, since jthread joins on destruction, before any
    // part's values or errors are read; part 0 runs on the calling thread.
    std::vector<std::jthread> helpers;
    for (std::int64_t part = 1; part < partCount; ++part) helpers.emplace_back(measure, part);
    measure(0);
  }
  // The error of the earliest part, as a single pass would have met it first.
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  // Parts are joined in order, though the selection below does not depend on order.
  std::vector<float> all = std::move(values.front());
  for (std::size_t part = 1; part < values.size(); ++part) all.insert(all.end(), values[part].begin(), values[part].end());
  if (all.empty()) return kSilentThreshold;
  // The 75th-percentile index; 10 values give index 7, and the min keeps it inside a one-element
  // list.
  const std::size_t index = std::min(all.size() - 1, all.size() * 3 / 4);
  const auto at = all.begin() + static_cast<std::ptrdiff_t>(index);
  // The comparator orders NaN after every number, so NaN is only picked when too few real values
  // remain below the index.
  std::nth_element(all.begin(), at, all.end(), [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  return std::clamp(kThresholdScale * *at, kMinThreshold, kMaxThreshold);
}

double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
  // A span shorter than one frame counts as no frames; partial trailing frames are never measured.
  const std::int64_t frames = to - from >= kFrame ? (to - from) / kFrame : 0;
  std::int64_t loud = 0;
  FrameRms frameRms(sampleSource);
  for (std::int64_t frame = 0; frame < frames; frame += kThresholdBlockFrames) {
    const std::int64_t count = std::min(kThresholdBlockFrames, frames - frame);
    for (const float rms : frameRms.of(from + frame * kFrame, count)) {
      // Loud frames need not be contiguous; only their total time is compared with
      // kMinSpeechSeconds.
      if (rms > threshold) ++loud;
    }
  }
  // Seven loud frames give 0.56 s.
  return static_cast<double>(loud) * kSecondsPerFrame;
}

std::int64_t ChunkProcessor::seamGapRepairSpan(std::int64_t maxModelSamples, const std::vector<double>& ladderSeconds) {
  // The window is the shorter of the model's maximum and the first ladder rung; later rungs are
  // not read.
  std::int64_t longest = maxModelSamples;
  if (!ladderSeconds.empty()) {
    const double ladder = ladderSeconds.front() * static_cast<double>(kSamplesPerSecond);
    // Converting a value outside the integer range is undefined, so only a smaller one is taken.
    if (ladder < static_cast<double>(longest)) longest = static_cast<std::int64_t>(std::max(ladder, -1e15));
  }
  // The mel hop is taken off and the result rounded down to whole frames, never below one frame.
  return std::max((longest - kMelHop) / kFrame * kFrame, kFrame);
}

std::int64_t ChunkProcessor::seamGapProbeBudget(std::int64_t totalSamples) {
  // 10 minutes are 9,600,000 samples, giving 10 minutes and a budget of 120 probes; the product is
  // capped at 1e15 before conversion.
  const double perMinute = static_cast<double>(totalSamples) / static_cast<double>(kSamplesPerSecond) / 60.0;
  const double budget = std::min(perMinute * kProbesPerMinute, 1e15);
  return std::max(kMinProbeBudget, static_cast<std::int64_t>(budget));
}

std::vector<ChunkProcessor::SeamGapPlacement> ChunkProcessor::seamGapPlacements(
    std::int64_t startSample, std::int64_t endSample, std::int64_t gapFrames, bool leadingGap, std::int64_t span,
    std::int64_t totalSamples) {
  std::vector<SeamGapPlacement> placements;
  // A leading gap gets one window from sample 0 that covers the gap end if the span allows, marked
  // last when it reaches the end of the recording.
  if (leadingGap) {
    const std::int64_t length = std::min({span, endSample, totalSamples});
    if (length > 0) placements.push_back({0, length, length >= totalSamples});
    return placements;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> wanted;  // start, length
  // For gaps of at least 18 frames, a window is tried starting at the gap and another centred on
  // it, before a window that covers the gap plus 0.8 s on each side.
  if (gapFrames >= kWideGapFrames) {
    wanted.push_back({startSample, span});
    wanted.push_back({(startSample + endSample) / 2 - span / 2, span});
  }
  wanted.push_back({startSample - kMarginSamples, (endSample - startSample) + 2 * kMarginSamples});
  for (const auto& [start, length] : wanted) {
    // A span longer than the recording is cut to it, so that the start's bounds never invert.
    const std::int64_t fitted = std::min({span, length, totalSamples});
    // The start moves left so the window ends inside the recording, then is clamped at 0 and
    // rounded down to a frame; with 100000 samples, 30000 fitted and a start of 90000, it becomes
    // 70000 before rounding.
    const std::int64_t from = std::max<std::int64_t>(0, std::min(start, totalSamples - fitted)) / kFrame * kFrame;
    const std::int64_t end = std::min(totalSamples, from + fitted);
    if (end <= from) continue;
    // The third field marks a window whose fitted length reaches the end of the recording.
    placements.push_back({from, end - from, from + fitted >= totalSamples});
  }
  return placements;
}

ChunkProcessor::NeighborWord ChunkProcessor::neighborWord(const std::vector<DecodedToken>& tokens, std::int64_t index,
                                                          int step, const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                          const Vocabulary& vocabulary) {
  assert(index >= 0 && index < std::ssize(tokens));
  const auto count = std::ssize(tokens);
  // Steps over punctuation-only tokens in the direction of step, stopping at the last token in
  // range even if it is punctuation too.
  while (isPunctuationOnly(vocabulary, tokens[static_cast<std::size_t>(index)].token) && index + step >= 0 &&
         index + step < count) {
    index += step;
  }
  const WordRule rule(spliceSafeTokenIds, vocabulary);
  const auto at = static_cast<std::size_t>(index);
  // Without a splice-safe set the neighbour is the single token itself.
  if (!spliceSafeTokenIds) return {comparableWord({tokens[at].token}, vocabulary), tokens[at].timestamp};
  // Expands backward to the word's start and forward to the next word start; the word's timestamp
  // is that of its first token.
  std::size_t first = at;
  while (first > 0 && !rule.isWordStart(tokens[first].token)) --first;
  std::size_t end = at + 1;
  while (end < tokens.size() && !rule.isWordStart(tokens[end].token)) ++end;
  return {rule.text(tokens, first, end), tokens[first].timestamp};
}

std::vector<DecodedToken> ChunkProcessor::spliceCandidate(
    const std::vector<std::int64_t>& windowTokens, const std::vector<std::int64_t>& windowTimestamps,
    const std::vector<float>& windowConfidences, const std::vector<std::int64_t>& windowDurations,
    std::int64_t gapStartFrame, std::int64_t gapEndFrame, const std::optional<NeighborWord>& leadWord,
    const NeighborWord& tailWord, const std::optional<TokenIdSet>& spliceSafeTokenIds, const Vocabulary& vocabulary) {
  const std::size_t count = windowTokens.size();
  // Mismatched token, timestamp or confidence lists give no candidate; durations are optional and
  // read as 0 when their count differs.
  if (windowTimestamps.size() != count || windowConfidences.size() != count) return {};
  const bool withDurations = windowDurations.size() == count;
  Tokens window;
  window.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    window.push_back({windowTokens[i], windowTimestamps[i], windowConfidences[i], withDurations ? windowDurations[i] : 0});
  }

  const WordRule rule(spliceSafeTokenIds, vocabulary);
  Tokens candidate = tokensInGap(window, gapStartFrame, gapEndFrame, leadWord.has_value(), rule);
  // Each round drops the candidate's first word while it repeats the word before the gap, so
  // several echoed copies at the head all go.
  while (leadWord && !candidate.empty()) {
    const auto [first, end] = rule.wordRanges(candidate).front();
    if (!rule.repeats(candidate, first, end, *leadWord)) break;
    candidate.erase(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Likewise, trailing words that repeat the word after the gap are cut one at a time.
  while (!candidate.empty()) {
    const auto [first, end] = rule.wordRanges(candidate).back();
    if (!rule.repeats(candidate, first, end, tailWord)) break;
    candidate.resize(first);
  }
  cutTrailingMarks(candidate, vocabulary);
  // Trimmed again because cutting words can leave a non-start token at the head.
  rule.trimHead(candidate);
  return candidate;
}

bool ChunkProcessor::isConfidentSplice(const std::vector<DecodedToken>& candidate) {
  if (candidate.empty()) return false;
  std::vector<float> confidences;
  confidences.reserve(candidate.size());
  for (const DecodedToken& token : candidate) confidences.push_back(token.confidence);
  // NaN sorts last, so it counts as the highest value.
  std::sort(confidences.begin(), confidences.end(), [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  // For an even count this takes the upper middle: [0.5, 0.6, 0.9, 0.95] gives index 2, 0.9, which
  // passes.
  return confidences[confidences.size() / 2] >= kConfidentMedian;
}

std::vector<DecodedToken> ChunkProcessor::repairSeamGaps(
    std::vector<DecodedToken> tokens, const WorkerPool& using_, std::int64_t decoderLayers,
    std::int64_t maxModelSamples, const std::vector<double>& ladderSeconds, double minGapSeconds,
    float speechRmsThreshold, const std::optional<TokenIdSet>& spliceSafeTokenIds, const Vocabulary& vocabulary,
    std::optional<Language> language, std::stop_token stop, const SeamGapRepairObserver& observer) const {
  assert(decoderLayers >= 1 && using_.size() >= 1);
  const WordRule rule(spliceSafeTokenIds, vocabulary);
  const std::int64_t minFrames = minGapFrames(minGapSeconds);
  // With a splice-safe set the user's minimum applies as is; without one, gaps must span at least
  // 18 frames.
  const std::int64_t gapThreshold = spliceSafeTokenIds ? minFrames : std::max(minFrames, kGapFramesWithoutWordStarts);
  const auto version = using_[0].modelVersion();
  // The leading gap before the first token is probed only when the first worker reports a
  // V3-family model.
  const bool withLeadingGap = version && version->isV3Family();
  ProbeSearch search(*this, rule, gapThreshold, seamGapRepairSpan(maxModelSamples, ladderSeconds), withLeadingGap,
                     speechRmsThreshold);
  const RepairRun run{using_, decoderLayers, maxModelSamples, language, spliceSafeTokenIds, vocabulary};

  // Each pass probes the current token list, including tokens spliced in earlier passes, for up to
  // 3 passes; it stops early when no gap qualifies or nothing is recovered.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    platform::CancellationError::throwIfRequested(stop);
    const std::vector<SeamGapProbe> probes = search.probesOf(tokens, spliceSafeTokenIds, vocabulary);
    if (probes.empty()) return tokens;

    ProbeDispatch dispatch(run, probes.size(), observer, stop);
    for (std::size_t index = 0; index < probes.size(); ++index) {
      platform::CancellationError::throwIfRequested(stop);
      // Audio is read only when the probe's turn comes, so that a pass holds few copies at once.
      std::vector<PlacementAudio> placements = placementAudio(sampleSource, probes[index]);
      // At most one probe per worker is in flight; when all are busy, the next finished probe is
      // collected first.
      if (!dispatch.hasFreeWorker()) dispatch.collect();
      dispatch.dispatch(index, probes[index], std::move(placements));
    }
    // All tasks of the pass are drained before results are read; cancellation is checked between
    // collections.
    while (dispatch.hasInFlight()) {
      platform::CancellationError::throwIfRequested(stop);
      dispatch.collect();
    }
    const std::vector<Tokens> recovered = std::move(dispatch).results();

    Tokens spliced;
    for (std::size_t index = 0; index < probes.size(); ++index) {
      const Tokens& found = recovered[index];
      if (found.empty()) continue;
      logger.info(fmt::format("Seam-gap repair: recovered {} tokens in {:.2f}s\u2013{:.2f}s gap", found.size(),
                              static_cast<double>(probes[index].gapStartFrame) * kSecondsPerFrame,
                              static_cast<double>(probes[index].gapEndFrame) * kSecondsPerFrame));
      spliced.insert(spliced.end(), found.begin(), found.end());
    }
    if (spliced.empty()) return tokens;
    // Recovered tokens are appended, then stable-sorted by timestamp, so at equal timestamps
    // existing tokens stay ahead of spliced ones.
    tokens.insert(tokens.end(), spliced.begin(), spliced.end());
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
  }
  return tokens;
}

}  // namespace tesselaudio
