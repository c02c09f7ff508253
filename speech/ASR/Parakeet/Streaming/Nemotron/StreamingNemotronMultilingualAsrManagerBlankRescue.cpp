// Blank-span rescue of StreamingNemotronMultilingualAsrManager: loud stretches of audio in which
// the live decode emitted nothing lexical are decoded a second time from fresh state, and what that
// finds is spliced into the token list at its time. Also the publication of partial transcripts,
// which holds back the tokens a rescue could still insert before.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Environment.h"
#include "platform/text/CharacterClasses.h"
#include "platform/text/Scalars.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

namespace tesselaudio {

using Manager = StreamingNemotronMultilingualAsrManager;
using State = Manager::State;
using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

namespace {

// One window is 1280 samples, which is 0.08 s at the 16000 samples per second that seconds()
// assumes, so each window maps onto one token-timing frame of kFrameSeconds.
constexpr std::int64_t kWindow = 1280;
constexpr double kFrameSeconds = 0.08;
// Pre-roll keeps the last 3840 samples, that is three quiet windows, in front of a span that
// opens.
constexpr std::size_t kPreRollCapacity = 3840;
// 240000 samples is 15 s at 16000 per second. A span whose audio grows past this is marked
// overflowed and is not rescued.
constexpr std::size_t kSpanCapacity = 240000;
// A span closes after this many quiet windows in a row, so one quiet window between loud ones
// keeps it open.
constexpr std::int64_t kClosingQuietWindows = 2;
// A span needs at least this many loud windows to be rescued, so a single loud window never
// triggers a second decode.
constexpr std::int64_t kRescuableLoudWindows = 2;
constexpr float kDefaultRescueThreshold = 0.0025f;

// Root mean square of `count` samples read in place; NaN when a sample is NaN.
float windowRms(const float* samples, std::int64_t count) {
  // The sum and root are taken in float. Callers pass only whole windows of kWindow samples, so
  // the division never has a zero count.
  float sum = 0;
  for (std::int64_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<float>(count));
}

std::string seconds(std::size_t samples) { return fmt::format("{:.2f}", static_cast<double>(samples) / 16000.0); }

// Number of leading timings that start at or before `time`.
std::size_t timingsUpTo(const std::vector<TokenTiming>& timings, double time) {
  // This stops at the first timing after `time`, so it assumes the timings are sorted by start
  // time.
  std::size_t count = 0;
  while (count < timings.size() && timings[count].startTime <= time) ++count;
  return count;
}

// The position of the first non-tag id after `nonTagCount` non-tag ids; the end when there is none.
std::size_t positionAfterNonTagIds(const std::vector<std::int64_t>& ids, const std::set<std::int64_t>& tags,
                                   std::size_t nonTagCount) {
  // Tag ids are skipped without being counted. For ids [T, a, b, T, c] and a count of 2 the result
  // is 4, so a prefix cut there keeps the trailing tag.
  std::size_t passed = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (tags.contains(ids[i])) continue;
    if (passed == nonTagCount) return i;
    ++passed;
  }
  return ids.size();
}

// The live stream state a rescue replaces and puts back. Held by reference: a rescue starts from
// new arrays and the pipeline writes only into arrays it creates.
struct SavedStream {
  // These are shared pointers copied by value, so restoring them puts the live arrays back
  // unchanged, even after the rescue has swapped in its own.
  ArrayPtr cacheChannel, cacheTime, cacheLen;
  std::shared_ptr<platform::MLState> encoderState;
  ArrayPtr melCache, hState, cState;
  std::int32_t lastToken = 0;
  ArrayPtr prefetchedMel, prefetchedEncoded, prefetchedEncoderProj;
  ArrayPtr prefetchedCacheChannel, prefetchedCacheTime, prefetchedCacheLen;
  std::int64_t absoluteFrameBase = 0, chunkCount = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;

