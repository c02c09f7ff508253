// Dual-decode arbitration of ChunkProcessor: the probe of three window plans, the choice between
// them and the decode of the whole recording with the plan chosen, one window at a time.

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/DualDecodeArbitration.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tesselaudio {
namespace {

using Tokens = std::vector<DecodedToken>;
using Plan = DualDecodeArbitration::Plan;
using Decisions = std::vector<ChunkProcessor::ChunkStartDecision>;

// Picks one of three window plans for the recording and decodes it window by window. Plan A and
// plan B are silence-aligned starts, with plan B able to add a warm-up prefix, and plan C is
// regular stride starts. Window 0 is decoded once from plan A's first start. Windows 1 to P are
// then probed under every plan, and their token counts, confidences and A-to-C matches go to
// DualDecodeArbitration::decide. The chosen plan's probe tokens are kept, its later windows are
// decoded one by one, each window is reported, and all windows are merged at their seams.
// DualDecoder and ChosenPlan hold references, so the processor, worker and plans must outlive
// them.
constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
// Every window spans this many samples in total; a warm-up prefix takes its samples out of the
// window's new audio.
constexpr std::int64_t kWindowSamples = 239360;
constexpr std::int64_t kWarmupSamples = DualDecodeArbitration::dualWarmupPrefixFrames * kFrame;

// The warm-up a plan B start asks for: the prefix, or what lies before the start when less.
std::int64_t warmupOf(const ChunkProcessor::ChunkStartDecision& decision) {
  // The min keeps decodeStart = start - warmup from going negative; a start earlier than the
  // prefix gets only the samples before it as warm-up.
  return decision.useWarmupPrefix ? std::min(decision.start, kWarmupSamples) : 0;
}

void stableSortByTime(Tokens& tokens) {
  // A stable sort keeps tokens that share a timestamp in the order the windows emitted them.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
}

// One call's decoding: the processor, the speech end and the recogniser every window runs on.
class DualDecoder {
 public:
  // Stores references to the processor and the worker without owning them, so both must stay alive
  // while the decoder is used.
  DualDecoder(const ChunkProcessor& processor, std::int64_t speechEnd, const AsrManager& worker,
              std::int64_t decoderLayers, std::int64_t maxModelSamples, std::optional<Language> language,
              std::stop_token stop)
      : processor_(processor),
        speechEnd_(speechEnd),
        worker_(worker),
        decoderLayers_(decoderLayers),
        maxModelSamples_(maxModelSamples),
        language_(language),
        stop_(std::move(stop)) {}

  // The tokens of the window at `start` with `warmup`, from a fresh decoder state.
  Tokens decode(std::int64_t start, std::int64_t warmup) const {
    const ChunkProcessor::DualDecodeWindow window = processor_.dualDecodeWindow(start, warmup, speechEnd_);
    // A window with no new audio, for example one starting at or past the speech end, gives no
    // tokens and runs no inference.
    if (!window.decodes) return {};
    const std::int64_t count = window.end - window.decodeStart;
    // The buffer is zero-padded up to maxModelSamples when the window is shorter, while `count`
    // passes the real length; a 100000-sample window with a 239360 maximum fills samples 100000 to
    // 239359 with zeros.
    std::vector<float> samples(static_cast<std::size_t>(std::max(count, maxModelSamples_)), 0.0F);
    // Clamped to [0, count] so the copy stays inside both the source and the buffer when the
    // source holds fewer samples than the window asks for.
    const std::int64_t available =
        std::clamp<std::int64_t>(processor_.sampleSource.sampleCount() - window.decodeStart, 0, count);
    if (available > 0) processor_.sampleSource.copySamples(samples.data(), window.decodeStart, available);
    // The allocation error of a state is thrown like any decode failure, so the run fails and the
    // process goes on.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers_);
    // Ceiling division, so a trailing partial frame counts as one whole frame.
    const std::int64_t frames = (count + kFrame - 1) / kFrame;
    const AsrManager::InferenceResult result = worker_.executeMLInferenceWithTimings(
        samples, count, frames, state, 0, window.isLastChunk, window.globalFrameOffset, language_,
        window.emitTokensAfterGlobalFrame, window.initialTimeIndexOverride, stop_);
    return ChunkProcessor::decodedTokens(result.hypothesis, result.encoderSequenceLength);
  }

 private:
  const ChunkProcessor& processor_;
  std::int64_t speechEnd_;
  const AsrManager& worker_;
  std::int64_t decoderLayers_;
  std::int64_t maxModelSamples_;
  std::optional<Language> language_;
  std::stop_token stop_;
};

// The probe windows 1 to P of each plan, a window of B or C that coincides with A's holding A's list.
struct Probe {
  // Index 0 holds probe window 1; the three lists always have the same length.
  std::vector<Tokens> a;
  std::vector<Tokens> b;
  std::vector<Tokens> c;
};

void add(DualDecodeArbitration::ProbeTotals& totals, Plan plan, const Tokens& tokens) {
  // Selects the count and the confidence sum of the given plan; any value other than a or b goes
  // to plan C.
  std::int64_t& count = plan == Plan::a ? totals.countA : (plan == Plan::b ? totals.countB : totals.countC);
  float& sum = plan == Plan::a ? totals.confidenceSumA : (plan == Plan::b ? totals.confidenceSumB : totals.confidenceSumC);
  count += std::ssize(tokens);
  for (const DecodedToken& token : tokens) sum += token.confidence;
}

Probe probeWindows(const ChunkProcessor::DualDecodePlans& plans, std::int64_t probeCount, const DualDecoder& decoder,
                   const std::stop_token& stop) {
  Probe probe;
  for (std::int64_t i = 1; i <= probeCount; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const std::int64_t startA = plans.a[index].start;
    Tokens a = decoder.decode(startA, 0);
    // Plan B reuses A's tokens when its window matches A's start without warm-up or when plan B is
    // too short, which saves a decode.
    Tokens b = a;
    if (index < plans.b.size()) {
      const std::int64_t warmup = warmupOf(plans.b[index]);
      if (plans.b[index].start != startA || warmup != 0) b = decoder.decode(plans.b[index].start, warmup);
    }
    Tokens c = a;
    // Plan C never uses warm-up, so only a different start needs its own decode.
    if (index < plans.c.size() && plans.c[index].start != startA) c = decoder.decode(plans.c[index].start, 0);
    probe.a.push_back(std::move(a));
    probe.b.push_back(std::move(b));
    probe.c.push_back(std::move(c));
    // No check after the last probe window; the caller goes on to decide without one.
    if (i != probeCount) platform::CancellationError::throwIfRequested(stop);
  }
  return probe;
}

// The windows of the chosen plan as the decode, the seams and the window reports see them.
class ChosenPlan {
 public:
  // Keeps references into `plans`, so the plans must outlive this object.
  ChosenPlan(const ChunkProcessor& processor, const ChunkProcessor::DualDecodePlans& plans, Plan plan,
             std::int64_t speechEnd)
      : processor_(processor),
        planA_(plans.a),
        decisions_(plan == Plan::a ? plans.a : (plan == Plan::b ? plans.b : plans.c)),
        withWarmup_(plan == Plan::b),
        speechEnd_(speechEnd) {}

  std::size_t size() const { return decisions_.size(); }
  std::int64_t start(std::size_t index) const { return decisions_[index].start; }
  std::int64_t warmup(std::size_t index) const {
    // Only plan B uses warm-up, and never for its first window.
    return withWarmup_ && index != 0 ? warmupOf(decisions_[index]) : 0;
  }

  // The frames of window `index` of the plan; none beyond its end.
  std::optional<ChunkProcessor::WindowFrames> window(std::size_t index) const {
    if (index >= decisions_.size()) return std::nullopt;
    return processor_.dualDecodeWindow(start(index), warmup(index), speechEnd_).frames;
  }

  // The frames a window report gives: the plan's window, or plan A's for a probe window the plan lacks.
  ChunkProcessor::WindowFrames reported(std::size_t index) const {
    if (const auto frames = window(index)) return *frames;
    // Falls back to plan A's last window when plan A is also shorter; this needs plan A to be
    // non-empty.
    const std::size_t last = std::min(index, planA_.size() - 1);
    return processor_.dualDecodeWindow(planA_[last].start, 0, speechEnd_).frames;
  }

 private:
  const ChunkProcessor& processor_;
  const Decisions& planA_;
  const Decisions& decisions_;
  bool withWarmup_;
  std::int64_t speechEnd_;
};

std::vector<std::int64_t> idsOf(const Tokens& tokens) {
  std::vector<std::int64_t> ids;
  ids.reserve(tokens.size());
  for (const DecodedToken& token : tokens) ids.push_back(token.token);
  return ids;
}

}  // namespace

ChunkProcessor::DualDecodeWindow ChunkProcessor::dualDecodeWindow(std::int64_t start, std::int64_t warmupSamples,
                                                                  std::int64_t speechEnd) const {
  const std::int64_t lastSpeech = std::min(totalSamples, speechEnd);
  DualDecodeWindow window;
  window.start = start;
  std::int64_t warmup = warmupSamples;
  // The window's new audio is what the warm-up leaves, and it is never less than one frame.
  std::int64_t span = std::max(kWindowSamples - warmup, kFrame);
  // For a final window that runs past the recording, the warm-up grows backwards so the window is
  // filled with earlier audio. With 100000 samples of speech left, back is 139360 rounded down to
  // whole frames, and it is capped at the start rounded down to frames.
  if (start + span >= totalSamples && start > 0 && lastSpeech - start > 0) {
    const std::int64_t back = (kWindowSamples - (lastSpeech - start)) / kFrame * kFrame;
    if (back > 0) {
      warmup = std::max(warmup, std::min(back, start / kFrame * kFrame));
      span = std::max(kWindowSamples - warmup, kFrame);
    }
  }
  window.warmupSamples = warmup;
  // A non-final window ends at start + span, while the final one ends at the last speech sample
  // rather than at the recording's end.
  window.end = start + span < totalSamples ? start + span : lastSpeech;
  window.decodeStart = start - warmup;
  window.isLastChunk = start + span >= totalSamples;
  window.decodes = start < std::min(start + span, totalSamples) && start < window.end;
  window.globalFrameOffset = window.decodeStart / kFrame;
  if (warmup > 0) {
    // With any warm-up, tokens are emitted only from the start frame on, so the warm-up audio adds
    // none, and the time index restarts at 0.
    window.emitTokensAfterGlobalFrame = start / kFrame;
    window.initialTimeIndexOverride = 0;
  }
  // Frame bounds include the warm-up, and they are rounded down to whole encoder frames.
  window.frames = {window.decodeStart / kFrame, window.end / kFrame};
  return window;
}

ChunkProcessor::DualDecodePlans ChunkProcessor::dualDecodePlans() const {
  // All three plans share one stride; plans A and B differ only in the flag passed third, and plan
  // C ignores silence.
  const std::int64_t stride = strideSamples(kWindowSamples);
  DualDecodePlans plans;
  plans.a = silenceAlignedChunkStarts(kWindowSamples, stride, false, false);
  plans.b = silenceAlignedChunkStarts(kWindowSamples, stride, true, false);
  plans.c = regularChunkStarts(stride);
  return plans;
}

std::int64_t ChunkProcessor::dualDecodeToleranceFrames() const {
  // Overlap counted in 0.08-second steps, with half of it used as tolerance; 2.0 s of overlap
  // gives 25 steps and a tolerance of 12.
  const double frames = overlapSeconds / 0.08;
  // Converting a value outside the integer range is undefined.
  if (!std::isfinite(frames) || frames < 0) return 0;
  // Capped before the cast so that a huge finite value still converts within range.
  return static_cast<std::int64_t>(std::min(frames, 1e15)) / 2;
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    const AsrManager& using_, const WorkerPool& workers, std::int64_t decoderLayers, std::int64_t maxModelSamples,
    std::optional<AsrModelVersion> /*modelVersion*/, std::chrono::steady_clock::time_point startTime,
    const ProgressHandler& progressHandler, std::optional<Language> language, std::stop_token stop) const {
  const std::int64_t speechEnd = speechEndSamples();
  const DualDecodePlans plans = dualDecodePlans();
  return arbitrateDualDecode(plans, speechEnd, using_, workers, decoderLayers, maxModelSamples, startTime,
                             progressHandler, language, std::move(stop));
}

ASRResult ChunkProcessor::arbitrateDualDecode(const DualDecodePlans& plans, std::int64_t speechEnd,
                                              const AsrManager& using_, const WorkerPool& workers,
                                              std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                              std::chrono::steady_clock::time_point startTime,
                                              const ProgressHandler& progressHandler,
                                              std::optional<Language> language, std::stop_token stop) const {
  // Only the first worker, or `using_` when the pool is empty, runs the decoding; windows are
  // decoded one after another.
  const AsrManager& worker = workers.size() > 0 ? workers[0] : using_;
  const DualDecoder decoder(*this, speechEnd, worker, decoderLayers, maxModelSamples, language, stop);
  const auto planACount = static_cast<double>(plans.a.size());
  const auto reportProgress = [&](std::size_t index) {
    // Progress uses plan A's window count and is capped at 1, because the chosen plan may have
    // more windows.
    if (progressHandler) progressHandler(std::min(static_cast<double>(index + 1) / planACount, 1.0));
  };

  std::vector<Tokens> outputs;
  Plan chosen = Plan::a;
  if (!plans.a.empty()) {
    // Window 0 always comes from plan A's first start with no warm-up, and all plans share it.
    outputs.push_back(decoder.decode(plans.a[0].start, 0));
    reportProgress(0);

    const std::int64_t probeCount =
        std::min(std::ssize(plans.a) - 1, DualDecodeArbitration::probeWindowLimit);
    Probe probe;
    if (probeCount >= 1) {
      platform::CancellationError::throwIfRequested(stop);
      probe = probeWindows(plans, probeCount, decoder, stop);
    }
    DualDecodeArbitration::ProbeTotals totals;
    // The totals cover probe windows only, so window 0 never affects the decision.
    for (std::size_t i = 0; i < probe.a.size(); ++i) {
      add(totals, Plan::a, probe.a[i]);
      add(totals, Plan::b, probe.b[i]);
      add(totals, Plan::c, probe.c[i]);
    }
    totals.matchedA = DualDecodeArbitration::matchedTokens(probe.a, probe.c, dualDecodeToleranceFrames());
    const DualDecodeArbitration::Decision decision = DualDecodeArbitration::decide(totals);
    logger.debug(DualDecodeArbitration::probeLine(totals, decision));
    chosen = decision.plan;

    // Only the chosen plan's probe tokens are kept, and the other two lists are dropped.
    std::vector<Tokens>& chosenProbe = chosen == Plan::a ? probe.a : (chosen == Plan::b ? probe.b : probe.c);
    for (Tokens& tokens : chosenProbe) outputs.push_back(std::move(tokens));
    const auto probed = static_cast<std::size_t>(probeCount);
    if (probed > 0) reportProgress(probed);

    const ChosenPlan plan(*this, plans, chosen, speechEnd);
    // The probed windows count even when the chosen plan has fewer, because their tokens came from
    // plan A's fallback.
    const auto windowCount = static_cast<std::int64_t>(std::max(probed + 1, plan.size()));
    const auto reportWindow = [&](std::size_t index) {
      const WindowFrames frames = plan.reported(index);
      using_.reportWindow(static_cast<std::int64_t>(index), windowCount, frames.decodeStart, frames.end,
                          idsOf(outputs[index]));
    };
    // Window 0 and the probe windows are reported only after the decision, when the chosen plan's
    // frames are known.
    for (std::size_t i = 0; i <= probed; ++i) reportWindow(i);
    for (std::size_t b = probed + 1; b < plan.size(); ++b) {
      platform::CancellationError::throwIfRequested(stop);
      outputs.push_back(decoder.decode(plan.start(b), plan.warmup(b)));
      reportProgress(b);
      reportWindow(b);
    }
  }

  Tokens tokens;
  // A single window has no seams, so sorting alone is enough.
  if (outputs.size() == 1) {
    tokens = std::move(outputs.front());
    stableSortByTime(tokens);
  } else if (outputs.size() > 1) {
    const std::shared_ptr<const SeamVocabulary> tables = using_.seamVocabulary();
    const bool realign = using_.seamTimingRealignment();
    const ChosenPlan plan(*this, plans, chosen, speechEnd);
    tokens = mergeWindows(outputs, tables->spliceSafeTokenIds, tables->caseVariantIds,
                          [&](std::size_t i) -> std::optional<SeamWindows> {
                            const auto left = plan.window(i - 1);
                            const auto right = plan.window(i);
                            if (!realign || !left || !right) return std::nullopt;
                            return SeamWindows{*left, *right};
                          });
    stableSortByTime(tokens);
    // Duplicate collapsing runs after the time sort, so neighbouring words are the ones compared
    // across seams.
    tokens = collapseSeamWordDuplicates(std::move(tokens), *tables->vocabulary);
  }
  return assembledResult(using_, tokens, startTime);
}

}  // namespace tesselaudio
