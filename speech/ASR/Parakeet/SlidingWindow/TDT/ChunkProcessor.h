#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/AsrModelVersion.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/DecodedToken.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Language.h"

namespace tesselaudio {

class AsrManager;
class AudioSampleSource;
struct TdtHypothesis;

// The long-audio path of the Parakeet TDT recogniser: input longer than one model window is cut
// into overlapping windows, which are decoded and joined into one result. This file holds the
// window plan (window sizes, window starts on a regular grid or moved into pauses, the end of the
// last speech, and the list of windows with the encoder frames each stands for) and process(),
// which decodes the whole input and joins the windows into one result.
//
// Positions are sample indices of the whole 16 kHz input. Global encoder frame k covers samples
// k × 1,280 to (k + 1) × 1,280; "rounded down to a frame" is ⌊x ÷ 1,280⌋ × 1,280.
//
// A value made by the recogniser for one recognition; it borrows the sample source, which must
// outlive it. The planning operations are synchronous, change nothing and read the source only, so
// any number of threads may call them at once. Every read goes through the source's copySamples;
// whatever that throws leaves the operation at once, and no partial result is returned.
//
//   ChunkProcessor processor(source);
//   const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
//   const auto decisions = processor.silenceAlignedChunkStarts(layout.chunkSamples,
//                                                              layout.strideSamples, false, true);
//   const auto plan = processor.planWindows(decisions, layout, processor.speechEndSamples(), true);
class ChunkProcessor {
 public:
  // Called with a fraction of the input done, in [0, 1].
  using ProgressHandler = std::function<void(double)>;
  // One planned window start.
  struct ChunkStartDecision {
    std::int64_t start = 0;         // first sample the window starting here is responsible for
    bool useWarmupPrefix = false;   // the window decodes a warm-up prefix before `start`
    bool pauseCut = false;          // `start` lies in a pause; the window before may end its audio here

    bool operator==(const ChunkStartDecision&) const = default;
  };

  // One window of the plan. Its audio is [start − max(warmupSamples, contextSamples), audioEnd);
  // at most one of warmupSamples and contextSamples is non-zero.
  struct PlannedWindow {
    std::int64_t index = 0;           // 0-based position in the plan
    std::int64_t start = 0;           // first sample the window is responsible for
    std::int64_t warmupSamples = 0;   // decoded before `start`; tokens emitted there are suppressed
    std::int64_t contextSamples = 0;  // before `start`, given to the model as mel context only
    std::int64_t chunkEnd = 0;        // nominal end (exclusive), never beyond the input
    std::int64_t audioEnd = 0;        // end (exclusive) of the audio handed to the model, ≤ chunkEnd
    bool isLastChunk = false;         // the window reaches the end of the input

    bool operator==(const PlannedWindow&) const = default;
  };

  // The global encoder frames of a window: where its decoded audio begins, and its audioEnd.
  struct WindowFrames {
    std::int64_t decodeStart = 0;
    std::int64_t end = 0;

    bool operator==(const WindowFrames&) const = default;
  };

  // Window sizes of one recognition.
  struct ChunkLayout {
    std::int64_t chunkSamples = 0;         // window length without context or warm-up
    std::int64_t strideSamples = 0;        // distance of regular window starts
    std::int64_t melContextSamples = 0;    // mel context before every window but the first
    std::int64_t warmupPrefixSamples = 0;  // warm-up before a window whose decision asks for it

    bool operator==(const ChunkLayout&) const = default;
  };

  // The windows in plan order and, for each, its frames.
  struct WindowPlan {
    std::vector<PlannedWindow> windows;
    std::vector<WindowFrames> frames;

    bool operator==(const WindowPlan&) const = default;
  };

  // A processor over all of `sampleSource`: totalSamples is its sample count, the other fields
  // take the values below.
  explicit ChunkProcessor(const AudioSampleSource& sampleSource);

  const AudioSampleSource& sampleSource;
  std::int64_t totalSamples;
  AppLogger logger{"ChunkProcessor"};
  double overlapSeconds = 2.0;               // wanted overlap of consecutive windows
  std::int64_t melContextSamples = 1280;     // audio before a window fed as mel context; ≥ 0
  std::int64_t noMelWarmupPrefixFrames = 0;  // warm-up for v3-family models without mel context; ≥ 0