  explicit SavedStream(const State& s)
      : cacheChannel(s.cacheChannel),
        cacheTime(s.cacheTime),
        cacheLen(s.cacheLen),
        encoderState(s.encoderState),
        melCache(s.melCache),
        hState(s.hState),
        cState(s.cState),
        lastToken(s.lastToken),
        prefetchedMel(s.prefetchedMel),
        prefetchedEncoded(s.prefetchedEncoded),
        prefetchedEncoderProj(s.prefetchedEncoderProj),
        prefetchedCacheChannel(s.prefetchedCacheChannel),
        prefetchedCacheTime(s.prefetchedCacheTime),
        prefetchedCacheLen(s.prefetchedCacheLen),
        absoluteFrameBase(s.absoluteFrameBase),
        chunkCount(s.chunkCount),
        processedChunks(s.processedChunks),
        vadConsecutiveLowChunks(s.vadConsecutiveLowChunks) {}

  // This writes back exactly the fields the constructor captured. Every other State field,
  // including the token lists, keeps whatever the rescue left in it.
  void restore(State& s) const {
    s.cacheChannel = cacheChannel;
    s.cacheTime = cacheTime;
    s.cacheLen = cacheLen;
    s.encoderState = encoderState;
    s.melCache = melCache;
    s.hState = hState;
    s.cState = cState;
    s.lastToken = lastToken;
    s.prefetchedMel = prefetchedMel;
    s.prefetchedEncoded = prefetchedEncoded;
    s.prefetchedEncoderProj = prefetchedEncoderProj;
    s.prefetchedCacheChannel = prefetchedCacheChannel;
    s.prefetchedCacheTime = prefetchedCacheTime;
    s.prefetchedCacheLen = prefetchedCacheLen;
    s.absoluteFrameBase = absoluteFrameBase;
    s.chunkCount = chunkCount;
    s.processedChunks = processedChunks;
    s.vadConsecutiveLowChunks = vadConsecutiveLowChunks;
  }
};

// Runs `onExit` under the lock when it goes out of scope, on every path.
class LockedExit {
 public:
  // The destructor takes `mutex_`, and std::mutex is not recursive, so the object must not be
  // destroyed while the same thread already holds that lock.
  LockedExit(std::mutex& mutex, std::function<void()> onExit) : mutex_(mutex), onExit_(std::move(onExit)) {}
  LockedExit(const LockedExit&) = delete;
  LockedExit& operator=(const LockedExit&) = delete;
  ~LockedExit() {
    std::scoped_lock lock(mutex_);
    onExit_();
  }

 private:
  std::mutex& mutex_;
  std::function<void()> onExit_;
};

}  // namespace

// The environment is read once, on the first call, and the value is cached for the process. The
// whole string must parse as a float: "0.01" gives 0.01, while "0.01x" or an empty value gives the
// default.
float Manager::rescueRmsThreshold() {
  static const float threshold = [] {
    const auto raw = platform::Environment::value(kRescueRmsThresholdSwitch);
    if (!raw || raw->empty()) return kDefaultRescueThreshold;
    float value = 0;
    const char* end = raw->data() + raw->size();
    const auto [stop, error] = std::from_chars(raw->data(), end, value);
    return error == std::errc{} && stop == end ? value : kDefaultRescueThreshold;
  }();
  return threshold;
}

// This is cached on the first call. An absent switch leaves rescue enabled. Otherwise the value is
// lowercased in ASCII and only "0", "false" or "no" keep it enabled; any other value, including an
// empty one, disables it.
bool Manager::blankRescueEnabled() {
  static const bool enabled = [] {
    auto raw = platform::Environment::value(kDisableBlankRescueSwitch);
    if (!raw) return true;
    std::transform(raw->begin(), raw->end(), raw->begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return *raw == "0" || *raw == "false" || *raw == "no";
  }();
  return enabled;
}

// A threshold of zero or below turns rescue off even when the switch leaves it enabled.
bool Manager::blankRescueActive() { return blankRescueEnabled() && rescueRmsThreshold() > 0; }

// Only an alphanumeric scalar counts, so a token of punctuation or spaces alone is not lexical.
// Text that unicodeScalars cannot convert also counts as not lexical.
bool Manager::containsLexicalContent(std::string_view text) {
  const auto scalars = platform::text::unicodeScalars(text);
  if (!scalars) return false;
  return std::any_of(scalars->begin(), scalars->end(), [](char32_t c) { return platform::text::isAlphanumeric(c); });
}

bool Manager::spanEmittedLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                                      std::int64_t lastSpeechFrame) {
  // The window reaches one frame before the span and five frames past its last loud frame. For
  // start 10 and last speech 20 it covers 0.72 s to 2.0 s.
  const double from = static_cast<double>(startFrame - 1) * kFrameSeconds;
  const double to = static_cast<double>(lastSpeechFrame + 5) * kFrameSeconds;
  return std::any_of(timings.begin(), timings.end(), [&](const TokenTiming& timing) {
    return timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token);
  });
}

