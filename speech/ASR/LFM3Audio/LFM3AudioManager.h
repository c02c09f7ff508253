#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioComputeUnits.h"
#include "speech/ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "speech/ASR/LFM3Audio/LFM3AudioLogMel.h"
#include "speech/ASR/LFM3Audio/LFM3AudioMelBuffer.h"
#include "speech/ASR/LFM3Audio/LFM3AudioMelStream.h"
#include "speech/ASR/LFM3Audio/LFM3AudioModels.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTranscription.h"

namespace tesselaudio {

class LFM3AudioCoreMLEncoder;
class LFM3AudioLanguageModel;
class LFM3AudioTokenizer;

// The LFM3 audio recogniser: offline transcription of samples or files (long audio in segments of
// at most 30 s, each with its own prompt) and one live session at a time. Transcriptions, appends
// and finishes take a busy ticket and run one at a time, strictly in call order; waiting for it
// ignores stop requests, since an operation is short and must not be skipped over. Start, cancel
// and liveTranscript() take only the state mutex, which no model work holds: cancel never waits.
// Safe from any thread.
//
//   LFM3AudioManager recogniser(LFM3AudioModels::downloadAndLoad());
//   std::string text = recogniser.transcribe(samples).text;
class LFM3AudioManager {
 public:
  static constexpr std::int32_t kPlaceholder = 125031;
  static constexpr std::int32_t kEndOfChunk = 125014;
  static constexpr int kMaxSegmentTokens = 1024;
  static constexpr int kChunkFrames = 96;
  static constexpr int kLiveTokensPerCall = 12;
  static constexpr int kRestartPeriod = 31;
  static constexpr int kChunkTokens = 48;
  static constexpr int kFinalChunkTokens = 96;
  static constexpr const char* kLivePrompt =
      "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";

  // One live session. A value: an append works on a copy.
  struct LiveState {
    LFM3AudioMelStream melStream;
    LFM3AudioEncoderPlanner planner;
    LFM3AudioMelBuffer melBuffer;
    std::vector<std::int32_t> pendingIds;
    bool fresh = true;
    int chunks = 0;
    std::vector<std::int32_t> tokens;
  };

  // Reads the tokenizer, builds the backbone and the encoder, encodes the live prompt.
  // Throws the tokenizer's errors; LFM3AudioError::unsupportedPlatform for a Core AI set; the
  // backbone's and the encoder's construction errors.
  explicit LFM3AudioManager(const LFM3AudioModels& models);
  // The same with `languageModel` in place of the set's backbone (tests record what it is fed).
  LFM3AudioManager(const LFM3AudioModels& models, std::shared_ptr<LFM3AudioLanguageModel> languageModel);
  ~LFM3AudioManager();
  LFM3AudioManager(const LFM3AudioManager&) = delete;
  LFM3AudioManager& operator=(const LFM3AudioManager&) = delete;

  // LFM3AudioModels::downloadAndLoad(), then a manager of the set.
  static std::unique_ptr<LFM3AudioManager> downloadAndLoad(
      LFM3AudioBackend backend = LFM3AudioBackend::coreML, bool includeSpeech = false,
      const LFM3AudioComputeUnits& computeUnits = LFM3AudioComputeUnits::default_(),
      const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

  LFM3AudioBackend backend() const { return backend_; }
  bool includesSpeech() const { return includesSpeech_; }
  const std::vector<std::int32_t>& livePrompt() const { return livePrompt_; }

  // 16 kHz mono samples to text; `language` goes into the instruction verbatim.
  // Throws LFM3AudioError::liveSessionActive at once while a live session exists; contextFull and
  // the encoder's, backbone's and language model's errors (no partial result).
  LFM3AudioTranscription transcribe(std::span<const float> samples,
                                    const std::optional<std::string>& language = std::nullopt);
  // Throws the converter's errors for an unreadable file, then as above.
  LFM3AudioTranscription transcribe(const std::filesystem::path& url,
                                    const std::optional<std::string>& language = std::nullopt);

  // Throws liveSessionActive while a session exists; the 13-row preparation's errors (then no
  // session remains).
  void startLiveTranscription();
  // Adds 16 kHz mono samples; every 96 new mel frames make one chunk. Returns the session's whole
  // transcript, untrimmed. Throws noLiveSession; the chunk's errors, after which the session keeps
  // its text and mel state and restarts the model context on its next chunk.
  std::string appendLiveAudio(std::span<const float> samples);
  // Ends the session (also when it fails) after the last frames; returns the trimmed transcript.
  // Throws noLiveSession; the chunks' errors.
  std::string finishLiveTranscription();
  // Ends the session at once. An append still running keeps its work to itself.
  void cancelLiveTranscription();
  // The stored session's transcript, untrimmed; "" without a session.
  std::string liveTranscript() const;
  // Callers waiting for the busy ticket now.
  std::uint64_t waiting() const;

 private:
  class Ticket;

  std::vector<std::int32_t> transcribeSegment(std::span<const float> samples, const std::optional<std::string>& language);
  void transcribeLiveChunk(const LFM3AudioMelBuffer& chunk, bool isFinal, LiveState& state);
  void acquire();
  void release();

  LFM3AudioBackend backend_;
  bool includesSpeech_;
  // Used only by the holder of the busy ticket.
  std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
  std::shared_ptr<LFM3AudioLanguageModel> languageModel_;
  std::unique_ptr<LFM3AudioCoreMLEncoder> encoder_;
  LFM3AudioLogMel mel_;
  std::vector<std::int32_t> livePrompt_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::optional<LiveState> live_;
  // Counts sessions: an append stores its copy back only into the session it started with.
  std::uint64_t generation_ = 0;
};

}  // namespace tesselaudio