  // Decodes the whole input on `using_` (which must stay alive and usable throughout) and returns
  // its result. A pool of max(1, parallelChunkConcurrency) recognisers sharing the models decodes
  // the planned windows (starts moved into pauses for a warm-up plan or a v3-family model without
  // mel context, the last window ending at the speech end for the v3 family and tdtJa); their
  // tokens are merged in window order, made non-decreasing in time, cleared of words repeated
  // across seams and, when configured, repaired where both windows of a seam lost speech. With
  // dualDecodeArbitration, no mel context and a v3-family model, processWithDualDecodeArbitration
  // decides instead. The result holds the text of the tokens left after "<unk>" is dropped, their
  // confidence and timings (always present), duration = totalSamples ÷ the sample rate and the
  // processing time since `startTime`. Each window goes to the manager's reportWindow;
  // `progressHandler`, when set, is called on this thread after each window but the last is
  // handed out, and never with the end of the work.
  // Throws platform::CancellationError when `stop` is requested, ASRError::processingFailed for a
  // sample rate ≤ 0 or a window's misaligned decoder output, and otherwise the first error of
  // planning, reading samples, a window's decode or the repair, unchanged, once every window in
  // flight has been stopped and waited for.
  ASRResult process(const AsrManager& using_, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler, std::optional<Language> language,
                    std::stop_token stop = {}) const;

  // `tokens` with every timestamp raised to at least the one before it; order, ids, confidences
  // and durations unchanged.
  static std::vector<DecodedToken> enforceMonotonicTimestamps(std::vector<DecodedToken> tokens);

  // The window sizes for a model decoded with or without mel context. chunkSamples is 240,000
  // less one mel hop (160) less the context, at least 1,280 and rounded down to a frame; the
  // warm-up prefix is noMelWarmupPrefixFrames frames for a v3-family version without mel context,
  // else 0 (also without a version).
  // REQUIRES: melContextSamples ≥ 0 and noMelWarmupPrefixFrames ≥ 0.
  ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;

  // The stride for windows of `chunkSamples`: the window less the overlap, where the overlap is
  // overlapSeconds of audio limited to half a window and rounded down to a frame. A negative or
  // non-finite overlapSeconds counts as none. The result is a whole number of frames in
  // [1,280, chunkSamples].
  // REQUIRES: chunkSamples ≥ 1,280.
  std::int64_t strideSamples(std::int64_t chunkSamples) const;

  // Starts 0, s, 2s, ... below totalSamples (0 always), none with warm-up or pause cut.
  // REQUIRES: strideSamples ≥ 1.
  std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;

  // The end of the last 1,280-sample block, counted back from the end of the input, whose RMS is at
  // least 0.0005; totalSamples when every block is quieter (or the input is empty).
  std::int64_t speechEndSamples() const;

  // Window starts moved into pauses near the regular grid of `strideSamples`, or, with
  // preferLatePause, to the middle of the latest real pause before the previous window's end.
  // The first decision is (0, no warm-up, no pause cut); starts never go backwards. With
  // canUseWarmupPrefix a start in a pause may ask for a warm-up prefix.
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                            std::int64_t strideSamples,
                                                            bool canUseWarmupPrefix,
                                                            bool preferLatePause) const;

  // Each 1,280-sample frame's sum of squares (the last frame possibly shorter):
  // ⌈totalSamples ÷ 1,280⌉ entries, empty for an empty input. Reads at most 256 frames at a time.
  std::vector<float> frameEnergySums() const;

  // The middle boundary of the latest run of three or more quiet frame boundaries within the
  // 80,000 samples before the window from `previousStart` ends, or none. A boundary is quiet when
  // its RMS over the two frames meeting there is at most max(0.18 × the loudest boundary's RMS,
  // 0.004). `frameEnergySums` is the table frameEnergySums() gives.
  std::optional<std::int64_t> latestPauseCut(std::int64_t previousStart, std::int64_t chunkSamples,
                                             const std::vector<float>& frameEnergySums) const;

  // False only when the 3,200 samples from `position` are quiet: every block of 320 has an RMS
  // below 0.003. The input ending sooner gives true.
  bool shouldUseWarmupPrefix(std::int64_t position) const;

  // The mean square of the samples within `halfWindowSamples` of `centeredAt`, 0 for none.
  float boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const;