// This returns the longest prefix of the live ids that a later rescue cannot insert before. The
// prefix ends at the span's pre-roll start when a span is open, and otherwise at the earliest
// frame the next span could start from.
std::vector<std::int64_t> Manager::partialPublicationTokenIds(const std::vector<std::int64_t>& liveIds,
                                                              const std::vector<TokenTiming>& liveTimings,
                                                              const std::set<std::int64_t>& langTagTokenIds,
                                                              const std::optional<OpenSpan>& openSpan,
                                                              std::int64_t nextSpanStartFrame) {
  std::int64_t cut = nextSpanStartFrame;
  if (openSpan) {
    // Such a span is never rescued: nothing needs holding back for it.
    if (openSpan->overflowed || spanEmittedLexicalToken(liveTimings, openSpan->startFrame, openSpan->lastSpeechFrame)) {
      return liveIds;
    }
    // Any insertion lands at or after the span's first rescued timing. Cutting at the pre-roll
    // start holds back every live token from that point on.
    cut = openSpan->startFrame - openSpan->preRollFrames;
  }
  // Negative cuts are clamped to frame zero. Timings are counted up to the cut time, then mapped
  // onto the id list past any interleaved tag ids.
  const std::size_t keep = timingsUpTo(liveTimings, static_cast<double>(std::max<std::int64_t>(cut, 0)) * kFrameSeconds);
  const std::size_t end = positionAfterNonTagIds(liveIds, langTagTokenIds, keep);
  return {liveIds.begin(), liveIds.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The text is built under the lock, and the callback runs after the lock is released, so a
// callback may re-enter the manager.
void Manager::publishPartialTranscript(const PartialCallback& callback, bool isFinal) {
  std::string text;
  {
    std::scoped_lock lock(mutex_);
    const State& s = state_;
    // Publication is suppressed while a chunk is being tracked or a rescue is decoding, so the
    // listener never sees the decode's intermediate token lists.
    if (s.partialPublicationSuppressionDepth > 0 || s.inBlankRescue || !callback || !s.tokenizer) return;
    if (!blankRescueActive()) {
      // When rescue is inactive, the full text is published every time, with no check against the
      // last delivered text.
      text = s.tokenizer->decode(s.accumulatedTokenIds).text;
    } else {
      std::optional<OpenSpan> span;
      if (s.rescueSpanOpen) {
        span = OpenSpan{s.rescueSpanStartFrame, s.rescueSpanLastSpeechFrame, s.rescueSpanPreRollFrames,
                        s.rescueSpanOverflowed};
      }
      // With no span open, the next span could begin up to the pre-roll tail's length earlier than
      // the cursor. For a cursor of 50 and a full 3840-sample tail, that is frame 47.
      const std::int64_t nextSpanStart =
          s.rescueFrameCursor - static_cast<std::int64_t>(s.rescuePreRollTail.size()) / kWindow;
      text = s.tokenizer
                 ->decode(isFinal ? s.accumulatedTokenIds
                                  : partialPublicationTokenIds(s.accumulatedTokenIds, s.accumulatedTokenTimings,
                                                               s.config.langTagTokenIds, span, nextSpanStart))
                 .text;
      // Identical text is not delivered twice, and a final call is held back too if it matches the
      // last partial.
      if (s.lastDeliveredPartialText == text) return;
      state_.lastDeliveredPartialText = text;
    }
  }
  callback(text);
}

// This wraps processChunk with span tracking. The cursor advances by the chunk's whole windows,
// loud and quiet windows feed the span state, and one partial is published after the suppression
// depth drops.
void Manager::processChunkTracked(const std::vector<float>& chunk, std::optional<std::vector<float>> nextChunkSamples,
                                  const std::stop_token& stop) {
  std::int64_t chunkStartFrame = 0;
  {
    std::scoped_lock lock(mutex_);
    // A chunk decoded inside a rescue, or with rescue inactive, skips span tracking and
    // suppression entirely.
    if (!blankRescueActive() || state_.inBlankRescue) {
      chunkStartFrame = -1;
    } else {
      chunkStartFrame = state_.rescueFrameCursor;
      // This keeps publications suppressed through the decode and span update. The lowerDepth
      // guard takes it back down on every path.
      state_.partialPublicationSuppressionDepth += 1;
    }
  }
  if (chunkStartFrame < 0) {
    processChunk(chunk, std::move(nextChunkSamples), stop);
    return;
  }
  // Once the chunk is decoded and committed, whatever its rescue or publication throws, its caller
  // must not offer it again.
  const auto consumedEvenIfThrows = [this](const auto& afterDecode) {
    try {
      afterDecode();
    } catch (...) {
      std::scoped_lock lock(mutex_);
      state_.failedChunkConsumed = true;
      throw;
    }
  };
  // Samples past the last whole window are dropped from the frame count, so the cursor assumes
  // chunks are whole multiples of kWindow.
  const std::int64_t chunkFrames = static_cast<std::int64_t>(chunk.size()) / kWindow;
  {
    LockedExit lowerDepth(mutex_, [this] { state_.partialPublicationSuppressionDepth -= 1; });
    try {
      processChunk(chunk, std::move(nextChunkSamples), stop);
    } catch (...) {
      // A chunk consumed in failing (a stateful encoder moved past it) still takes its frames, so
      // that later spans stay on the tokens' time grid; its windows add no spans.
      std::scoped_lock lock(mutex_);
      if (state_.failedChunkConsumed) state_.rescueFrameCursor += chunkFrames;
      throw;
    }
    {
      std::scoped_lock lock(mutex_);
      // The cursor has to advance before the span update runs, because a rescue started from there
      // reads it through partial publication.
      state_.rescueFrameCursor += chunkFrames;
    }
    // A rescue can run here, synchronously, when this chunk's windows close a span.
    consumedEvenIfThrows([&] { updateRescueSpans(chunk, chunkStartFrame, stop); });
  }
  // The callback is copied under the lock and called after it is released, so publication does not
  // race with a callback being replaced.
  PartialCallback callback;
  {
    std::scoped_lock lock(mutex_);
    callback = state_.partialCallback;
  }
  // This runs after the depth guard's scope ends, so the suppression this call added is already
  // gone.
  consumedEvenIfThrows([&] { publishPartialTranscript(callback, false); });
}


// Each window moves a small state machine. With no span open, a quiet window only feeds the
// pre-roll tail, and a loud window opens a span. With a span open, every window is appended until
// overflow, and the span closes after a run of quiet windows.
void Manager::updateRescueSpans(const std::vector<float>& chunk, std::int64_t chunkStartFrame,
                                const std::stop_token& stop) {
  const float threshold = rescueRmsThreshold();
  const std::int64_t windows = static_cast<std::int64_t>(chunk.size()) / kWindow;
  for (std::int64_t w = 0; w < windows; ++w) {
    const float* window = chunk.data() + w * kWindow;
    // NaN is not loud.
    const bool loud = windowRms(window, kWindow) >= threshold;
    const std::int64_t frame = chunkStartFrame + w;
    bool closes = false;
    {
      std::scoped_lock lock(mutex_);
      State& s = state_;
      if (s.rescueSpanOpen) {
        if (loud) {
          s.rescueSilentWindowRun = 0;
          s.rescueSpanLastSpeechFrame = frame;
          s.rescueSpanSpeechWindows += 1;
        } else {
          // A quiet window inside a span is still appended below, so a closed span carries its
          // trailing quiet audio.
          s.rescueSilentWindowRun += 1;
        }
      } else if (!loud) {
        auto& tail = s.rescuePreRollTail;
        tail.insert(tail.end(), window, window + kWindow);
        // Only the newest samples are kept. Since windows are whole, the tail holds at most three
        // windows.
        if (tail.size() > kPreRollCapacity) {
          tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(kPreRollCapacity));
        }
        continue;
      } else {
        s.rescueSpanOpen = true;
        s.rescueSpanStartFrame = frame;
        s.rescueSpanLastSpeechFrame = frame;
        s.rescueSpanSpeechWindows = 1;
        s.rescueSilentWindowRun = 0;
        // Room for the whole span up front: no window appended later allocates.
        s.rescueSpanAudio.reserve(kSpanCapacity + kWindow);
        // The span starts with the pre-roll audio, so its decode hears the lead-in before the
        // first loud window.
        s.rescueSpanAudio.assign(s.rescuePreRollTail.begin(), s.rescuePreRollTail.end());
        s.rescueSpanPreRollFrames = static_cast<std::int64_t>(s.rescuePreRollTail.size()) / kWindow;
        s.rescueSpanOverflowed = false;
      }
      // An overflowed span still tracks loud and quiet windows until it closes. It just stops
      // collecting audio.
      if (!s.rescueSpanOverflowed) {
        s.rescueSpanAudio.insert(s.rescueSpanAudio.end(), window, window + kWindow);
        if (s.rescueSpanAudio.size() > kSpanCapacity) {
          s.rescueSpanOverflowed = true;
          // Its memory too: an overflowed span is never decoded.
          std::vector<float>().swap(s.rescueSpanAudio);
        }
      }
      closes = s.rescueSilentWindowRun >= kClosingQuietWindows;
    }
    // The rescue runs outside the lock because rescueDecode takes `mutex_` itself and calls
    // processChunk.
    if (closes) closeSpanAndMaybeRescue(stop);
  }
}

void Manager::closeSpanAndMaybeRescue(const std::stop_token& stop) {
  std::vector<float> audio;
  std::int64_t spanStartFrame = 0;
  std::int64_t spanEndFrame = 0;
  {
    std::scoped_lock lock(mutex_);
    State& s = state_;
    if (!s.rescueSpanOpen) return;
    // The audio is moved out before the span state is reset. A span that is not rescued simply
    // drops it.
    audio = std::exchange(s.rescueSpanAudio, {});
    // A span is rescued only if it did not overflow, had at least two loud windows, and the live
    // decode emitted no lexical token within its time window.
    const bool blank = !s.rescueSpanOverflowed && s.rescueSpanSpeechWindows >= kRescuableLoudWindows &&
                       !spanEmittedLexicalToken(s.accumulatedTokenTimings, s.rescueSpanStartFrame,
                                                s.rescueSpanLastSpeechFrame);
    s.rescueSpanOpen = false;
    s.rescueSpanSpeechWindows = 0;
    s.rescueSilentWindowRun = 0;
    s.rescueSpanOverflowed = false;
    // The tail is cleared, so a span opening right after another has no pre-roll until quiet
    // windows build it up again.
    s.rescuePreRollTail.clear();
    if (!blank) return;
    s.detectedBlankSpanCount += 1;
    // The rescue range runs from the pre-roll start through the frame after the last loud window.
    // Trailing quiet frames fall outside it, though their audio is still decoded.
    spanStartFrame = s.rescueSpanStartFrame - s.rescueSpanPreRollFrames;
    spanEndFrame = s.rescueSpanLastSpeechFrame + 1;
  }
  rescueDecode(audio, spanStartFrame, spanEndFrame, stop);
}

// Callers must hold `mutex_`. Caches, decoder state and the last token are set as for a new
// stream, so the rescue decodes without the live context.
void Manager::resetStatesForRescueLocked() {
  State& s = state_;
  auto caches = EncoderCacheManager::createInitialCaches({s.config.cacheChannelShape, s.config.cacheTimeShape, {1}});
  s.cacheChannel = std::move(caches.channel);
  s.cacheTime = std::move(caches.time);
  s.cacheLen = std::move(caches.len);
  // A new encoder state is made only for a model that declares states. Otherwise the live pointer
  // stays in place, and it is put back on restore either way.
  if (s.encoder && !s.encoder->modelDescription().stateDescriptionsByName.empty()) {
    s.encoderState = s.encoder->makeState();
  }
  // The encoder counts the cache as holding one frame from the start.
  static_cast<std::int32_t*>(s.cacheLen->dataPointer())[0] = 1;
  s.melCache.reset();
  s.prefetchedMel.reset();
  s.prefetchedEncoded.reset();
  s.prefetchedEncoderProj.reset();
  s.prefetchedCacheChannel.reset();
  s.prefetchedCacheTime.reset();
  s.prefetchedCacheLen.reset();
  const std::vector<std::int64_t> stateShape{s.config.decoderLayers, 1, s.config.decoderHidden};
  s.hState = EncoderCacheManager::createZeroArray(stateShape, platform::MLMultiArrayDataType::float32);
  s.cState = EncoderCacheManager::createZeroArray(stateShape, platform::MLMultiArrayDataType::float32);
  // The decoder is seeded with the blank id as its previous token.
  s.lastToken = static_cast<std::int32_t>(s.config.blankIdx);
}

// This re-decodes the span audio from fresh state through the same processChunk path. It then cuts
// the tokens that were appended, clamps their times to the span, and splices them into the live
// lists when any of them is lexical.
void Manager::rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame, std::int64_t spanEndFrame,
                           const std::stop_token& stop) {
  std::int64_t chunkSamples = 0;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::optional<SavedStream> saved;
  std::size_t baseIds = 0;
  std::size_t baseTimings = 0;
  {
    std::scoped_lock lock(mutex_);
    State& s = state_;
    // One slice holds chunkMelFrames × 160 samples. A non-positive size, or a missing encoder or
    // tokenizer, skips the rescue before any state changes.
    chunkSamples = s.config.chunkMelFrames * 160;
    if (!s.encoder || chunkSamples <= 0 || !s.tokenizer) return;
    tokenizer = s.tokenizer;
    saved.emplace(s);
    s.partialPublicationSuppressionDepth += 1;
    // While this is set, processChunkTracked bypasses span tracking, so the rescue's own slices
    // cannot open or close spans.
    s.inBlankRescue = true;
    // Everything processChunk appends past these sizes belongs to the rescue.
    baseIds = s.accumulatedTokenIds.size();
    baseTimings = s.accumulatedTokenTimings.size();
  }
  // Whatever happens below, the live stream continues from where it was. The ids and timings of
  // the slices finished before a failure stay at the end of the lists, timed at the span.
  LockedExit restore(mutex_, [&] {
    State& s = state_;
    saved->restore(s);
    s.partialPublicationSuppressionDepth -= 1;
    s.inBlankRescue = false;
  });
  {
    std::scoped_lock lock(mutex_);
    resetStatesForRescueLocked();
  }
  // The forced prefix is applied after the reset, so it takes effect on the fresh decoder state.
  applyForcedPrefixIfNeeded(stop);
  {
    std::scoped_lock lock(mutex_);
    // This sets the frame base of the rescue decode to the span's first frame, clamped at zero.
    state_.absoluteFrameBase = std::max<std::int64_t>(spanStartFrame, 0);
  }

  const std::size_t size = static_cast<std::size_t>(chunkSamples);
  // The slices are rounded up to whole chunks, plus one extra all-zero chunk. A 5000-sample span
  // with 2000-sample chunks gives 8000 samples in four slices.
  const std::size_t padded = (span.size() + size - 1) / size * size + size;
  std::vector<float> slice(size);
  for (std::size_t offset = 0; offset < padded; offset += size) {
    platform::CancellationError::throwIfRequested(stop);
    // Past the span's end no samples are copied, and the slice is filled with zeros.
    const std::size_t available = offset < span.size() ? std::min(size, span.size() - offset) : 0;
    std::copy_n(span.begin() + static_cast<std::ptrdiff_t>(offset), available, slice.begin());
    std::fill(slice.begin() + static_cast<std::ptrdiff_t>(available), slice.end(), 0.0f);
    // No next chunk is passed for lookahead, so each slice is decoded on its own.
    processChunk(slice, std::nullopt, stop);
  }

  std::vector<std::int64_t> rescuedIds;
  std::vector<TokenTiming> rescuedTimings;
  std::set<std::int64_t> tags;
  {
    std::scoped_lock lock(mutex_);
    State& s = state_;
    tags = s.config.langTagTokenIds;
    // Language tag ids from the rescue are dropped. Only the non-tag ids get spliced in.
    for (std::size_t i = baseIds; i < s.accumulatedTokenIds.size(); ++i) {
      if (!tags.contains(s.accumulatedTokenIds[i])) rescuedIds.push_back(s.accumulatedTokenIds[i]);
    }
    const double spanEnd = static_cast<double>(spanEndFrame) * kFrameSeconds;
    for (std::size_t i = baseTimings; i < s.accumulatedTokenTimings.size(); ++i) {
      TokenTiming timing = s.accumulatedTokenTimings[i];
      // Tokens from the zero padding can be timed past the span. Such a token is pinned to the
      // span's end with one frame of duration: for spanEndFrame 50, a token at 4.32 s becomes
      // 4.0–4.08 s.
      if (timing.startTime > spanEnd) {
        timing.startTime = spanEnd;
        timing.endTime = spanEnd + kFrameSeconds;
      }
      rescuedTimings.push_back(std::move(timing));
    }
    // The live lists are cut back to their size before the rescue, whether or not anything is
    // inserted afterwards.
    s.accumulatedTokenIds.resize(baseIds);
    s.accumulatedTokenTimings.resize(baseTimings);
  }

  // Lexical content is judged on each id's raw token text. A span that yields only punctuation,
  // spaces or unknown ids adds nothing.
  const bool lexical = std::any_of(rescuedIds.begin(), rescuedIds.end(), [&](std::int64_t id) {
    return containsLexicalContent(tokenizer->rawToken(id).value_or(""));
  });
  if (!lexical) {
    logger_.info(fmt::format("Blank-span rescue found no lexical content in a {}s span at frame {}", seconds(span.size()),
                             spanStartFrame));
    return;
  }
  {
    std::scoped_lock lock(mutex_);
    State& s = state_;
    // The splice point is the first rescued timing's start. When there are no timings, it is the
    // span start, clamped at zero.
    const double x = rescuedTimings.empty()
                         ? static_cast<double>(std::max<std::int64_t>(spanStartFrame, 0)) * kFrameSeconds
                         : rescuedTimings.front().startTime;
    // Live timings that start exactly at the splice time stay in front of the rescued ones.
    const std::size_t j = timingsUpTo(s.accumulatedTokenTimings, x);
    // The timing count becomes an id position past any interleaved tags, so ids and timings are
    // inserted at matching points.
    const std::size_t at = positionAfterNonTagIds(s.accumulatedTokenIds, tags, j);
    s.accumulatedTokenIds.insert(s.accumulatedTokenIds.begin() + static_cast<std::ptrdiff_t>(at), rescuedIds.begin(),
                                 rescuedIds.end());
    s.accumulatedTokenTimings.insert(s.accumulatedTokenTimings.begin() + static_cast<std::ptrdiff_t>(j),
                                     rescuedTimings.begin(), rescuedTimings.end());
    s.blankRescueCount += 1;
  }
  logger_.info(fmt::format("Blank-span rescue recovered {} token(s) from a {}s span at frame {}", rescuedIds.size(),
                           seconds(span.size()), spanStartFrame));
}

}  // namespace tesselaudio
