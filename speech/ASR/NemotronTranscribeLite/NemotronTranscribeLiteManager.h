#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace tesselaudio {

class AudioMelSpectrogram;

// The Nemotron 3.5 Transcribe Lite recogniser: normalised log-mel features of a whole recording,
// an encoder run over 40 s windows with 4 s of context on each side, a CTC head over windows of
// the encoder states, and a greedy pass that turns token ids into words with start times. Safe
// from any thread; calls run one at a time. Several recognisers may share one model set.
//
//   auto recogniser = NemotronTranscribeLiteManager::load(platform::MLComputeUnits::all);
//   NemotronTranscribeLiteResult result = recogniser->transcribe(samples);   // 16 kHz mono
//   for (const auto& word : result.words) show(word.start, word.text);
//   auto labelled = recogniser->transcribeWithSpeakers(samples, platform::MLComputeUnits::all);
//   for (const auto& turn : labelled.turns()) show(*turn.speaker, turn.text());
class NemotronTranscribeLiteManager {
 public:
  // One windowed pass of a model, in frames of the stage being windowed.
  struct Window {
    // The frames whose output the window keeps.
    int start = 0;
    int end = 0;
    // The frames fed to the model.
    int contextStart = 0;
    int contextEnd = 0;

    bool operator==(const Window&) const = default;
  };

  // What a diarization gives: frame-major probabilities of 8 speakers per 10 ms frame, the frame
  // count, and the seconds it took.
  struct DiarizerOutput {
    std::vector<float> probabilities;
    std::int64_t frames = 0;
    double seconds = 0;
  };

  // Diarizes 16 kHz mono samples with the given compute units; stops with CancellationError once
  // the token is requested.
  using Diarize =
      std::function<DiarizerOutput(std::span<const float> audio, platform::MLComputeUnits computeUnits,
                                   std::stop_token stop)>;

  // The encoder states of a recording: channel-major, channel c at encoder frame f at c × frames + f.
  struct EncodedStates {
    std::vector<float> states;
    int frames = 0;
  };

  // A word of the greedy pass, before it becomes a NemotronTranscribeLiteWord.
  struct GreedyWord {
    double start = 0;
    std::string text;

    bool operator==(const GreedyWord&) const = default;
  };