  // Turns start decisions into windows. `speechEnd` is speechEndSamples() when the recognition
  // stops its last window at the end of the speech, none when it decodes to the end of the input.
  // With preferLatePause a window followed by a pause-cut start ends its audio at that start.
  // An empty input, or decisions starting at or beyond its end, give no window.
  WindowPlan planWindows(const std::vector<ChunkStartDecision>& decisions, const ChunkLayout& layout,
                         std::optional<std::int64_t> speechEnd, bool preferLatePause) const;

  // Window decoding (ChunkProcessorWindowDecoding.cpp): the planned windows decoded in parallel on
  // a pool of recognisers that share one loaded model set, each window from a fresh decoder state.

  // The recognisers that decode windows, one window each at a time. Worker 0 is the calling
  // recogniser, borrowed: it must outlive the pool. The others are its clones and are owned here.
  class WorkerPool {
   public:
    explicit WorkerPool(const AsrManager& caller) : workers_{&caller} {}

    std::size_t size() const { return workers_.size(); }
    const AsrManager& operator[](std::size_t index) const { return *workers_[index]; }
    void add(std::shared_ptr<const AsrManager> clone);

   private:
    std::vector<const AsrManager*> workers_;
    std::vector<std::shared_ptr<const AsrManager>> clones_;
  };

  // What one window's task decodes with, fixed when the window is handed to a worker. Frames are
  // global encoder frames.
  struct WindowTask {
    std::int64_t index = 0;                  // of the window
    std::int64_t workerIndex = 0;
    std::int64_t originalLength = 0;         // the window's samples; 0: nothing is decoded
    std::int64_t paddedLength = 0;           // samples given to the recogniser, at least 240,000
    std::int64_t actualAudioFrames = 0;      // ⌈(originalLength − contextSamples) ÷ 1,280⌉
    std::int64_t contextFrameAdjustment = 0;
    bool isLastChunk = false;
    std::int64_t globalFrameOffset = 0;      // frame of the window's first sample
    std::optional<std::int64_t> emitTokensAfterGlobalFrame;  // set for a window with warm-up
    std::optional<std::int64_t> initialTimeIndexOverride;    // likewise

    bool operator==(const WindowTask&) const = default;
  };

  // Hooks into window decoding that tests use to watch it; each may be empty.
  struct WindowDecodingObserver {
    // On the calling thread, as a window is handed to a worker.
    std::function<void(const WindowTask&)> dispatched;
    // On the window's own thread, before it decodes; blocking here holds that window back.
    std::function<void(const WindowTask&)> started;
    // On the calling thread, as a window's result is collected.
    std::function<void(std::int64_t index, std::int64_t workerIndex)> collected;
  };

  // The caller and count − 1 clones of it (AsrManager::makeWorkerClone, sharing its model objects);
  // none for a count below 1, or when a clone is needed and the caller has no models. A pool of
  // more than one logs "ChunkProcessor using worker pool of size <count>" at debug level.
  std::optional<WorkerPool> makeWorkerPool(const AsrManager& using_, std::int64_t count) const;

  // The arguments of the task for `window` when it holds `sampleCount` samples: decoded from the
  // start of its warm-up (tokens withheld up to `start`) or, without warm-up, from its mel
  // context, skipped as a frame adjustment; either way its frames count from its first sample.
  static WindowTask windowTask(const PlannedWindow& window, std::int64_t sampleCount, std::int64_t workerIndex);

  // Decodes every window of `plan` and returns one token list per window, in window order.
  // Windows go to free workers in window order, at most one per worker; a window's audio is read
  // only when its turn comes. On the calling thread, after each window but the last is handed out,
  // `progressHandler` (when set) gets min(max(chunkEnd ÷ totalSamples, 0), 1), NaN counting as 0;
  // as each result is collected, worker 0's reportWindow gets the window's frames and token ids.
  // Each window starts from a fresh state with `decoderLayers` layers.
  // Throws platform::CancellationError when `stop` is requested (checked before each window and
  // each wait; decodes in flight see it too), and otherwise the first error of a sample read, a
  // window's decode (also the decoder state's allocation error) or a callback. Before anything is
  // thrown every window still in flight has been stopped and waited for; nothing is returned.
  // REQUIRES: plan.frames holds one entry per window.
  std::vector<std::vector<DecodedToken>> decodePlannedWindows(const WindowPlan& plan, const WorkerPool& pool,
                                                       std::int64_t decoderLayers, std::optional<Language> language,
                                                       const ProgressHandler& progressHandler,
                                                       std::stop_token stop,
                                                       const WindowDecodingObserver& observer = {}) const;

