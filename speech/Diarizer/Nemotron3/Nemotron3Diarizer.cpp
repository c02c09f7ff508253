/*
 * Drives the Nemotron 3 model over windows of mel features, either for a whole buffer in one call
 * or for a stream of appended audio. Each window goes through chunkStep. chunkStep runs the full
 * or split graph on the shared model buffers and hands the outputs to the state updater, which
 * advances the speaker cache and FIFO in state_ and returns the chunk's probabilities. The
 * streaming calls count the frames they hand out and park the results of a failed call in
 * heldResults_, so the next call returns them first. resetStream clears all of this, and
 * processComplete calls it before it starts.
 */
#include "speech/Diarizer/Nemotron3/Nemotron3Diarizer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "speech/Shared/AudioMelSpectrogram.h"

namespace tesselaudio {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rounds up for a positive divisor: ceilDiv(13, 8) is 2 and ceilDiv(17, 8) is 3.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Whether any of mask[from, to) is true; false for an empty range.
bool hasSpeech(const std::vector<bool>& mask, std::int64_t from, std::int64_t to) {
  // A mask shorter than the range counts its missing frames as silence, so chunks past the end of
  // a short mask are skipped.
  to = std::min(to, static_cast<std::int64_t>(mask.size()));
  for (std::int64_t i = from; i < to; ++i) {
    if (mask[static_cast<std::size_t>(i)]) return true;
  }
  return false;
}

}  // namespace

// updater_ reads models_.silenceEmbedding. That works only because models_ is declared, and so
// built, before updater_.
Nemotron3Diarizer::Nemotron3Diarizer(const Nemotron3Config& config, Nemotron3Models models)
    : config_(config),
      models_(std::move(models)),
      updater_(config, models_.silenceEmbedding),
      state_(config),
      logger_("Nemotron3Diarizer"),
      frontend_(config) {}

Nemotron3ChunkResult Nemotron3Diarizer::chunkStep(std::span<const float> features, std::int64_t length,
                                                  std::int64_t leftOffset, std::int64_t rightOffset,
                                                  PipelineProfile* profile, std::stop_token stop) {
  const auto start = Clock::now();
  // splitGraph picks runSplit, which computes the chunk embeddings on the CPU, over run, the
  // single full graph. Both only read state_, and updater_.update then advances it.
  const auto out = config_.splitGraph ? models_.runSplit(features, length, state_, config_, stop)
                                      : models_.run(features, length, state_, config_, stop);
  const double inference = secondsSince(start);
  const std::int64_t s = config_.subsamplingFactor;
  // Mel offsets become encoder frames: the left one rounds to nearest and the right one rounds up.
  // With a subsampling factor of 8, a left offset of 12 gives 2 and a right offset of 9 gives 2.
  const std::int64_t lc = (leftOffset + s / 2) / s;
  const std::int64_t rc = ceilDiv(rightOffset, s);
  const auto updateStart = Clock::now();
  auto result =
      updater_.update(state_, out.chunkEmbeddings, out.chunkLength, out.predictions, out.highResPredictions, lc, rc);
  // Only processComplete passes a profile; streaming and step() pass none, so their timings are
  // not kept.
  if (profile != nullptr) {
    profile->inferenceSeconds += inference;
    profile->inputPrepSeconds += out.inputPrepSeconds;
    profile->predictSeconds += out.predictSeconds;
    profile->readbackSeconds += out.readbackSeconds;
    profile->stateUpdateSeconds += secondsSince(updateStart);
  }
  return result;
}