  // Builds the mel front end from the set's tables.
  // Throws ASRError::processingFailed("Unexpected mel table sizes: ...") when the window does not
  // hold 400 values or the filterbank 32896 (only a set built by hand can).
  explicit NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models);
  ~NemotronTranscribeLiteManager();
  NemotronTranscribeLiteManager(const NemotronTranscribeLiteManager&) = delete;
  NemotronTranscribeLiteManager& operator=(const NemotronTranscribeLiteManager&) = delete;

  // A recogniser over NemotronTranscribeLiteModels::downloadAndLoad(...). Throws what that throws.
  static std::unique_ptr<NemotronTranscribeLiteManager> load(platform::MLComputeUnits computeUnits,
                                                             const ProgressHandler& progressHandler = {},
                                                             std::stop_token stop = {});

  const NemotronTranscribeLiteModels& models() const { return models_; }

  // Runs each model once on zeros, so that the first transcription does not pay for first use.
  // Throws the runtime's error.
  void warmup();

  // transcribe(audio) of the file at `audioURL`, converted to 16 kHz mono first.
  // Throws the converter's errors unchanged, and what transcribe(audio) throws.
  NemotronTranscribeLiteResult transcribe(const std::filesystem::path& audioURL, std::stop_token stop = {});

  // The words of 16 kHz mono samples, without speakers.
  // Throws ASRError::invalidAudioData for fewer than 320 samples; ASRError::processingFailed naming
  // a model output that is missing or smaller than its fixed shape; the runtime's error when a
  // prediction fails; CancellationError once `stop` is requested (checked between windows).
  NemotronTranscribeLiteResult transcribe(std::span<const float> audio, std::stop_token stop = {});

  // transcribe(audio) with a speaker on every word, from the Nemotron 3 diarizer (offline preset,
  // loaded from the default models folder with `diarizerComputeUnits`) run over the same samples on
  // a thread of its own while this thread transcribes; timings.diarizerSeconds is set and
  // timings.totalSeconds covers the whole call. Other calls on this recogniser may run while it
  // waits for the diarizer.
  // Throws what transcribe(audio) throws, once the diarizer has been stopped and has ended; the
  // errors of loading the diarizer's model or of diarizing unchanged (the transcription is
  // discarded); ASRError::processingFailed when the diarizer gives fewer probabilities than
  // frames × 8; CancellationError once `stop` is requested, which stops both.
  NemotronTranscribeLiteResult transcribeWithSpeakers(std::span<const float> audio,
                                                      platform::MLComputeUnits diarizerComputeUnits,
                                                      std::stop_token stop = {});

  // The same with `diarize` in place of the Nemotron 3 diarizer. It runs on a thread of its own
  // and receives a token that is requested when the transcription fails or `stop` is.
  NemotronTranscribeLiteResult transcribeWithSpeakers(std::span<const float> audio,
                                                      platform::MLComputeUnits diarizerComputeUnits,
                                                      const Diarize& diarize, std::stop_token stop = {});

  // The encoder states of the whole recording (internal step of transcribe; throws as it does).
  EncodedStates encode(std::span<const float> audio, std::stop_token stop = {});

  // The 2 × frames token ids of the CTC head over `states` (internal step of transcribe; throws as
  // it does). REQUIRES: states.size() == 1280 × frames.
  std::vector<std::int32_t> runCtcHead(std::span<const float> states, int frames, std::stop_token stop = {});

  // The windows that cover `frames` frames, keeping `core` frames each with up to `context` frames
  // fed on each side.
  static std::vector<Window> planWindows(int frames, int core, int context);

  // Per-band normalised features, mel-major (band m, frame t at m × frames + t), of frame-major
  // log-mel values (frame t, band m at t × nMels + m): each band's first `valid` frames less their
  // mean over the (unbiased) standard deviation plus 1e-5, computed in double precision; frames
  // from `valid` on are 0. REQUIRES: valid != 1, valid <= frames, frameMajor.size() >= frames × nMels.
  static std::vector<float> normalizePerFeature(std::span<const float> frameMajor, int frames, int valid, int nMels);
  // The same into `out`, every value of it overwritten, so it needs no clearing first.
  // REQUIRES: as above, and out.size() == frames × nMels.
  static void normalizePerFeature(std::span<const float> frameMajor, int frames, int valid, int nMels,
                                  std::span<float> out);

  // Words of greedy CTC token ids: a repeat collapses only while adjacent, blanks, ids outside the
  // vocabulary and tokens beginning with "<" are skipped, a token beginning with "▁" (or the first
  // kept one) starts a word at its position × 0.04 s, and empty words are dropped.
  static std::vector<GreedyWord> greedyWords(std::span<const std::int32_t> tokenIds,
                                             const std::vector<std::string>& vocabulary);

 private:
  // Loads the Nemotron 3 models of the offline preset and diarizes `audio` whole; every call loads
  // them again. Throws the loader's and the diarizer's errors unchanged.
  static DiarizerOutput diarize(std::span<const float> audio, platform::MLComputeUnits computeUnits,
                                std::stop_token stop);

  EncodedStates encodeLocked(std::span<const float> audio, const std::stop_token& stop);
  std::vector<std::int32_t> runCtcHeadLocked(std::span<const float> states, int frames, const std::stop_token& stop);

  // Constant after construction.
  const NemotronTranscribeLiteModels models_;
  // Held for the whole of a call.
  std::mutex mutex_;
  // Guarded by `mutex_`: not safe for concurrent use.
  std::unique_ptr<AudioMelSpectrogram> mel_;
};

}  // namespace tesselaudio
