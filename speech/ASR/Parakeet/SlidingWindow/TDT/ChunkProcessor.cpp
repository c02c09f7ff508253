/*
 * Plans the windows of long-audio recognition and runs process(), which decodes those windows and
 * joins them into one result. process() builds a worker pool and sends v3-family models with
 * dual-decode arbitration and no mel context down that separate path. Otherwise recognitionPlan
 * fixes the window sizes with chunkLayout and strideSamples, picks starts with regularChunkStarts
 * or silenceAlignedChunkStarts, and bounds the last window with speechEndSamples. planWindows then
 * turns these into windows and frames. Silence alignment reads energies through StartSearch, which
 * searches near each grid target, and through latestPauseCut, which uses the table from
 * frameEnergySums. Decoded windows are merged, made monotonic, cleared of seam duplicates,
 * optionally repaired and then assembled.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/SumsOfSquares.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tesselaudio {
namespace {

// Samples per global encoder frame; every position this file picks is a multiple of it, apart from
// starts clamped to totalSamples.
constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

// frameEnergySums reads the input in blocks of this many frames, so its buffer never holds more
// than one block.
constexpr std::int64_t kEnergyBlockFrames = 256;
// speechEndSamples treats a frame-long block as speech once its RMS reaches this value.
constexpr float kSpeechRms = 0.0005F;

// A new start lies at most this far short of the previous window's end.
constexpr std::int64_t kLatestStartMargin = 7680;
// The wide search covers the target frame ± 50 frames, and the narrow one ± 6; both are clamped to
// frames 1 through lastFrame_.
constexpr std::int64_t kWideHalfFrames = 50;
constexpr std::int64_t kNarrowHalfFrames = 6;
// A wide minimum counts as a real pause at ≤ 5% of the range's median energy; a narrow one counts
// as a quiet spot at ≤ 35%.
constexpr float kWidePauseRatio = 0.05F;
constexpr float kNarrowPauseRatio = 0.35F;
// In startInPause, the grid position and the window end both count as loud above 0.8 × the wide
// search's median.
constexpr float kWarmupLoudRatio = 0.8F;

// latestPauseCut looks for quiet runs only in the last 80,000 samples before the previous window's
// end.
constexpr std::int64_t kLatePauseLookBack = 80000;
constexpr float kLatePauseRelativeRms = 0.18F;
constexpr float kLatePauseFloorRms = 0.004F;
constexpr std::ptrdiff_t kLatePauseMinRun = 3;

// shouldUseWarmupPrefix checks 10 blocks of 320 samples, 3,200 in all, against an RMS of 0.003.
constexpr std::int64_t kWarmupBlockSamples = 320;
constexpr std::int64_t kWarmupQuietSamples = 3200;
constexpr float kWarmupQuietRms = 0.003F;

// Truncates toward zero, as every caller wants for the values it passes.
std::int64_t roundedDownToFrame(std::int64_t samples) { return samples / kFrame * kFrame; }

float sumOfSquares(std::span<const float> samples) { return detail::sumOfSquares<float>(samples); }

// Reads spans of the input into one reused buffer. Samples the source lacks read as zeros, so a
// totalSamples beyond the source never leaves stale values behind.
class SampleReader {
 public:
  // Borrows the source, so the reader must not outlive it.
  SampleReader(const AudioSampleSource& source, std::int64_t totalSamples)
      : source_(source), totalSamples_(totalSamples) {}

  // Samples [begin, end), clamped to [0, totalSamples).
  std::span<const float> read(std::int64_t begin, std::int64_t end) {
    // Clamping first means reads at a negative start or past totalSamples return only the part
    // inside the input, or nothing at all.
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min(end, totalSamples_);
    if (end <= begin) return {};
    const auto count = static_cast<std::size_t>(end - begin);
    // The buffer only grows, so repeated reads of equal size do not reallocate. Each returned span
    // points into the buffer and is invalid after the next read on this reader.
    buffer_.resize(std::max(buffer_.size(), count));
    // Only the part the source actually holds is copied. For example, with a source of 1,000
    // samples, totalSamples 1,200 and read(900, 1,100), 100 samples are copied and 100 are set to
    // zero.
    const std::int64_t available = std::clamp<std::int64_t>(source_.sampleCount() - begin, 0, end - begin);
    source_.copySamples(buffer_.data(), begin, available);
    std::fill(buffer_.begin() + available, buffer_.begin() + static_cast<std::ptrdiff_t>(count), 0.0F);
    return {buffer_.data(), count};
  }

  // The mean square of [begin, end) clamped to the input; 0 for an empty range.
  float meanSquare(std::int64_t begin, std::int64_t end) {
    const std::span<const float> samples = read(begin, end);
    if (samples.empty()) return 0;
    return sumOfSquares(samples) / static_cast<float>(samples.size());
  }

 private:
  const AudioSampleSource& source_;
  std::int64_t totalSamples_;
  std::vector<float> buffer_;
};

// Orders NaN after every number, so that audio holding NaN cannot break the sort.
bool energyBefore(float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

// The local energy of the frame boundaries of one search.
struct BoundaryEnergy {
  std::int64_t position = 0;
  float energy = 0;
};

// The quietest boundary of a search and the median energy of all it counted.
struct SearchMinimum {
  std::int64_t position = 0;
  float energy = 0;
  float median = 0;

  // With a median ≤ 0, only an energy ≤ 0 is a pause. Otherwise, for a median of 0.01 and a ratio
  // of 0.05, the pause threshold is 0.0005. A NaN energy compares false and never counts.
  bool isPause(float ratio) const { return median <= 0 ? energy <= 0 : energy <= ratio * median; }
};

// The earliest of the lowest energies among `boundaries` between frames `first` and `last`.
std::optional<SearchMinimum> minimumBetween(const std::vector<BoundaryEnergy>& boundaries, std::int64_t first,
                                            std::int64_t last) {
  std::optional<SearchMinimum> best;
  std::vector<float> energies;
  for (const BoundaryEnergy& boundary : boundaries) {
    // Boundaries are sorted by position, so the strict < below keeps the earliest of tied minima.
    const std::int64_t frame = boundary.position / kFrame;
    if (frame < first || frame > last) continue;
    energies.push_back(boundary.energy);
    if (!best || boundary.energy < best->energy) best = SearchMinimum{boundary.position, boundary.energy, 0};
  }
  if (!best) return std::nullopt;
  // The median is the upper one, at index size ÷ 2; for four energies it is the third smallest.
  // nth_element reorders only the local copy.
  const auto middle = energies.begin() + static_cast<std::ptrdiff_t>(energies.size() / 2);
  std::nth_element(energies.begin(), middle, energies.end(), energyBefore);
  best->median = *middle;
  return best;
}

// The search for one start near a target on the stride grid: a wide search for a real pause, then
// a narrow one for a quiet spot, then the grid position itself.
class StartSearch {
 public:
  StartSearch(const ChunkProcessor& processor, std::int64_t chunkSamples, bool canUseWarmupPrefix)
      : processor_(processor),
        reader_(processor.sampleSource, processor.totalSamples),
        chunkSamples_(chunkSamples),
        canUseWarmupPrefix_(canUseWarmupPrefix),
        lastFrame_((processor.totalSamples - 1) / kFrame) {}

  ChunkProcessor::ChunkStartDecision startNear(std::int64_t target, std::int64_t previousStart) {
    // No start may lie later than this, so consecutive windows always overlap by at least 7,680
    // samples.
    const std::int64_t latest = previousStart + chunkSamples_ - kLatestStartMargin;
    const std::int64_t targetFrame = target / kFrame;
    // The grid position rounded down to a frame, at least one frame after the previous start, and
    // never past latest. For previousStart 0, a chunk of 239,360 and a target of 207,360: latest =
    // 231,680 and fallback = 207,360.
    const std::int64_t fallback = std::min(std::max(previousStart + kFrame, targetFrame * kFrame), latest);

    const std::int64_t wideFirst = std::max<std::int64_t>(targetFrame - kWideHalfFrames, 1);
    const std::int64_t wideLast = std::min(targetFrame + kWideHalfFrames, lastFrame_);
    // All boundary energies are read once for the wide range; both searches below pick from this
    // one list.
    const std::vector<BoundaryEnergy> boundaries = countedBoundaries(wideFirst, wideLast, previousStart, latest);

    const auto wide = minimumBetween(boundaries, wideFirst, wideLast);
    if (wide && wide->isPause(kWidePauseRatio)) return startInPause(*wide, fallback);

    // The narrow range lies inside the wide one, so its energies are already at hand.
    const auto narrow = minimumBetween(boundaries, std::max<std::int64_t>(targetFrame - kNarrowHalfFrames, 1),
                                       std::min(targetFrame + kNarrowHalfFrames, lastFrame_));
    const bool quietEnough = narrow && narrow->isPause(kNarrowPauseRatio);
    // Neither a narrow quiet spot nor the grid fallback asks for warm-up or marks a pause cut.
    return {quietEnough ? narrow->position : fallback, false, false};
  }

 private:
  // The local energies of the boundaries of frames `first` to `last` that lie after
  // `previousStart` and no later than `latest`, read at once.
  std::vector<BoundaryEnergy> countedBoundaries(std::int64_t first, std::int64_t last, std::int64_t previousStart,
                                                std::int64_t latest) {
    // Only boundaries strictly after previousStart count: for previousStart 1,300, the first
    // allowed frame is 2, at position 2,560.
    first = std::max(first, previousStart / kFrame + 1);
    // When latest is below one frame, no boundary from frame 1 onward fits.
    if (latest < kFrame) return {};
    last = std::min(last, latest / kFrame);
    if (last < first) return {};
    // Each boundary's energy spans the frame before it and the frame after it, so the read runs
    // from one frame before `first` to one frame after `last`.
    const std::int64_t begin = first * kFrame - kFrame;
    const std::int64_t end = std::min(last * kFrame + kFrame, processor_.totalSamples);
    const std::span<const float> samples = reader_.read(begin, end);
    // Every boundary but one cut short by the end of the input spans two whole frames.
    const auto count = static_cast<std::size_t>(last - first + 1);
    // Boundaries whose two frames lie fully inside the read go to the batched helper. For first
    // 10, last 12 and a long input, all 3 do; any boundary whose span is cut by the input's end is
    // summed on its own below.
    const std::size_t whole = std::min(count, static_cast<std::size_t>(std::max<std::int64_t>(end - begin - kFrame, 0) / kFrame));
    sums_.resize(count);
    detail::sumsOfSquares<float>(samples, kFrame, 2 * kFrame, std::span<float>(sums_).first(whole));
    std::vector<BoundaryEnergy> boundaries;
    boundaries.reserve(count);
    for (std::int64_t frame = first; frame <= last; ++frame) {
      const std::int64_t position = frame * kFrame;
      const std::int64_t from = position - kFrame;
      const std::int64_t to = std::min(position + kFrame, end);
      const auto k = static_cast<std::size_t>(frame - first);
      const float energy = k < whole ? sums_[k]
                                     : sumOfSquares(samples.subspan(static_cast<std::size_t>(from - begin),
                                                                    static_cast<std::size_t>(to - from)));
      // Dividing by the real span length keeps a shortened last span comparable with the full
      // two-frame spans.
      boundaries.push_back({position, energy / static_cast<float>(to - from)});
    }
    return boundaries;
  }

  // A start at a pause, unless a warm-up from there would still begin and end in loud audio.
  ChunkProcessor::ChunkStartDecision startInPause(const SearchMinimum& pause, std::int64_t fallback) {
    // A pause start is always marked as a pause cut; warm-up is only considered when the plan
    // allows it.
    ChunkProcessor::ChunkStartDecision decision{pause.position, false, true};
    if (!canUseWarmupPrefix_) return decision;
    decision.useWarmupPrefix = processor_.shouldUseWarmupPrefix(pause.position);
    const std::int64_t windowEnd = pause.position + chunkSamples_ - kLatestStartMargin;
    // This applies only when the pause lies before the grid fallback and the window from the pause
    // ends inside the input. If audio is loud both at the fallback and at that window's end, the
    // grid position replaces the pause. For example, a median of 0.01 makes "loud" anything above
    // 0.008.
    if (pause.median > 0 && decision.useWarmupPrefix && pause.position < fallback &&
        windowEnd < processor_.totalSamples) {
      const float atFallback = processor_.boundaryEnergyScore(fallback, kFrame);
      const float atWindowEnd = processor_.boundaryEnergyScore(windowEnd, kFrame);
      const float loud = kWarmupLoudRatio * pause.median;
      if (atFallback > loud && atWindowEnd > loud) return {fallback, false, false};
    }
    return decision;
  }

  const ChunkProcessor& processor_;
  // A single reader serves every search of the plan, so its buffer grows to one wide range and is
  // then reused.
  SampleReader reader_;
  // Scratch space for the batched sums, reused between searches.
  std::vector<float> sums_;
  std::int64_t chunkSamples_;
  bool canUseWarmupPrefix_;
  std::int64_t lastFrame_;
};

// A frame boundary that may end a window early, with the mean square of the two frames meeting there.
struct PauseCandidate {
  std::int64_t position = 0;
  float energy = 0;
};

// The middle of the latest run of at least kLatePauseMinRun quiet candidates.
std::optional<std::int64_t> middleOfLatestQuietRun(const std::vector<PauseCandidate>& kept, float threshold) {
  const auto quiet = [&](std::ptrdiff_t index) { return kept[static_cast<std::size_t>(index)].energy <= threshold; };
  // Scans from the last candidate backwards. For each quiet index, j walks back to the start of
  // its quiet run; a run that is too short is skipped whole, because i = j and then the loop's --i
  // moves past it.
  for (auto i = static_cast<std::ptrdiff_t>(kept.size()) - 1; i >= 0; --i) {
    if (!quiet(i)) continue;
    std::ptrdiff_t j = i;
    while (j > 0 && quiet(j - 1)) --j;
    // The middle is the lower one for an even run: a run over indices 4 to 7 gives index 5.
    if (i - j + 1 >= kLatePauseMinRun) return kept[static_cast<std::size_t>((i + j) / 2)].position;
    i = j;
  }
  return std::nullopt;
}

}  // namespace

ASRResult ChunkProcessor::process(const AsrManager& using_, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
  const AsrManager& manager = using_;
  const std::int64_t sampleRate = manager.config().sampleRate;
  // Checked before any work, so a bad configuration fails before the pool is built or any samples
  // are read.
  if (sampleRate <= 0) throw ASRError::processingFailed(fmt::format("Invalid sample rate {}", sampleRate));

  std::optional<WorkerPool> workers = makeWorkerPool(manager, manager.parallelChunkConcurrency());
  // When no pool can be made (a count below 1, or clones without models), decoding falls back to
  // the calling recogniser alone.
  if (!workers) workers.emplace(manager);
  const std::int64_t decoderLayers = manager.decoderLayerCount();
  const bool melChunkContext = manager.melChunkContext();
  const std::optional<AsrModelVersion> version = manager.modelVersion();
  const bool isV3Family = version && version->isV3Family();
  if (manager.dualDecodeArbitration() && !melChunkContext && isV3Family) {
    return processWithDualDecodeArbitration(manager, *workers, decoderLayers, ASRConstants::maxModelSamples, version,
                                            startTime, progressHandler, language, std::move(stop));
  }

  const WindowPlan plan = recognitionPlan(manager, melChunkContext, version);
  const std::vector<std::vector<DecodedToken>> windows =
      decodePlannedWindows(plan, *workers, decoderLayers, language, progressHandler, stop);
  std::vector<DecodedToken> tokens = joinedWindows(manager, windows, plan.frames, version);
  const bool isTdtJa = version == AsrModelVersion::tdtJa;
  // Repair needs a seam, so it requires two or more windows, and more than one token to find gaps
  // between.
  if (windows.size() >= 2 && manager.seamGapRepair() && tokens.size() > 1) {
    const std::shared_ptr<const SeamVocabulary> tables = manager.seamVocabulary();
    const std::optional<TokenIdSet> noSet;
    // tdtJa passes no splice-safe set, so every token counts as a word start there. The reference
    // is bound to the local noSet, which lives until the end of this block.
    const std::optional<TokenIdSet>& safe = isTdtJa ? noSet : tables->spliceSafeTokenIds;
    const double minGap = manager.seamGapRepairMinGapSeconds();
    // Reads the whole input, so it runs only when repair actually takes place.
    const float threshold = adaptiveSpeechRmsThreshold(stop);
    tokens = repairSeamGaps(std::move(tokens), *workers, decoderLayers, ASRConstants::maxModelSamples,
                            manager.encoderLadderSeconds(), minGap, threshold, safe, *tables->vocabulary, language,
                            stop);
  }
  return assembledResult(manager, tokens, startTime);
}

std::vector<DecodedToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<DecodedToken> tokens) {
  // A running maximum, because each token compares with the previous one after it has been raised:
  // timestamps 3, 5, 4, 6 become 3, 5, 5, 6.
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
  }
  return tokens;
}

ChunkProcessor::WindowPlan ChunkProcessor::recognitionPlan(const AsrManager& manager, bool melChunkContext,
                                                           std::optional<AsrModelVersion> version) const {
  const ChunkLayout layout = chunkLayout(melChunkContext, version);
  // Late-pause cuts are preferred only for managers that have an encoder ladder.
  const bool preferLatePause = manager.hasEncoderLadder();
  const bool isV3Family = version && version->isV3Family();
  // Starts move into pauses only for a warm-up layout or for a v3-family model without mel
  // context; every other model uses the plain grid.
  const std::vector<ChunkStartDecision> decisions =
      layout.warmupPrefixSamples > 0 || (!melChunkContext && isV3Family)
          ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples > 0,
                                      preferLatePause)
          : regularChunkStarts(layout.strideSamples);
  // Only the v3 family and tdtJa stop their last window at the end of the speech; other models
  // decode to the end of the input.
  const bool usesSpeechEnd = isV3Family || version == AsrModelVersion::tdtJa;
  const std::optional<std::int64_t> speechEnd = usesSpeechEnd ? std::optional(speechEndSamples()) : std::nullopt;
  return planWindows(decisions, layout, speechEnd, preferLatePause);
}

std::vector<DecodedToken> ChunkProcessor::joinedWindows(const AsrManager& manager,
                                                        const std::vector<std::vector<DecodedToken>>& windows,
                                                        const std::vector<WindowFrames>& frames,
                                                        std::optional<AsrModelVersion> version) const {
  if (windows.empty()) return {};
  // A single window has no seam, so it is only made monotonic.
  if (windows.size() == 1) return enforceMonotonicTimestamps(windows.front());
  const std::shared_ptr<const SeamVocabulary> tables = manager.seamVocabulary();
  const std::optional<TokenIdSet> noSet;
  const std::optional<TokenIdSet>& safe = version == AsrModelVersion::tdtJa ? noSet : tables->spliceSafeTokenIds;
  const bool realign = manager.seamTimingRealignment();
  std::vector<DecodedToken> merged =
      mergeWindows(windows, safe, tables->caseVariantIds, [&](std::size_t i) -> std::optional<SeamWindows> {
        if (!realign) return std::nullopt;
        return SeamWindows{frames[i - 1], frames[i]};
      });
  // Duplicates are collapsed after the monotonic pass, so the time comparisons between words use
  // non-decreasing timestamps.
  return collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(merged)), *tables->vocabulary);
}

ASRResult ChunkProcessor::assembledResult(const AsrManager& manager, const std::vector<DecodedToken>& tokens,
                                          std::chrono::steady_clock::time_point startTime) const {
  AsrManager::TokenLists lists;
  lists.tokenIds.reserve(tokens.size());
  lists.timestamps.reserve(tokens.size());
  lists.confidences.reserve(tokens.size());
  lists.tokenDurations.reserve(tokens.size());
  // Four parallel lists in token order; index k of each list describes the same token.
  for (const DecodedToken& token : tokens) {
    lists.tokenIds.push_back(token.token);
    lists.timestamps.push_back(token.timestamp);
    lists.confidences.push_back(token.confidence);
    lists.tokenDurations.push_back(token.duration);
  }
  return manager.assembleResult(std::move(lists), totalSamples, startTime);
}

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource)
    : sampleSource(sampleSource), totalSamples(sampleSource.sampleCount()) {}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
  assert(melContextSamples >= 0 && noMelWarmupPrefixFrames >= 0);
  const std::int64_t context = melChunkContext ? melContextSamples : 0;
  // 240,000 − 160 − context, kept at least one frame and rounded down. Without context: 239,840 →
  // 239,360. With 1,280 of context: 238,560 → 238,080.
  const std::int64_t chunkSamples = roundedDownToFrame(
      std::max<std::int64_t>(ASRConstants::maxModelSamples - ASRConstants::melHopSize - context, kFrame));
  // Only v3-family models without mel context get a warm-up prefix; with noMelWarmupPrefixFrames
  // at 0 it is still 0.
  const bool warmsUp = !melChunkContext && modelVersion && modelVersion->isV3Family();
  return {chunkSamples, strideSamples(chunkSamples), context, warmsUp ? noMelWarmupPrefixFrames * kFrame : 0};
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
  assert(chunkSamples >= kFrame);
  const std::int64_t halfWindow = chunkSamples / 2;
  double overlap = overlapSeconds * ASRConstants::sampleRate;
  // Converting a value outside the integer range is undefined, so limit it first.
  if (!std::isfinite(overlap) || overlap < 0) overlap = 0;
  // Capping the overlap at half the window keeps the stride at least half a window.
  overlap = std::min(overlap, static_cast<double>(halfWindow));
  // For a chunk of 239,360 and 2 s: overlap = 32,000, within the half window of 119,680, giving 25
  // frames and a stride of 207,360.
  const std::int64_t overlapSamples = roundedDownToFrame(std::min(halfWindow, static_cast<std::int64_t>(overlap)));
  return roundedDownToFrame(std::max(chunkSamples - overlapSamples, kFrame));
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
  assert(strideSamples >= 1);
  std::vector<ChunkStartDecision> decisions{{0, false, false}};
  // For 500,000 samples and a stride of 207,360, the starts are 0, 207,360 and 414,720.
  for (std::int64_t start = strideSamples; start < totalSamples; start += strideSamples) {
    decisions.push_back({start, false, false});
  }
  return decisions;
}

std::int64_t ChunkProcessor::speechEndSamples() const {
  SampleReader reader(sampleSource, totalSamples);
  // Steps back one frame at a time from the end, so trailing silence shorter than a block is kept.
  // The first block of the input may be shorter and is averaged over its own length. An input of 0
  // samples skips the loop.
  for (std::int64_t end = totalSamples; end >= 1; end -= kFrame) {
    const std::span<const float> block = reader.read(end - kFrame, end);
    const float rms = std::sqrt(sumOfSquares(block) / static_cast<float>(block.size()));
    // Returns the end of the loudest-reaching block, not the position of the loud sample inside
    // it.
    if (rms >= kSpeechRms) return end;
  }
  return totalSamples;
}

std::vector<float> ChunkProcessor::frameEnergySums() const {
  if (totalSamples <= 0) return {};
  std::vector<float> energies(static_cast<std::size_t>((totalSamples + kFrame - 1) / kFrame), 0.0F);
  SampleReader reader(sampleSource, totalSamples);
  for (std::int64_t blockStart = 0; blockStart < totalSamples; blockStart += kEnergyBlockFrames * kFrame) {
    const std::span<const float> block = reader.read(blockStart, blockStart + kEnergyBlockFrames * kFrame);
    // Whole frames side by side; a last partial frame of the audio on its own.
    const std::size_t first = static_cast<std::size_t>(blockStart / kFrame);
    const std::size_t whole = block.size() / kFrame;
    detail::sumsOfSquares<float>(block, kFrame, kFrame, std::span<float>(energies).subspan(first, whole));
    // Only the input's last block can end in a partial frame. For 3,000 samples, entries 0 and 1
    // come from the batched helper and entry 2 from the final 440 samples.
    if (block.size() % kFrame != 0) energies[first + whole] = sumOfSquares(block.subspan(whole * kFrame));
  }
  return energies;
}

std::optional<std::int64_t> ChunkProcessor::latestPauseCut(std::int64_t previousStart, std::int64_t chunkSamples,
                                                           const std::vector<float>& frameEnergySums) const {
  const std::int64_t end = previousStart + chunkSamples;
  // The last boundary that still has a whole frame after it, inside both the window and the input.
  const std::int64_t limit = std::min(totalSamples, end) - kFrame;
  // Candidates must lie within 80,000 samples of the window end and at least one frame after its
  // start.
  const std::int64_t earliest = std::max(end - kLatePauseLookBack, previousStart + kFrame);
  if (earliest >= limit) return std::nullopt;

  const auto tableLength = static_cast<std::int64_t>(frameEnergySums.size());
  float loudest = 0;
  std::vector<PauseCandidate> kept;
  // k starts at or above 1 because previousStart ≥ 0, so index − 1 is always a valid frame.
  for (std::int64_t k = (previousStart + kFrame) / kFrame; k * kFrame <= limit && k < tableLength; ++k) {
    const auto index = static_cast<std::size_t>(k);
    // The mean square over the two frames meeting at boundary k.
    const float energy = (frameEnergySums[index - 1] + frameEnergySums[index]) / static_cast<float>(2 * kFrame);
    // The loudest value is taken over every boundary from the window start, not only the kept
    // ones, so a quiet tail is judged against the whole window.
    if (energy > loudest) loudest = energy;
    if (k * kFrame >= earliest) kept.push_back({k * kFrame, energy});
  }
  if (loudest <= 0 || std::ssize(kept) < kLatePauseMinRun) return std::nullopt;

  // Energies are mean squares, so the RMS threshold is squared. A loudest mean square of 0.01
  // gives an RMS of 0.1 and a threshold of 0.018, that is 0.000324. Loudest RMS below about 0.022
  // falls back to the 0.004 floor.
  const float thresholdRms = std::max(std::sqrt(loudest) * kLatePauseRelativeRms, kLatePauseFloorRms);
  return middleOfLatestQuietRun(kept, thresholdRms * thresholdRms);
}

bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
  SampleReader reader(sampleSource, totalSamples);
  for (std::int64_t examined = 0; examined < kWarmupQuietSamples;) {
    const std::int64_t blockStart = position + examined;
    if (blockStart >= totalSamples) return true;
    const std::span<const float> block = reader.read(blockStart, blockStart + kWarmupBlockSamples);
    const float rms = std::sqrt(sumOfSquares(block) / static_cast<float>(block.size()));
    // Written as !(rms < …) so that a NaN RMS counts as loud and asks for warm-up.
    if (!(rms < kWarmupQuietRms)) return true;
    // Adds the samples actually read, so a short last block near the input end still moves the
    // loop forward.
    examined += std::ssize(block);
  }
  return false;
}

float ChunkProcessor::boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const {
  SampleReader reader(sampleSource, totalSamples);
  return reader.meanSquare(centeredAt - halfWindowSamples, centeredAt + halfWindowSamples);
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::int64_t chunkSamples, std::int64_t strideSamples, bool canUseWarmupPrefix, bool preferLatePause) const {
  assert(strideSamples >= 1);
  std::vector<ChunkStartDecision> decisions{{0, false, false}};
  // The whole-input energy table is built once and shared by every latestPauseCut call of this
  // plan.
  const std::vector<float> energies = preferLatePause ? frameEnergySums() : std::vector<float>{};
  if (totalSamples <= strideSamples) return decisions;

  StartSearch search(*this, chunkSamples, canUseWarmupPrefix);
  std::int64_t previousStart = 0;
  std::int64_t target = strideSamples;
  while (target < totalSamples) {
    if (preferLatePause) {
      if (const auto cut = latestPauseCut(previousStart, chunkSamples, energies)) {
        decisions.push_back({*cut, false, true});
        previousStart = *cut;
        // A late-pause cut moves the grid: the next target is one stride after the cut.
        target = *cut + strideSamples;
        continue;
      }
    }
    ChunkStartDecision decision = search.startNear(target, previousStart);
    // A search can give a start no later than the previous one, for example when latest falls at
    // or before previousStart. The start is then forced one stride on, capped at totalSamples, and
    // no longer counts as a pause cut.
    if (decision.start <= previousStart) {
      decision.start = std::min(previousStart + strideSamples, totalSamples);
      decision.pauseCut = false;
    }
    decisions.push_back(decision);
    previousStart = decision.start;
    // Without a late cut, the grid keeps its own spacing whatever start the search chose.
    target += strideSamples;
  }
  return decisions;
}

ChunkProcessor::WindowPlan ChunkProcessor::planWindows(const std::vector<ChunkStartDecision>& decisions,
                                                       const ChunkLayout& layout, std::optional<std::int64_t> speechEnd,
                                                       bool preferLatePause) const {
  const std::int64_t speechEndOrTotal = speechEnd.value_or(totalSamples);
  const std::int64_t lastSpeech = std::min(totalSamples, speechEndOrTotal);
  const auto decisionCount = decisions.size();

  WindowPlan plan;
  // With no decisions the plan starts at sample 0.
  ChunkStartDecision next = decisions.empty() ? ChunkStartDecision{} : decisions.front();
  if (next.start >= totalSamples) return plan;
  for (std::size_t i = 0;; ++i) {
    const std::int64_t start = next.start;
    // The first window never warms up. Later windows get at most their own start, so warm-up never
    // reaches before sample 0.
    std::int64_t warmup = i > 0 && next.useWarmupPrefix ? std::min(start, layout.warmupPrefixSamples) : 0;
    // Give the last window earlier audio as warm-up, so that it decodes about one whole window.
    if (speechEnd && start + std::max(layout.chunkSamples - warmup, kFrame) >= totalSamples && start >= 1 &&
        lastSpeech - start >= 1) {
      // For a chunk of 239,360, a start of 414,720 and input and speech ending at 450,000: 35,280
      // samples of speech give back = 204,080 → 203,520. The window then decodes 203,520 + 35,840
      // samples.
      const std::int64_t back = roundedDownToFrame(layout.chunkSamples - (lastSpeech - start));
      if (back >= 1) warmup = std::max(warmup, std::min(back, roundedDownToFrame(start)));
    }
    const std::int64_t end = start + std::max(layout.chunkSamples - warmup, kFrame);
    const std::int64_t chunkEnd = std::min(end, totalSamples);
    if (start >= chunkEnd) break;
    const bool isLastChunk = end >= totalSamples;
    // Only the last window stops at the speech end; earlier windows use their full nominal end.
    std::int64_t audioEnd = speechEnd && isLastChunk ? std::min(speechEndOrTotal, chunkEnd) : chunkEnd;
    // When the next start is a pause cut, this window stops its audio at that start instead of
    // overlapping past it.
    if (preferLatePause && !isLastChunk && i + 1 < decisionCount && decisions[i + 1].pauseCut) {
      audioEnd = std::min(decisions[i + 1].start, audioEnd);
    }
    // Stops when the speech ended before this start, or the next pause cut coincides with it.
    if (start >= audioEnd) break;
    // Mel context is given only to later windows without warm-up, so at most one of the two is
    // non-zero.
    const std::int64_t context = warmup > 0 ? 0 : (i > 0 ? layout.melContextSamples : 0);

    plan.windows.push_back(
        {static_cast<std::int64_t>(i), start, warmup, context, chunkEnd, audioEnd, isLastChunk});
    const std::int64_t decodeStart = warmup >= 1 ? start - std::max(warmup, context) : start;
    // The frames are floored: the decoded audio's first frame and the frame of audioEnd.
    plan.frames.push_back({decodeStart / kFrame, audioEnd / kFrame});

    if (isLastChunk) break;
    // After the last decision, windows continue on the regular stride from the latest start.
    next = i + 1 < decisionCount ? decisions[i + 1] : ChunkStartDecision{start + layout.strideSamples, false, false};
    if (next.start >= totalSamples) break;
  }
  return plan;
}

}  // namespace tesselaudio
