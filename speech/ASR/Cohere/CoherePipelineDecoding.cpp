/*
 * Runs the speech encoder once over a block of log-mel features, then drives the cache-external
 * decoder one token per call and turns the chosen ids into text. runEncoder packs the mel rows
 * into a fixed-size input and returns the hidden states with a count of valid frames.
 * decodeCacheExternal feeds the language prompt token by token, then its own greedy choices,
 * passing each call's per-layer key and value caches back in as the next call's inputs. Before
 * each choice the logits are copied to float32 and adjusted by the repetition penalty and the
 * no-repeat n-gram ban. convertTokensToText maps ids to pieces and reassembles byte-fallback
 * pieces as UTF-8.
 */
#include "speech/ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Whitespace.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// Value the masks put at positions to hide; visible positions stay zero.
constexpr float kMasked = -10000.0f;
// Score given to a banned token, far enough below normal logits that argmax passes over it.
constexpr float kBanned = -1e9f;

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

// Writes only element 0, so callers pass single-element shapes such as {1} or {1, 1}.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

// Writes −10000 into elements [from, count) of a new, zeroed array.
void maskFrom(MLMultiArray& array, std::int64_t from) {
  // Half and single floats are filled in one pass through the raw buffer; the other types go
  // element by element through set().
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16:
      std::fill(static_cast<std::uint16_t*>(array.dataPointer()) + from,
                static_cast<std::uint16_t*>(array.dataPointer()) + array.count(), platform::float16FromFloat(kMasked));
      return;
    case MLMultiArrayDataType::float32:
      std::fill(static_cast<float*>(array.dataPointer()) + from,
                static_cast<float*>(array.dataPointer()) + array.count(), kMasked);
      return;
    case MLMultiArrayDataType::float64:
    case MLMultiArrayDataType::int32:
      break;
  }
  for (std::int64_t i = from; i < array.count(); ++i) array.set(i, kMasked);
}

// The highest-ranking score's token, one of the `ids` the vocabulary spans.
int argmax(const std::vector<float>& scores, std::int64_t ids) {
  // Both checks report failure through the decodingFailed factory, labelled "logits".
  constexpr OutputFailure kFail = outputFailure<&CohereAsrError::decodingFailed>;
  const std::size_t best = checkedArgmax(scores.data(), scores.size(), "logits", kFail);
  return checkedTokenId(static_cast<std::int64_t>(best), ids, "logits", kFail);
}

// True when the tokens from `start` onward equal `context`; the caller keeps start +
// context.size() within the history.
bool isBanned(std::span<const int> history, std::size_t start, std::span<const int> context) {
  return std::equal(context.begin(), context.end(), history.begin() + static_cast<std::ptrdiff_t>(start));
}

// Ids outside the score vector are ignored rather than indexed.
void ban(std::vector<float>& scores, int id) {
  if (id >= 0 && size(id) < scores.size()) scores[size(id)] = kBanned;
}

// Appends the buffered bytes as UTF-8, each invalid sequence as U+FFFD, and empties the buffer.
void flushBytes(std::string& bytes, std::string& text) {
  std::size_t i = 0;
  const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char lead = byteAt(i);
    std::size_t length = 0;
    // These are the second-byte bounds; E0, ED, F0 and F4 narrow them to exclude overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // Leads 80–C1 and F5–FF match no branch and keep length 0, so each becomes one U+FFFD.
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // The longest valid prefix of a broken sequence becomes one U+FFFD.
    std::size_t valid = length == 0 ? 0 : 1;
    // The scan also stops at the end of the buffer, so a sequence cut short there is replaced as
    // well.
    while (valid < length && i + valid < bytes.size()) {
      const unsigned char next = byteAt(i + valid);
      const bool inRange = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!inRange) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes, i, length);
      i += length;
    } else {
      // Example: for E2 82 41, valid reaches 2, so E2 82 becomes one U+FFFD and the scan resumes
      // at 41, which is appended as 'A'.
      text += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(valid, 1);
    }
  }
  bytes.clear();
}

