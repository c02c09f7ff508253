// The token records every decode path of StreamingNemotronMultilingualAsrManager makes for an
// emitted id.

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"

namespace tesselaudio {

using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

// One encoder frame: 1280 samples at 16 kHz.
constexpr double kSecondsPerEncoderFrame = 0.08;

}  // namespace

void Manager::appendTokenTiming(State& state, std::int64_t tokenId, std::int64_t frameInChunk,
                                const NemotronMultilingualTokenizer& tokenizer) {
  // The bias sees every emitted id, language tags included, before tags are filtered out of the
  // timings.
  if (state.vocabularyBias) state.vocabularyBias->observe(tokenId);
  // Tags carry no time: the timings stay one per non-tag id, in order.
  if (state.config.langTagTokenIds.contains(tokenId)) return;
  // The start time is the frame's absolute index times 0.08 s: absoluteFrameBase 100 and
  // frameInChunk 3 give 8.24 s to 8.32 s. Each token spans exactly one frame and has confidence
  // fixed at 1.0. An id with no raw piece gets empty text.
  const double start = static_cast<double>(state.absoluteFrameBase + frameInChunk) * kSecondsPerEncoderFrame;
  state.accumulatedTokenTimings.push_back(
      TokenTiming{tokenizer.rawToken(tokenId).value_or(""), tokenId, start, start + kSecondsPerEncoderFrame, 1.0f});
}

void Manager::recordEmission(State& state, std::int64_t tokenId, std::int64_t frameInChunk,
                             const NemotronMultilingualTokenizer& tokenizer) {
  // Every id, tag or not, goes into the id list, so that list can be longer than the timings.
  state.accumulatedTokenIds.push_back(tokenId);
  appendTokenTiming(state, tokenId, frameInChunk, tokenizer);
  // Only the first tag that decodes to a piece sets the language; later tags leave it unchanged.
  if (state.firstDetectedLanguage || !state.config.langTagTokenIds.contains(tokenId)) return;
  if (const auto tag = tokenizerPiece(tokenId, tokenizer)) {
    state.firstDetectedLanguage = NemotronMultilingualTokenizer::stripAngleBrackets(*tag);
  }
}

std::optional<std::string> Manager::tokenizerPiece(std::int64_t forId, const NemotronMultilingualTokenizer& tokenizer) {
  const NemotronMultilingualDecoded decoded = tokenizer.decode({forId});
  // Angle brackets are put back around a detected language so that stripAngleBrackets in
  // recordEmission returns the bare code.
  if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
  if (decoded.text.empty()) return std::nullopt;
  return decoded.text;
}

}  // namespace tesselaudio