  // The tokens of a window's hypothesis paired up in order; empty when it has no ids or the
  // encoder gave no frames. Durations not one per id count as zeros.
  // Throws ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned")
  // when ids, timestamps and confidences differ in count.
  static std::vector<DecodedToken> decodedTokens(const TdtHypothesis& hypothesis, std::int64_t encoderSequenceLength);

  // Merging at seams (ChunkProcessorSeams.cpp). Pure functions of their arguments and
  // overlapSeconds; safe from any thread. An overlapSeconds that is negative or not finite counts
  // as 0. Times are compared in encoder frames: a token spans [timestamp, timestamp + 1).

  using Vocabulary = std::map<int, std::string>;
  using TokenIdSet = std::unordered_set<std::int64_t>;
  using CaseVariantMap = std::unordered_map<std::int64_t, std::int64_t>;

  // The frames of the two windows that meet at a seam.
  struct SeamWindows {
    WindowFrames left;
    WindowFrames right;

    bool operator==(const SeamWindows&) const = default;
  };

  // The tokens of two consecutive windows joined so that their shared speech occurs once: at the
  // longest run (or, failing that, the longest common subsequence) of tokens with the same or
  // case-variant ids less than overlapSeconds ÷ 2 apart, else at the middle of the two spans. Cuts
  // fall only before splice-safe ids (anywhere without a set; nowhere with an empty one), and a
  // word straddling the seam is taken whole from one window. With `seam`, each shared token takes
  // the later window's timing unless it lies within that window's first 5 frames and no nearer the
  // earlier window's end. `left` is taken by value so that a fold can move its running list in.
  // The overlap is looked for back from the end of `left` only, down to the first token ending
  // 2 × overlapSeconds + 2 s before `right` begins: lists whose timestamps never run back that far
  // (decoded windows and their merges) are merged as by a search of the whole list, and a fold over
  // many windows stays linear.
  std::vector<DecodedToken> mergeChunks(std::vector<DecodedToken> left, const std::vector<DecodedToken>& right,
                                        const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                        const std::optional<CaseVariantMap>& caseVariantIds,
                                        const std::optional<SeamWindows>& seam) const;

  // The windows' tokens folded in order through mergeChunks, `seamBefore(i)` giving the seam
  // between windows i - 1 and i. The running list is made once with room for every window's tokens,
  // so the fold never copies it to grow: its cost per token stays the same however many windows.
  std::vector<DecodedToken> mergeWindows(const std::vector<std::vector<DecodedToken>>& windows,
                                         const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                         const std::optional<CaseVariantMap>& caseVariantIds,
                                         const std::function<std::optional<SeamWindows>(std::size_t)>& seamBefore) const;

  // `tokens` without the words repeated across a seam in another letter case: of two words whose
  // cores differ only in case, the later beginning with a letter at most overlapSeconds after the
  // earlier (in whole frames) and the earlier not ending a sentence with ".?!:", the lower-case one
  // stays. Unchanged for an empty vocabulary or fewer than two tokens.
  std::vector<DecodedToken> collapseSeamWordDuplicates(std::vector<DecodedToken> tokens,
                                                       const Vocabulary& vocabulary) const;

  // The ids before which a cut may fall: pieces beginning with "▁" or a space, or splice-safe
  // pieces; none (cut anywhere) for an empty vocabulary.
  static std::optional<TokenIdSet> spliceSafeTokenIds(const Vocabulary& vocabulary);

  // Each id whose piece has case variants in the vocabulary, mapped to its group's canonical id:
  // the one whose piece is already lower case (the smallest such id when several are), else the
  // smallest id. None for an empty vocabulary or when no piece has a variant.
  static std::optional<CaseVariantMap> caseVariantCanonicalIds(const Vocabulary& vocabulary);

  // The pieces of `tokenIds` without "▁", punctuation and symbols ("#<id>" for an id the
  // vocabulary lacks), folded in width, then in case and diacritics. Equal words compare equal.
  static std::string comparableWord(const std::vector<std::int64_t>& tokenIds, const Vocabulary& vocabulary);

