/*
 * Picks, line by line, which of two transcriptions of the same utterance a language model judges
 * better. judge() cuts the pairs into chunks of kChunkSize, renders each chunk with prompt(), asks
 * for an answer shaped by schema() at temperature 0, and reads it back with choicesOf(). Each
 * chunk's choices go to onChunk as soon as they are read, and progress is reported after every
 * chunk. A chunk whose request or answer fails is logged and counted but does not end the run;
 * only cancellation ends it.
 */
#include "app/Processing/TranscriptJudge.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/Model/AppLog.h"
#include "app/Processing/LanguageModelRequest.h"
#include "app/Processing/TaskExtractor.h"
#include "platform/lm/GeneratedContent.h"
#include "platform/lm/GenerationError.h"
#include "platform/lm/GenerationOptions.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Scalars.h"

namespace veltovoice::TranscriptJudge {

// The model is asked to prefer the reading that is natural Japanese, fits the conversation and has
// fewer misheard words, and to pick A when unsure.
const char* const kInstructions =
    "あなたは会議の文字起こしの校正係です。同じ発言を2つの方法で文字起こしした A と B があります。\n"
    "日本語として自然で、会話の流れに合い、聞き間違い（不自然な漢字・意味の通らない語）が少ない方を選びます。\n"
    "迷ったら A を選びます。";

namespace {

using platform::DynamicGenerationSchema;
using platform::GeneratedContent;
using Property = DynamicGenerationSchema::Property;

// Invalid UTF-8 in a speaker, a line or the context is repaired before it enters the prompt; valid
// text passes unchanged.
std::string judgeSafeText(const std::string& text) {
  return platform::text::isValidUtf8(text) ? text : platform::text::repairedUtf8(text);
}

platform::GenerationOptions judgeOptions() {
  platform::GenerationOptions judgeOptions;
  // Temperature 0 keeps the model on its most likely answer, so the same pairs tend to get the
  // same choices.
  judgeOptions.temperature = 0.0;
  return judgeOptions;
}

// Consecutive slices of at most kChunkSize pairs in their given order; with a chunk size of 20, 45
// pairs give 20, 20 and 5. No chunk is empty, and no pairs give no chunks.
std::vector<std::vector<Pair>> chunkedPairs(const std::vector<Pair>& pairs) {
  std::vector<std::vector<Pair>> chunks;
  for (std::size_t at = 0; at < pairs.size(); at += kChunkSize) {
    const std::size_t end = std::min(pairs.size(), at + kChunkSize);
    chunks.emplace_back(pairs.begin() + static_cast<std::ptrdiff_t>(at),
                        pairs.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

// The choices an answer gives for lines of `chunk`; elements without a readable "n" or "choice",
// or naming another line, are passed over. Throws GenerationError when "choices" is unreadable.
Choices choicesOf(const GeneratedContent& content, const std::vector<Pair>& chunk) {
  // Only line numbers sent in this chunk are accepted, so a number the model invents is dropped.
  std::set<std::int64_t> lines;
  for (const Pair& pair : chunk) lines.insert(pair.index);
  Choices choices;
  for (const GeneratedContent& element : content.value<std::vector<GeneratedContent>>("choices")) {
    std::int64_t n = 0;
    std::string choice;
    try {
      n = element.value<std::int64_t>("n");
      if (!lines.count(n)) continue;
      choice = element.value<std::string>("choice");
    } catch (const platform::GenerationError&) {
      continue;
    }
    // True means B; any other value counts as A. A line named twice keeps its last answer, and a
    // line never named is absent.
    choices[n] = choice == "B";
  }
  return choices;
}

}  // namespace

const platform::GenerationSchema& schema() {
  // Built on the first call and shared by every later one.
  static const platform::GenerationSchema schema = [] {
    DynamicGenerationSchema choice(
        "Choice", std::nullopt,
        {Property{"n", "行の番号", DynamicGenerationSchema::integer(), false},
         Property{"choice", "より正しい方", DynamicGenerationSchema::anyOf("AB", std::nullopt, {"A", "B"}),
                  false}});
    DynamicGenerationSchema root(
        "Choices", std::nullopt,
        {Property{"choices", "すべての行の選択",
                  DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::referenceTo("Choice")), false}});
    return platform::GenerationSchema(root, {choice});
  }();
  return schema;
}

// The context, when non-empty, comes first under its own heading; then each pair as
// "index｜speaker" followed by its A and B lines, pairs separated by a blank line. The index is the
// pair's own line number, which the answer's n must echo.
std::string prompt(const std::vector<Pair>& chunk, const std::string& context) {
  std::string text;
  if (!context.empty()) text = "会話の参考情報：\n" + judgeSafeText(context) + "\n\n";
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (i > 0) text += "\n\n";
    const Pair& pair = chunk[i];
    text += fmt::format("{}｜{}\nA：{}\nB：{}", pair.index, judgeSafeText(pair.speaker), judgeSafeText(pair.a),
                        judgeSafeText(pair.b));
  }
  return text;
}

QCoro::Task<int> judge(std::shared_ptr<platform::SystemLanguageModel> model, std::vector<Pair> pairs,
                       std::string context, std::function<void(const Choices&)> onChunk,
                       std::function<void(double)> onProgress, std::stop_token stop) {
  const auto chunks = chunkedPairs(pairs);
  int skipped = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const std::vector<Pair>& chunk = chunks[k];
    // Checked before each request, so a stop also takes effect between chunks.
    platform::CancellationError::throwIfRequested(stop);
    std::optional<Choices> choices;
    try {
      // Named before it is awaited: g++ 12 destroys temporaries of an awaited expression twice.
      QCoro::Task<GeneratedContent> asking =
          LanguageModelRequest::respond(model, kInstructions, prompt(chunk, context), schema(), judgeOptions(), stop);
      const GeneratedContent content = co_await std::move(asking);
      choices = choicesOf(content, chunk);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception& error) {
      AppLog::error(fmt::format("文字起こしの統合で判定を飛ばした: 行 {}〜{} {}", chunk.front().index,
                                chunk.back().index, TaskExtractor::loggedReason(error)));
      ++skipped;
    }
    // A skipped chunk sends nothing to onChunk but still advances progress: with three chunks
    // progress reads 1/3, 2/3 and 1 whatever their outcome.
    if (choices) onChunk(*choices);
    onProgress(static_cast<double>(k + 1) / static_cast<double>(chunks.size()));
  }
  // The number of chunks whose choices were lost; 0 when there were no pairs.
  co_return skipped;
}

}  // namespace veltovoice::TranscriptJudge