std::string replaceWordMarks(const std::string& text) {
  // U+2581 is three bytes in UTF-8; each occurrence becomes one space and every other byte is
  // copied unchanged.
  static constexpr std::string_view kWordMark = "\u2581";
  std::string result;
  result.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, kWordMark.size(), kWordMark) == 0) {
      result += ' ';
      at += kWordMark.size();
    } else {
      result += text[at++];
    }
  }
  return result;
}

}  // namespace

// Computes ceil(featureLength × encoderFrames / melFrames), at most encoderSeqLen and at least 1,
// with the product formed in 64 bits. Example: 251 × 100 / 1000 = 25.1, so 26 frames.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
  const double product = static_cast<double>(static_cast<std::int64_t>(featureLength) * encoderFrames);
  const double frames = std::ceil(product / static_cast<double>(melFrames));
  return std::max(1, static_cast<int>(std::min<double>(encoderSeqLen, frames)));
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                      MLMultiArrayDataType dtype) {
  // The shape is [1, 1, 1, encoderSeqLen]: the first encoderValid entries stay zero and the padded
  // tail is masked. The clamp keeps an out-of-range count from indexing past the array.
  auto mask = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, encoderSeqLen}, dtype);
  maskFrom(*mask, std::clamp(encoderValid, 0, encoderSeqLen));
  return mask;
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int step, int length, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
  // Without the static mask, the array has one entry per position seen so far (step + 1), all
  // zero, so every past position is visible.
  if (!useStatic) return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, step + 1}, dtype);
  // With the static mask, the array spans the full cache length and hides the slots not yet
  // reached. Example: step 2 and length 8 give 3 zeros, then 5 masked entries.
  auto mask = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, length}, dtype);
  maskFrom(*mask, std::clamp(step + 1, 0, length));
  return mask;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
  // Holds one float per element of the logits array, whatever its shape.
  std::vector<float> scores(size(logits.count()));
  // Contiguous half and single floats are converted or copied in bulk; other layouts and types are
  // read one element at a time.
  if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float16) {
    platform::convertFloat16ToFloat(static_cast<const std::uint16_t*>(logits.dataPointer()), scores.data(),
                                    scores.size());
  } else if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float32) {
    std::memcpy(scores.data(), logits.dataPointer(), scores.size() * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < logits.count(); ++i) scores[size(i)] = logits[i].floatValue();
  }
  return scores;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, std::span<const int> history, float penalty) {
  // A penalty of 1 changes nothing, so the pass is skipped.
  if (penalty == 1.0f || history.empty()) return;
  // Each distinct id is penalised once, however often it occurs.
  for (const int id : std::set<int>(history.begin(), history.end())) {
    if (id < 0 || size(id) >= scores.size()) continue;
    float& score = scores[size(id)];
    // For a penalty above 1, dividing a positive score and multiplying a negative one both lower
    // it. Example with 1.2: 3.0 becomes 2.5, −1.0 becomes −1.2, and a zero score stays zero.
    score = score >= 0 ? score / penalty : score * penalty;
  }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, std::span<const int> history, int n) {
  // An n below 1 disables the ban, and a history shorter than the n − 1 token context cannot
  // match.
  if (n < 1 || history.size() < size(n - 1)) return;
  if (n == 1) {
    // With n = 1 the context is empty, so every token already seen is banned.
    for (const int id : history) ban(scores, id);
    return;
  }
  const std::size_t contextLength = size(n - 1);
  const auto context = history.last(contextLength);
  // Starts 0 … history length − n: the context's own place at the end is no candidate.
  for (std::size_t start = 0; start + size(n) <= history.size(); ++start) {
    // Example with n = 3 and history [5, 7, 9, 5, 7]: the context is [5, 7], start 0 matches it,
    // so 9, the token that followed, is banned.
    if (isBanned(history, start, context)) ban(scores, history[start + contextLength]);
  }
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
  // Accepts exactly the six-character form <0xHH>, with hex digits of either case; "<0x41>" gives
  // 65.
  if (piece.size() != 6 || !piece.starts_with("<0x") || !piece.ends_with(">")) return std::nullopt;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int high = hex(piece[3]);
  const int low = hex(piece[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(std::span<const int> ids, const std::map<int, std::string>& vocabulary) {
  std::string text;
  std::string bytes;
  for (const int id : ids) {
    // Skips ids from unkToken through startToken, ids missing from the vocabulary, empty pieces
    // and pieces starting with "<|".
    if (id >= CohereAsrConfig::SpecialTokens::unkToken && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
    const auto found = vocabulary.find(id);
    if (found == vocabulary.end() || found->second.empty() || found->second.starts_with("<|")) continue;
    // Byte pieces are buffered, so a character split over several tokens is decoded as one
    // sequence at the next ordinary piece or at the end.
    if (const auto byte = parseByteFallback(found->second)) {
      bytes += static_cast<char>(*byte);
      continue;
    }
    flushBytes(bytes, text);
    text += found->second;
  }
  flushBytes(bytes, text);
  // Word marks become spaces before trimBlanks runs, so it sees the spaces they produce.
  return platform::text::trimBlanks(replaceWordMarks(text));
}

CoherePipeline::Encoded CoherePipeline::runEncoder(const Features& features, const platform::MLModel& encoder,
                                                   const std::stop_token& stop) {
  // The input is a fixed [1, numMelBins, kMelFrames] float32 array. Rows and frames beyond those
  // bounds are dropped, and a shorter row leaves its tail at zero, as new arrays start.
  auto input = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, CohereAsrConfig::numMelBins, kMelFrames},
                                              MLMultiArrayDataType::float32);
  auto* values = static_cast<float*>(input->dataPointer());
  for (std::size_t m = 0; m < size(CohereAsrConfig::numMelBins) && m < features.mel.size(); ++m) {
    // Row m starts at m × kMelFrames, the dense layout of the array just created.
    std::copy_n(features.mel[m].begin(), std::min(features.mel[m].size(), size(kMelFrames)), values + m * kMelFrames);
  }
  // feature_length carries the unpadded frame count, from which the valid encoder frames are also
  // derived below.
  const platform::MLDictionaryFeatureProvider inputs(
      Arrays{{"input_features", input}, {"feature_length", int32Array({1}, features.featureLength)}});
  platform::MLPredictionOptions options;
  options.stopToken = stop;
  const auto outputs = encoder.prediction(inputs, options);
  auto hidden = optionalOutputArray(*outputs, "hidden_states");
  // Axis 1 of the hidden states is read as the encoder sequence length, so at least two axes are
  // required.
  if (!hidden || hidden->shape().size() < 2) {
    throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  }
  const int sequence = static_cast<int>(hidden->shape()[1]);
  return {std::move(hidden), encoderValidFrames(features.featureLength, sequence)};
}

CoherePipeline::DecodeOutput CoherePipeline::decodeCacheExternal(const Encoded& encoded,
                                                                 CohereAsrConfig::Language language, int cap,
                                                                 float repetitionPenalty, int noRepeatNgram,
                                                                 const LoadedModels& models,
                                                                 const std::stop_token& stop) {
  // The cache slot count and element type come from the loaded decoder and size every cache and
  // mask built here.
  const int length = models.cacheLength;
  const auto type = models.cacheDataType;
  // New arrays are zeroed.
  Arrays caches;
  // Builds zeroed key and value caches for each layer, named k_cache_<layer> and v_cache_<layer>
  // and shaped [1, heads, cache length, head dim].
  for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
    for (const char* kind : {"k_cache_", "v_cache_"}) {
      caches[fmt::format("{}{}", kind, layer)] = std::make_shared<MLMultiArray>(
          std::vector<std::int64_t>{1, CohereAsrConfig::numDecoderHeads, length, CohereAsrConfig::headDim}, type);
    }
  }
  const int sequence = static_cast<int>(encoded.hiddenStates->shape()[1]);
  // The encoder mask does not change between steps, so it is built once.
  const auto crossMask = buildCrossAttentionMask(sequence, encoded.encoderValidFrames, type);
  const std::vector<int> prompt = language.promptSequence();
  const int promptLength = static_cast<int>(prompt.size());
  // Each step fills one cache slot. Producing cap tokens takes the prompt's steps plus cap − 1
  // more, because the last prompt step already yields the first token. Example: a 4-token prompt
  // and cap 10 give 13 steps, and steps 3–12 produce the 10 tokens, unless the cache is shorter.
  const int maxSteps = std::min(length, promptLength + cap - 1);
  // A budget of no steps returns an empty result without calling the decoder.
  if (maxSteps < 1) return {{}, true};

  const bool staticMask = usesStaticSelfMask(models.decoderVariant);
  DecodeOutput output;
  // Holds the tokens fed at earlier steps; the penalties see it before the current feed is
  // appended.
  std::vector<int> history;
  int feed = prompt.front();
  for (int step = 0;; ++step) {
    // Cancellation is checked before every call and is also passed to the prediction.
    platform::CancellationError::throwIfRequested(stop);
    // Copies the map of shared caches, not their contents, then adds this step's inputs.
    Arrays inputs = caches;
    inputs["input_id"] = int32Array({1, 1}, feed);
    // The position equals the step index, with prompt steps included.
    inputs["position_id"] = int32Array({1, 1}, step);
    inputs["attention_mask"] = buildSelfAttentionMask(step, length, staticMask, type);
    inputs["encoder_hidden_states"] = encoded.hiddenStates;
    inputs["cross_attention_mask"] = crossMask;
    platform::MLPredictionOptions options;
    options.stopToken = stop;
    const auto outputs = models.decoder->prediction(platform::MLDictionaryFeatureProvider(inputs), options);

    const auto logits = optionalOutputArray(*outputs, "logits");
    if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    // One row of scores, read by linear index.
    checkOutputRow(*logits, "logits", kFloatOutputTypes, outputFailure<&CohereAsrError::decodingFailed>);
    std::vector<float> scores = copyLogitsFloat32(*logits);
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    // Makes a greedy choice among the ids below the count that vocabularyIdCount returns.
    const int chosen = argmax(scores, vocabularyIdCount(models.vocabulary, CohereAsrConfig::vocabSize));
    history.push_back(feed);
    // Choices made while the prompt is still being fed are discarded. From the last prompt token
    // on, each choice is output until eosToken, which ends decoding and is not kept.
    if (step >= promptLength - 1) {
      if (chosen == CohereAsrConfig::SpecialTokens::eosToken) return output;
      output.tokens.push_back(chosen);
    }
    // Each call returns updated caches named <kind><layer>_out, which replace the inputs for the
    // next step; a missing one is a decoding failure.
    for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
      for (const char* kind : {"k_cache_", "v_cache_"}) {
        auto updated = optionalOutputArray(*outputs, fmt::format("{}{}_out", kind, layer));
        if (!updated) throw CohereAsrError::decodingFailed(fmt::format("Missing updated cache for layer {}", layer));
        caches[fmt::format("{}{}", kind, layer)] = std::move(updated);
      }
    }
    // The prompt forces the next input until it runs out; after that, the model's own choice is
    // fed back.
    feed = step < promptLength - 1 ? prompt[size(step + 1)] : chosen;
    // Reaching maxSteps ends decoding with the budget flag set; the last chosen token is already
    // kept.
    if (step + 1 == maxSteps) {
      output.hitBudget = true;
      return output;
    }
  }
}

}  // namespace tesselaudio