  // True when every scalar of `piece` is punctuation or a symbol (so also for an empty piece);
  // false for invalid UTF-8.
  static bool isSpliceSafePiece(std::string_view piece);

  // Seam-gap repair (ChunkProcessorSeamGapRepair.cpp): speech that both windows of a seam lost is
  // decoded once more from short stretches of audio around the gap and spliced in when the new
  // decode is confident and does not merely repeat a neighbouring word.
  //
  // Word starts: without a splice-safe set every token starts a word; with one, a token starts a
  // word when its id is in the set and its piece is not punctuation-only (non-empty, punctuation
  // and symbols only); an id in the set whose piece is missing or empty, or any id in the set with
  // an empty vocabulary, starts a word. An empty set makes no token a word start.

  // The word next to a gap: its comparable text and the frame of its first token.
  struct NeighborWord {
    std::string text;
    std::int64_t timestamp = 0;

    bool operator==(const NeighborWord&) const = default;
  };

  // One stretch of the recording decoded again for a gap: samples [start, start + length).
  struct SeamGapPlacement {
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool isLastChunk = false;  // the stretch reaches the end of the recording

    bool operator==(const SeamGapPlacement&) const = default;
  };

  // One gap chosen for re-decoding: frames [gapStartFrame, gapEndFrame), the words on either side
  // (none before the gap ahead of the first token) and the placements tried in order. A
  // placement's audio is read when the probe is handed to a worker, so a pass holds only the audio
  // of the probes in flight.
  struct SeamGapProbe {
    std::int64_t gapStartFrame = 0;
    std::int64_t gapEndFrame = 0;
    std::optional<NeighborWord> leadWord;
    NeighborWord tailWord;
    std::vector<SeamGapPlacement> placements;

    bool operator==(const SeamGapProbe&) const = default;
  };

  // Hooks into seam-gap repair that tests use to watch it; each may be empty.
  struct SeamGapRepairObserver {
    // On the calling thread, as a probe is handed to a worker.
    std::function<void(std::int64_t probeIndex, std::int64_t workerIndex, const SeamGapProbe& probe)> dispatched;
    // On the probe's own thread, before it decodes; blocking here holds that probe back.
    std::function<void(std::int64_t probeIndex)> started;
  };

  // 0.3 × the 75th percentile (index min(count − 1, ⌊count × 0.75⌋) of the ascending values) of
  // the RMS of every whole 1,280-sample frame from sample 0 whose energy is not zero, held to
  // [0.0005, 0.008]; 0.008 when there is no such frame. A final partial frame is ignored. A long
  // input is read in up to four parts side by side, each on a thread of its own.
  // Throws platform::CancellationError when `stop` is requested (checked between reads), and
  // otherwise what reading the samples throws; of several failing parts, the earliest part's error.
  float adaptiveSpeechRmsThreshold(std::stop_token stop = {}) const;

  // 0.08 s for each whole frame [from + k × 1,280, from + (k + 1) × 1,280) ending at or before `to`
  // whose RMS is above `threshold`. Samples past the input read as 0.
  double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;

  // `tokens` (merged, timestamps non-decreasing) with the speech lost at seams decoded again on
  // `using_` and spliced in, in up to three passes. A gap between a token and the next word start
  // is probed when it spans at least minGapSeconds ÷ 0.08 frames (at least 2; at least 18 without
  // a splice-safe set) and holds at least 0.5 s of frames louder than speechRmsThreshold; with a
  // v3-family model on worker 0, speech before the first token too. At most max(32, 12 per minute
  // of input) gaps are probed in all, none twice. The probes of a pass run one per worker at a
  // time, each placement from a fresh decoder state of `decoderLayers` layers padded to
  // maxModelSamples; what they recover is spliced in probe order (logged at info level as
  // "Seam-gap repair: recovered <count> tokens in <start>s–<end>s gap"), stably sorted by
  // timestamp after the tokens already there. `ladderSeconds` (the manager's encoder ladder)
  // limits the length of a placement.
  // Throws platform::CancellationError when `stop` is requested, and otherwise the first error of a
  // decode (also a decoder state's allocation error) or of reading samples. Before anything is
  // thrown every probe in flight has been stopped and waited for; nothing is returned.
  // REQUIRES: decoderLayers ≥ 1; the pool outlives the call.
  std::vector<DecodedToken> repairSeamGaps(std::vector<DecodedToken> tokens, const WorkerPool& using_,
                                           std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                           const std::vector<double>& ladderSeconds, double minGapSeconds,
                                           float speechRmsThreshold, const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                           const Vocabulary& vocabulary, std::optional<Language> language,
                                           std::stop_token stop = {},
                                           const SeamGapRepairObserver& observer = {}) const;

