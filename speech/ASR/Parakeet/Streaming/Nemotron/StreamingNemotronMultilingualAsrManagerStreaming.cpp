// The streaming operations of StreamingNemotronMultilingualAsrManager: audio intake, chunking,
// finish and the tidying of the final text.

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/sys/CancellationError.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"

namespace tesselaudio {

using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

// Consumed samples are dropped in one move once more than this many chunks lie behind the offset.
constexpr std::int64_t kCompactAfterChunks = 16;

// Decoding needs the mel extractor, the encoder and at least one decode route: any of the three
// fused step models, or the decoder and joint as a pair; a decoder without a joint does not count.
bool readyToDecode(const Manager::State& s) {
  const bool decodeRoute = s.decoderJoint || s.decoderJointNoEncProj || s.decoderJointArgmax || (s.decoder && s.joint);
  return s.melExtractor && s.encoder && decodeRoute;
}

// Samples appended but not yet consumed; the offset marks how far earlier chunks have been
// decoded, so audio already passed is never counted.
std::int64_t pendingSamples(const Manager::State& s) {
  return static_cast<std::int64_t>(s.audioBuffer.size()) - s.audioBufferOffset;
}

// Copies count samples starting at from; callers check first that the buffer holds them, as the
// iterators are not bounds-checked.
std::vector<float> samplesAt(const std::vector<float>& buffer, std::int64_t from, std::int64_t count) {
  const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(from);
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

void Manager::appendAudio(const platform::PcmBuffer& buffer) {
  // Resampling runs before the lock is taken, so conversion does not hold up other threads; unlike
  // process(), no readiness check is made and nothing is decoded here.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::scoped_lock lock(mutex_);
  state_.audioBuffer.insert(state_.audioBuffer.end(), samples.begin(), samples.end());
}

std::string Manager::process(const platform::PcmBuffer& audioBuffer, std::stop_token stop) {
  return process(audioConverter_.resampleBuffer(audioBuffer), std::move(stop));
}

// Appends under the lock, then decodes every whole chunk now pending; the remainder waits for more
// audio or for finish(). Always returns an empty string, and the text is read from finish().
std::string Manager::process(const std::vector<float>& samples, std::stop_token stop) {
  {
    std::scoped_lock lock(mutex_);
    if (!readyToDecode(state_)) throw ASRError::notInitialized();
    state_.audioBuffer.insert(state_.audioBuffer.end(), samples.begin(), samples.end());
  }
  processPendingChunks(stop);
  return "";
}

void Manager::processPendingChunks(const std::stop_token& stop) {
  // Each pass copies one chunk under the lock and decodes it with the lock released, so audio can
  // still be appended meanwhile; the loop ends once fewer than one chunk of samples remains.
  for (;;) {
    std::vector<float> chunk;
    std::optional<std::vector<float>> next;
    {
      std::scoped_lock lock(mutex_);
      const std::int64_t c = state_.config.chunkSamples();
      if (pendingSamples(state_) < c) return;
      chunk = samplesAt(state_.audioBuffer, state_.audioBufferOffset, c);
      // Only a whole chunk is worth preparing ahead.
      if (pendingSamples(state_) >= 2 * c) next = samplesAt(state_.audioBuffer, state_.audioBufferOffset + c, c);
    }
    // Cancellation is checked before decoding; the chunk has not been consumed, so it stays
    // pending for a later call.
    platform::CancellationError::throwIfRequested(stop);
    try {
      processChunkTracked(chunk, std::move(next), stop);
    } catch (...) {
      std::scoped_lock lock(mutex_);
      // On failure the chunk is consumed only when failedChunkConsumed was raised; exchange lowers
      // the flag either way, so it cannot carry over to the next chunk.
      if (std::exchange(state_.failedChunkConsumed, false)) consumeChunkLocked();
      throw;
    }
    // The offset advances only after a successful decode, so a failed chunk is skipped only when
    // the flag above says so.
    std::scoped_lock lock(mutex_);
    consumeChunkLocked();
  }
}

void Manager::consumeChunkLocked() {
  State& s = state_;
  const std::int64_t c = s.config.chunkSamples();
  // Clamped: a reset() from another thread may have emptied the buffer meanwhile.
  s.audioBufferOffset = std::min(s.audioBufferOffset + c, static_cast<std::int64_t>(s.audioBuffer.size()));
  // Compaction is spread out: with a chunk of 1000 samples, the consumed prefix is erased once the
  // offset passes 16000, for example at 17000, and the offset returns to 0.
  if (s.audioBufferOffset > kCompactAfterChunks * c) {
    s.audioBuffer.erase(s.audioBuffer.begin(), s.audioBuffer.begin() + static_cast<std::ptrdiff_t>(s.audioBufferOffset));
    s.audioBufferOffset = 0;
  }
}

std::string Manager::finish(std::stop_token stop) {
  platform::CancellationError::throwIfRequested(stop);
  {
    std::scoped_lock lock(mutex_);
    // The tokenizer is required here as well as a decode route, because finish() turns token ids
    // into text.
    if (!readyToDecode(state_) || !state_.tokenizer) throw ASRError::notInitialized();
  }
  // Whole chunks first: audio appended without process(), or left by a failed call, is decoded
  // rather than dropped with the buffer.
  processPendingChunks(stop);

  std::optional<std::vector<float>> tail;
  {
    std::scoped_lock lock(mutex_);
    State& s = state_;
    const std::int64_t c = s.config.chunkSamples();
    // A partial remainder is padded with zeros to one full chunk: with c = 1000, offset 1000 and
    // 1300 samples, the buffer grows to 2000 and samples 1000 to 1999 form the tail, the last 700
    // of them silence.
    if (pendingSamples(s) >= 1) {
      s.audioBuffer.resize(static_cast<std::size_t>(std::max(s.audioBufferOffset + c, pendingSamples(s))), 0.0f);
      tail = samplesAt(s.audioBuffer, s.audioBufferOffset, c);
    }
  }
  if (tail) {
    try {
      processChunkTracked(*tail, std::nullopt, stop);
    } catch (...) {
      std::scoped_lock lock(mutex_);
      // After the tail, whether it succeeded or failed with the flag raised, the buffer is emptied
      // and the offset reset, so the next utterance starts from an empty buffer.
      if (std::exchange(state_.failedChunkConsumed, false)) {
        state_.audioBuffer.clear();
        state_.audioBufferOffset = 0;
      }
      throw;
    }
    std::scoped_lock lock(mutex_);
    state_.audioBuffer.clear();
    state_.audioBufferOffset = 0;
  }

  // When blank rescue is active, the open span is closed and a final partial is published; the
  // callback is copied under the lock and called outside it.
  if (blankRescueActive()) {
    closeSpanAndMaybeRescue(stop);
    PartialCallback callback;
    {
      std::scoped_lock lock(mutex_);
      callback = state_.partialCallback;
    }
    publishPartialTranscript(callback, true);
  }

  std::string text;
  std::optional<std::string> language;
  bool tidy = false;
  {
    std::scoped_lock lock(mutex_);
    State& s = state_;
    // The lock was released while decoding, so the tokenizer is checked again.
    if (!s.tokenizer) throw ASRError::notInitialized();
    auto decoded = s.tokenizer->decode(s.accumulatedTokenIds);
    // The first language detected is kept across finish() calls and preferred over the one just
    // decoded.
    if (!s.firstDetectedLanguage) s.firstDetectedLanguage = decoded.detectedLanguage;
    s.lastFinishTokenCount = static_cast<std::int64_t>(s.accumulatedTokenIds.size());
    s.lastFinishDetectedLanguage = s.firstDetectedLanguage ? s.firstDetectedLanguage : decoded.detectedLanguage;
    s.lastFinishProcessedChunks = s.processedChunks;
    // Moving leaves the source vector in an unspecified state; clear() makes it empty for the next
    // utterance.
    s.lastFinishTokenTimings = std::move(s.accumulatedTokenTimings);
    s.accumulatedTokenTimings.clear();
    s.accumulatedTokenIds.clear();
    // Bias matching and the last delivered partial are reset, so the next utterance does not
    // continue this one's state.
    if (s.vocabularyBias) s.vocabularyBias->resetMatchState();
    s.lastDeliveredPartialText.reset();
    text = std::move(decoded.text);
    language = s.lastFinishDetectedLanguage;
    tidy = s.appendTerminalPunctuation;
  }
  // Tidying runs outside the lock, as it needs only the copied text and language.
  return tidy ? tidyTerminalPunctuation(text, language) : text;
}

Manager::FinishedText Manager::finishWithTokenTimings(std::stop_token stop) {
  FinishedText finished;
  // The timings are copied from those finish() stored, under a second lock taken after finish()
  // returns.
  finished.text = finish(std::move(stop));
  std::scoped_lock lock(mutex_);
  finished.timings = state_.lastFinishTokenTimings;
  return finished;
}

std::string Manager::tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language) {
  // Whitespace-only text is returned unchanged. Otherwise the trimmed text gets its first grapheme
  // uppercased and, unless its last grapheme is a terminal mark, a full stop: "  hello world "
  // with language "en" gives "Hello world.", and "你好" with "zh" gives "你好。".
  const std::string trimmed = platform::text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return text;
  const std::vector<std::string> characters = platform::text::graphemes(trimmed);
  std::string result = platform::text::uppercased(characters.front());
  // The rest is cut by the byte length of the first grapheme, so a multi-byte first character is
  // not split.
  result += std::string_view(trimmed).substr(characters.front().size());
  static const std::array<std::string_view, 7> kTerminalMarks{".", "!", "?", "。", "！", "？", "…"};
  if (std::find(kTerminalMarks.begin(), kTerminalMarks.end(), characters.back()) != kTerminalMarks.end()) {
    return result;
  }
  // A language code starting with zh or ja takes the ideographic full stop; any other language, or
  // none, takes the plain one.
  const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
  return result + (cjk ? "。" : ".");
}

}  // namespace tesselaudio