std::int64_t Nemotron3Diarizer::skippedFrameCount(const Nemotron3ChunkWindow& window) const {
  const std::int64_t s = config_.subsamplingFactor;
  const std::int64_t lcE = (window.leftOffset + s / 2) / s;
  const std::int64_t rcE = ceilDiv(window.rightOffset, s);
  // Worked case with a subsampling factor of 8: 100 valid mel frames and a left offset of 16 give
  // lcE 2 and ceil(100 / 8) − 2 = 11 frames. The window's core, chunkEncFrames − lcE − rcE, caps
  // that count, which is then multiplied by upsampleFactor.
  const std::int64_t frames = std::min(config_.chunkEncFrames() - lcE - rcE,
                                       std::max<std::int64_t>(0, ceilDiv(window.length, s) - lcE));
  return std::max<std::int64_t>(0, frames) * config_.upsampleFactor;
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(std::span<const float> audio,
                                                                     const std::optional<std::vector<bool>>& speechMask,
                                                                     std::stop_token stop) {
  // Resets the stream first, so a stream in progress is abandoned and the speaker state starts
  // empty for this buffer.
  resetStream();
  const auto totalStart = Clock::now();
  PipelineProfile profile;

  AudioMelSpectrogram mel(static_cast<int>(config_.sampleRate), static_cast<int>(config_.melFeatures), 512, 160, 400,
                          AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                          false);
  auto features = mel.computeFlatTransposed(audio, 0.0f);
  profile.melSeconds = secondsSince(totalStart);
  const std::int64_t melLength = features.melLength;
  const std::int64_t frameTotal = features.numFrames;
  const std::int64_t n = config_.numSpeakers;

  std::vector<float> output;
  // The last core rounds up to whole encoder frames.
  output.reserve(static_cast<std::size_t>(n * (melLength + config_.subsamplingFactor)));
  // The loader slices the mel matrix into windows. pos advances by coreMel mel frames per window,
  // clamped to melLength, and [pos, coreEnd) is the range tested against the speech mask.
  Nemotron3FeatureLoader loader(config_, std::move(features.mel), melLength, frameTotal);
  const std::int64_t coreMel = config_.subsamplingFactor * config_.chunkLen;
  std::int64_t pos = 0;
  for (;;) {
    platform::CancellationError::throwIfRequested(stop);
    const auto sliceStart = Clock::now();
    auto window = loader.next();
    profile.chunkSliceSeconds += secondsSince(sliceStart);
    if (!window) break;
    const std::int64_t coreEnd = std::min(melLength, pos + coreMel);
    // A skipped chunk appends zeros without touching state_, so its frames keep their place in
    // time but the speaker cache and FIFO learn nothing from it.
    if (speechMask && !hasSpeech(*speechMask, pos, coreEnd)) {
      output.resize(output.size() + static_cast<std::size_t>(skippedFrameCount(*window) * n), 0.0f);
      ++profile.skippedChunks;
    } else {
      const auto result =
          chunkStep(window->features, window->length, window->leftOffset, window->rightOffset, &profile, stop);
      const auto appendStart = Clock::now();
      output.insert(output.end(), result.probabilities.begin(), result.probabilities.end());
      profile.outputAppendSeconds += secondsSince(appendStart);
      ++profile.chunkCount;
    }
    pos = coreEnd;
  }
  profile.totalSeconds = secondsSince(totalStart);
  // Set only here, so a throw inside the loop leaves the previous profile in place.
  lastProfile_ = profile;

  // The frames past the buffer are cut.
  const std::int64_t frameCount = std::min(static_cast<std::int64_t>(output.size()) / n, frameTotal);
  output.resize(static_cast<std::size_t>(frameCount * n));
  return {std::move(output), frameCount};
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
  // A finished stream is closed until reset: extending it would misplace every later frame.
  if (streamFinished_) return;
  // The raw samples wait in the front end, and samplesReceived counts every sample appended since
  // the last reset; nextChunk later decides which samples form windows.
  frontend_.audio.insert(frontend_.audio.end(), samples.begin(), samples.end());
  frontend_.samplesReceived += static_cast<std::int64_t>(samples.size());
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio(std::stop_token stop) {
  // Not final: only the windows the queued audio already completes are run.
  return runChunks(false, std::move(stop));
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream(std::stop_token stop) {
  // A drained stream offers no window, so calling again costs no model call; a drain that failed
  // or was cancelled goes on where it stopped.
  streamFinished_ = true;
  return runChunks(true, std::move(stop));
}

void Nemotron3Diarizer::capFinal(Nemotron3ChunkResult& result) const {
  // remaining is what the stream may still hand out. With 1000 mel frames computed and 990 already
  // returned, a 16-frame final result is cut to 10; a negative remaining cuts it to none.
  const std::int64_t remaining = frontend_.melFramesComputed - streamedFrameCount_;
  if (remaining >= result.frameCount) return;
  const std::int64_t frames = std::max<std::int64_t>(0, remaining);
  result.probabilities.resize(static_cast<std::size_t>(frames * config_.numSpeakers));
  result.frameCount = frames;
  result.numSpeakers = config_.numSpeakers;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runChunks(bool final, std::stop_token stop) {
  // Results held back by a failed or cancelled call are taken first and the held list is emptied,
  // so each of them is returned exactly once.
  auto results = std::exchange(heldResults_, {});
  auto keep = [&](Nemotron3ChunkResult result) {
    // keep counts each result into streamedFrameCount_ as it is added, and capFinal measures the
    // next result against that count.
    if (final) capFinal(result);
    streamedFrameCount_ += result.frameCount;
    results.push_back(std::move(result));
  };
  for (;;) {
    // Cancellation is checked before a window is pulled, so a cancelled call loses no window: the
    // results so far are parked, and the next call goes on with the same front end.
    try {
      platform::CancellationError::throwIfRequested(stop);
    } catch (const platform::CancellationError&) {
      heldResults_ = std::move(results);
      throw;
    }
    auto window = frontend_.nextChunk(final);
    if (!window) break;
    try {
      keep(chunkStep(window->features, window->length, window->leftOffset, window->rightOffset, nullptr, stop));
    } catch (const platform::CancellationError&) {
      heldResults_ = std::move(results);
      throw;
    } catch (...) {
      // The window has left the front end: its frames become zeros so later frames keep their place.
      const std::int64_t frames = skippedFrameCount(*window);
      // The zeros are capped and counted like a real result, then parked with the others before
      // the error is rethrown.
      keep({std::vector<float>(static_cast<std::size_t>(frames * config_.numSpeakers), 0.0f), frames,
            config_.numSpeakers});
      heldResults_ = std::move(results);
      throw;
    }
  }
  return results;
}

void Nemotron3Diarizer::resetStream() {
  // A fresh streaming state empties the speaker cache and FIFO; lastProfile_ is left as it is.
  state_ = Nemotron3StreamingState(config_);
  frontend_.reset();
  streamFinished_ = false;
  streamedFrameCount_ = 0;
  heldResults_.clear();
}

void Nemotron3Diarizer::reset() { resetStream(); }

Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
  // Passes no profile and no stop token, so this call cannot be cancelled and records no timings.
  return chunkStep(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel);
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities,
                                                          std::int64_t frameCount, std::int64_t numSpeakers,
                                                          float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
  std::vector<Nemotron3Segment> found;
  if (frameCount < 0 || numSpeakers < 0) return found;
  // Comparing against size ÷ numSpeakers avoids multiplying by frameCount, so the check cannot
  // overflow. With numSpeakers 0 the check is skipped and the loop below yields nothing.
  if (numSpeakers > 0 && frameCount > static_cast<std::int64_t>(probabilities.size()) / numSpeakers) return found;
  for (std::int64_t k = 0; k < numSpeakers; ++k) {
    std::optional<std::int64_t> open;
    // The extra pass at i == frameCount closes a stretch still open at the last frame. Example
    // with threshold 0.5 and 0.01 s frames: values above 0.5 at frames 3 to 7 open at 3 and close
    // at 8, giving 0.03 s to 0.08 s. That stretch is kept when minDurationSeconds is at most 0.01
    // × 5.
    for (std::int64_t i = 0; i <= frameCount; ++i) {
      if (i < frameCount && probabilities[static_cast<std::size_t>(i * numSpeakers + k)] > threshold) {
        if (!open) open = i;
        continue;
      }
      if (!open) continue;
      const float start = frameSeconds * static_cast<float>(*open);
      const float end = frameSeconds * static_cast<float>(i);
      if (frameSeconds * static_cast<float>(i - *open) >= minDurationSeconds) found.push_back({k, start, end});
      open.reset();
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Nemotron3Segment& a, const Nemotron3Segment& b) { return a.startSeconds < b.startSeconds; });
  return found;
}

}  // namespace tesselaudio