  // The longest placement: min(maxModelSamples, ⌊first ladder entry × 16,000⌋) − 160 rounded down
  // to a frame, at least 1,280 (maxModelSamples alone without ladder entries).
  static std::int64_t seamGapRepairSpan(std::int64_t maxModelSamples, const std::vector<double>& ladderSeconds);

  // How many gaps one repair may probe: max(32, ⌊totalSamples ÷ 16,000 ÷ 60 × 12⌋).
  static std::int64_t seamGapProbeBudget(std::int64_t totalSamples);

  // The placements of the gap [startSample, endSample) of `gapFrames` frames, in the order they are
  // tried: for gapFrames ≥ 18 a span from the gap's start and a span centred on it, then always the
  // gap with 0.8 s on each side; or, for the gap before the first token, the span from sample 0.
  // Each is fitted into [0, totalSamples): at most `span` and totalSamples long, its start rounded
  // down to a frame; an empty one is dropped.
  static std::vector<SeamGapPlacement> seamGapPlacements(std::int64_t startSample, std::int64_t endSample,
                                                         std::int64_t gapFrames, bool leadingGap, std::int64_t span,
                                                         std::int64_t totalSamples);

  // The word holding tokens[index] after stepping over punctuation-only pieces in the direction of
  // `step` (−1 or +1, never past either end): without a splice-safe set that token alone, with one
  // the whole word (from its word start, or position 0) up to the next word start.
  // REQUIRES: 0 ≤ index < tokens.size().
  static NeighborWord neighborWord(const std::vector<DecodedToken>& tokens, std::int64_t index, int step,
                                   const std::optional<TokenIdSet>& spliceSafeTokenIds, const Vocabulary& vocabulary);

  // The tokens of a re-decoded window (four parallel lists; durations of another count are zeros)
  // that may fill the gap [gapStartFrame, gapEndFrame): those strictly inside it (from its start
  // without a lead word), the rest of the last word when it continues (timestamps held below
  // gapEndFrame, the word dropped when it runs past the gap), without leading non-word-starts,
  // without a first word that repeats the lead word (within 2 frames, or within 6 frames with the
  // same comparable text) or a last word that repeats the tail word, and with a run of trailing
  // marks cut to one. Empty when none is left, or when ids, timestamps and confidences differ in
  // count.
  static std::vector<DecodedToken> spliceCandidate(const std::vector<std::int64_t>& windowTokens,
                                                   const std::vector<std::int64_t>& windowTimestamps,
                                                   const std::vector<float>& windowConfidences,
                                                   const std::vector<std::int64_t>& windowDurations,
                                                   std::int64_t gapStartFrame, std::int64_t gapEndFrame,
                                                   const std::optional<NeighborWord>& leadWord,
                                                   const NeighborWord& tailWord,
                                                   const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                   const Vocabulary& vocabulary);

  // True when `candidate` is not empty and its upper median confidence (index count ÷ 2 of the
  // ascending values) is at least 0.7.
  static bool isConfidentSplice(const std::vector<DecodedToken>& candidate);

  // Dual-decode arbitration (ChunkProcessorDualDecode.cpp): the first windows after the opening one
  // are decoded under three plans (A: starts in pauses; B: the same, a start in a pause possibly
  // with a warm-up prefix; C: the regular grid), one plan is chosen by DualDecodeArbitration and
  // the rest of the recording is decoded with it, one window at a time, and merged at the seams.

  // The three plans of one arbitration, each a list of starts in window order.
  struct DualDecodePlans {
    std::vector<ChunkStartDecision> a;
    std::vector<ChunkStartDecision> b;
    std::vector<ChunkStartDecision> c;

    bool operator==(const DualDecodePlans&) const = default;
  };

  // Where one dual-decode window reads and what its decode is told. Samples [decodeStart, end)
  // are decoded with global frame offset decodeStart ÷ 1,280; tokens up to the frame of its start
  // are withheld when it has a warm-up.
  struct DualDecodeWindow {
    std::int64_t start = 0;
    std::int64_t warmupSamples = 0;  // grown for a tail window that reaches back into earlier audio
    std::int64_t decodeStart = 0;
    std::int64_t end = 0;
    bool isLastChunk = false;
    bool decodes = false;  // false: the window lies beyond the audio or the speech and gives no tokens
    std::int64_t globalFrameOffset = 0;
    std::optional<std::int64_t> emitTokensAfterGlobalFrame;
    std::optional<std::int64_t> initialTimeIndexOverride;
    WindowFrames frames;

    bool operator==(const DualDecodeWindow&) const = default;
  };

  // The window of 239,360 samples at `start` with `warmupSamples` before it, for a speech end of
  // `speechEnd` (held to totalSamples). A window reaching the end of the input grows its warm-up so
  // that it still decodes about a whole window; its audio stops at the speech end.
  DualDecodeWindow dualDecodeWindow(std::int64_t start, std::int64_t warmupSamples, std::int64_t speechEnd) const;

  // Plans A, B and C over this input for the dual-decode window length and stride.
  // Throws whatever reading the samples throws.
  DualDecodePlans dualDecodePlans() const;

  // Probes the plans from speechEndSamples() and dualDecodePlans(), chooses one and decodes the
  // whole input with it on workers[0], one window at a time, each from a fresh decoder state of
  // `decoderLayers` layers padded to maxModelSamples. Logs the probe at debug level as
  // "[dual-decode probe] A=(n=<count>, conf=<mean>) B=(…) C=(…) B/A=<ratio> C/A=<ratio>
  // C-agree=<share> -> <plan>". Progress after window 0, after the probe and after each later
  // window is (index + 1) ÷ the windows of plan A, at most 1; the window reports 0 to P follow the
  // choice, later ones their progress. `modelVersion` is not consulted. The result is assembled as
  // by process(), without seam-gap repair.
  // Throws platform::CancellationError when `stop` is requested (before the probe, between probe
  // windows and before each later window), ASRError::processingFailed for misaligned decoder
  // output, and the errors of reading samples and decoding unchanged; no result then.
  ASRResult processWithDualDecodeArbitration(const AsrManager& using_, const WorkerPool& workers,
                                             std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                             std::optional<AsrModelVersion> modelVersion,
                                             std::chrono::steady_clock::time_point startTime,
                                             const ProgressHandler& progressHandler, std::optional<Language> language,
                                             std::stop_token stop = {}) const;

  // Library-internal: processWithDualDecodeArbitration over given plans and speech end.
  ASRResult arbitrateDualDecode(const DualDecodePlans& plans, std::int64_t speechEnd, const AsrManager& using_,
                                const WorkerPool& workers, std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                std::chrono::steady_clock::time_point startTime, const ProgressHandler& progressHandler,
                                std::optional<Language> language, std::stop_token stop = {}) const;

  // How far apart, in frames, a token of plan C may lie from the same token of plan A and still
  // confirm it: overlapSeconds ÷ 0.08 truncated, halved (12 for 2 s; 0 when not finite or negative).
  std::int64_t dualDecodeToleranceFrames() const;

 private:
  // The windows of process(): the layout of the model, starts moved into pauses or on the grid,
  // and the speech end for the models that stop at it.
  WindowPlan recognitionPlan(const AsrManager& manager, bool melChunkContext,
                             std::optional<AsrModelVersion> version) const;
  // The windows' tokens merged in window order, made non-decreasing in time and cleared of words
  // repeated across seams; a single window is only made non-decreasing.
  std::vector<DecodedToken> joinedWindows(const AsrManager& manager, const std::vector<std::vector<DecodedToken>>& windows,
                                          const std::vector<WindowFrames>& frames,
                                          std::optional<AsrModelVersion> version) const;
  // The manager's result for the final tokens of the whole input.
  ASRResult assembledResult(const AsrManager& manager, const std::vector<DecodedToken>& tokens,
                            std::chrono::steady_clock::time_point startTime) const;
};

}  // namespace tesselaudio
