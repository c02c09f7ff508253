/*
 * Turns a transcript into minutes with the language model in two stages. boundaries() splits the
 * numbered lines into chunks of about kChunkLimit grapheme clusters and asks, chunk by chunk,
 * where topics start. It passes the last heading found so far so a topic can run across chunks,
 * and merges consecutive similar headings. summarize() condenses one topic's lines, thinned to
 * kSampleLimit clusters, into at most kListLimit points and decisions. In both, a request the
 * model declines is logged, reported through onDeclined and skipped, while any other error
 * propagates.
 */
#include "app/Processing/MinutesMaker.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/Model/AppLog.h"
#include "app/Processing/LanguageModelRequest.h"
#include "app/Processing/TaskExtractor.h"
#include "platform/lm/GeneratedContent.h"
#include "platform/lm/GenerationError.h"
#include "platform/lm/GenerationSchema.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Scalars.h"
#include "platform/text/Whitespace.h"

namespace veltovoice::MinutesMaker {

const char* const kBoundaryInstructions =
    "あなたは会議の議事録係です。会話の文字起こしを読み、話題が変わるところを見つけて見出しを付けます。\n"
    "雑談や相づちだけで話題を変えない。1つの話題はふつう数分以上続く。";

const char* const kSummaryInstructions =
    "あなたは会議の議事録係です。話題の要点を、会議に出ていない人にも分かるように短くまとめます。\n"
    "文字起こしには聞き間違いがあるので、意味の通る形に整えます。推測で内容を足しません。";

namespace {

using platform::DynamicGenerationSchema;
using platform::GeneratedContent;
using Property = DynamicGenerationSchema::Property;

// Grapheme-cluster budgets: one chunk of rows per boundary request, and the sampled rows of one
// summary request.
constexpr std::size_t kChunkLimit = 1300;
constexpr std::size_t kSampleLimit = 1800;
// Headings are cut to this many grapheme clusters, and each summary list to kListLimit items.
constexpr std::size_t kTitleLimit = 30;
constexpr std::size_t kListLimit = 5;

// Both kinds of request use the same low temperature.
platform::GenerationOptions options() {
  platform::GenerationOptions options;
  options.temperature = 0.2;
  return options;
}

// Built once on first use. Function-local static initialization is thread-safe in C++, so
// concurrent runs share one schema.
const platform::GenerationSchema& boundarySchema() {
  static const platform::GenerationSchema schema = [] {
    DynamicGenerationSchema start(
        "TopicStart", std::nullopt,
        {Property{"n", "その話題が始まる行の番号", DynamicGenerationSchema::integer(), false},
         Property{"title", "話題の見出し。名詞で短く（20文字以内）。例：LPの改善、保守契約の進め方",
                  DynamicGenerationSchema::string(), false}});
    DynamicGenerationSchema root(
        "Topics", std::nullopt,
        {Property{"topics", "話題が変わる行。範囲の最初の行も必ず含める。細かく区切りすぎない",
                  DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::referenceTo("TopicStart")),
                  false}});
    return platform::GenerationSchema(root, {start});
  }();
  return schema;
}

const platform::GenerationSchema& summarySchema() {
  static const platform::GenerationSchema schema = [] {
    DynamicGenerationSchema root(
        "TopicSummary", std::nullopt,
        {Property{"points", "話し合った内容の要点。1つ40文字以内で2〜4個",
                  DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::string()), false},
         Property{"decisions", "決まったこと。なければ空の配列",
                  DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::string()), false}});
    return platform::GenerationSchema(root, {});
  }();
  return schema;
}

// Only invalid text goes through repairedUtf8(); valid text is returned unchanged.
std::string safeText(const std::string& text) {
  return platform::text::isValidUtf8(text) ? text : platform::text::repairedUtf8(text);
}

// Keeps each transcript line on a single prompt row, since prompt rows are separated by newlines.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Packs lines greedily in order. A new chunk starts when the next line would push the running
// count past limit, and a line longer than limit forms a chunk of its own. Example with limit 1300
// and lines of 800, 600 and 200 clusters: [800], then [600, 200]. Empty input gives no chunks.
std::vector<std::vector<Line>> chunked(const std::vector<Line>& lines, std::size_t limit) {
  std::vector<std::vector<Line>> chunks;
  std::vector<Line> current;
  std::size_t running = 0;
  for (const auto& line : lines) {
    const std::size_t count = platform::text::graphemeCount(line.text);
    if (running + count > limit && !current.empty()) {
      chunks.push_back(std::move(current));
      current.clear();
      running = 0;
    }
    current.push_back(line);
    running += count;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// The previous topic's heading leads the prompt, so the model can give the chunk's first row the
// same heading when the topic continues. Rows follow as "index|speaker|text".
std::string boundaryPrompt(const std::vector<Boundary>& found, const std::vector<Line>& chunk) {
  std::string prompt;
  if (!found.empty()) {
    prompt = "直前の話題：" + found.back().title + "（同じ話題が続いていれば、最初の行にも同じ見出しを付ける）\n\n";
  }
  prompt += "文字起こし（番号|話者|本文）：\n";
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (i > 0) prompt += "\n";
    prompt += fmt::format("{}|{}|{}", chunk[i].index, chunk[i].speaker, oneLine(chunk[i].text));
  }
  return prompt;
}

// The boundaries that the answer marks within `chunk`, sorted by row; unreadable elements dropped.
std::vector<Boundary> markedBoundaries(const GeneratedContent& content, const std::vector<Line>& chunk) {
  std::vector<Boundary> marked;
  for (const auto& element : content.value<std::vector<GeneratedContent>>("topics")) {
    std::int64_t n = 0;
    std::string title;
    try {
      n = element.value<std::int64_t>("n");
    } catch (const platform::GenerationError&) {
      continue;
    }
    // Rows the model names outside this chunk are ignored, so every kept boundary is a line of the
    // chunk.
    if (std::none_of(chunk.begin(), chunk.end(), [&](const Line& line) { return line.index == n; })) {
      continue;
    }
    try {
      title = platform::text::trimWhitespaceAndNewlines(element.value<std::string>("title"));
    } catch (const platform::GenerationError&) {
      continue;
    }
    if (title.empty()) continue;
    // Titles are trimmed, dropped when empty and cut to kTitleLimit clusters.
    marked.push_back(Boundary{static_cast<int>(n), platform::text::graphemePrefix(title, kTitleLimit)});
  }
  // The sort is stable, so two boundaries on the same row keep the model's order.
  std::stable_sort(marked.begin(), marked.end(),
                   [](const Boundary& a, const Boundary& b) { return a.index < b.index; });
  return marked;
}

// Makes the chunk's first row start a topic. When nothing is marked there, that row takes the
// previous heading, else the first marked heading, else a placeholder. A boundary is then kept
// only when TaskExtractor::similar() rejects it against the last kept heading. Example: found ends
// with A, the chunk starts at row 40 and marked holds only row 45 titled B. Row 40 titled A is
// inserted and kept only if similar() rejects A against A; row 45 is then checked the same way.
void appendChunkBoundaries(std::vector<Boundary>& found, std::vector<Boundary> marked, int firstIndex) {
  if (marked.empty() || marked.front().index != firstIndex) {
    std::string title = !found.empty() ? found.back().title : !marked.empty() ? marked.front().title : "話題";
    marked.insert(marked.begin(), Boundary{firstIndex, std::move(title)});
  }
  for (auto& boundary : marked) {
    if (!found.empty() && TaskExtractor::similar(found.back().title, boundary.title)) continue;
    found.push_back(std::move(boundary));
  }
}

// The texts thinned to `limit` characters: what fits of each third, joined by "…" rows.
std::vector<std::string> sampled(const std::vector<std::string>& texts, std::size_t limit) {
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (const auto& text : texts) {
    counts.push_back(platform::text::graphemeCount(text));
    total += counts.back();
  }
  if (total <= limit) return texts;
  // Rows are split into thirds by count, the last third taking the remainder, and each third may
  // use limit / 3 clusters. A row that does not fit is skipped, while later shorter rows may still
  // be taken. Example: 10 rows give ranges 0–3, 3–6 and 6–10, with 600 clusters each at limit
  // 1800. With fewer than 3 rows the first two ranges are empty, so one row longer than the budget
  // yields only the two "…" rows.
  const std::size_t n = texts.size();
  const std::size_t t = n / 3;
  const std::size_t budget = limit / 3;
  std::vector<std::string> result;
  auto take = [&](std::size_t from, std::size_t to) {
    std::size_t taken = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (taken + counts[i] <= budget) {
        result.push_back(texts[i]);
        taken += counts[i];
      }
    }
  };
  take(0, t);
  result.push_back("…");
  take(t, 2 * t);
  result.push_back("…");
  take(2 * t, n);
  return result;
}

// A missing or unreadable property gives an empty list. Each item is trimmed and stripped at both
// ends of bullet marks and spaces, and dropped when nothing remains. The list stops at kListLimit
// items. Example: "  - Budget review -" becomes "Budget review".
std::vector<std::string> cleanedList(const GeneratedContent& content, const char* property) {
  std::vector<std::string> values;
  try {
    values = content.value<std::vector<std::string>>(property);
  } catch (const platform::GenerationError&) {
    return {};
  }
  std::vector<std::string> cleaned;
  for (const auto& value : values) {
    auto characters = platform::text::graphemes(platform::text::trimWhitespaceAndNewlines(value));
    auto decoration = [](const std::string& c) {
      return c == "・" || c == "-" || c == "•" || c == "\u3000" || c == " ";
    };
    auto first = std::find_if_not(characters.begin(), characters.end(), decoration);
    // The backward search stops at first, so an item made only of marks gives last == first and is
    // dropped.
    auto last = std::find_if_not(characters.rbegin(), std::make_reverse_iterator(first), decoration).base();
    if (first >= last) continue;
    std::string text;
    for (auto it = first; it != last; ++it) text += *it;
    cleaned.push_back(std::move(text));
    if (cleaned.size() == kListLimit) break;
  }
  return cleaned;
}

}  // namespace

QCoro::Task<std::vector<Boundary>> boundaries(std::shared_ptr<platform::SystemLanguageModel> model,
                                              std::vector<Line> lines,
                                              std::function<void(double)> onProgress,
                                              OnDeclined onDeclined, std::stop_token stop) {
  // Invalid UTF-8 is repaired before any line reaches a prompt.
  for (auto& line : lines) {
    line.speaker = safeText(line.speaker);
    line.text = safeText(line.text);
  }
  // Empty input gives no chunks, no requests and an empty result.
  const auto chunks = chunked(lines, kChunkLimit);
  std::vector<Boundary> found;
  bool answered = false;
  std::exception_ptr firstDeclined;
  // Chunks are asked one after another, because each prompt needs the last heading found so far.
  for (std::size_t done = 0; done < chunks.size(); ++done) {
    const auto& chunk = chunks[done];
    // Checked before each chunk, so a stop requested between requests ends the run with
    // CancellationError.
    platform::CancellationError::throwIfRequested(stop);
    try {
      GeneratedContent content = co_await LanguageModelRequest::respond(
          model, kBoundaryInstructions, boundaryPrompt(found, chunk), boundarySchema(), options(), stop);
      appendChunkBoundaries(found, markedBoundaries(content, chunk), chunk.front().index);
      answered = true;
    } catch (const std::exception& error) {
      // A chunk the model declined is skipped; any other failure fails the run, whose topics
      // would otherwise replace the stored minutes with less than they hold.
      if (!TaskExtractor::declined(error)) throw;
      AppLog::error(fmt::format("話題の区切りを飛ばした: 行 {}〜{} {}", chunk.front().index,
                                chunk.back().index, TaskExtractor::loggedReason(error)));
      if (!firstDeclined) firstDeclined = std::current_exception();
      if (onDeclined) onDeclined(Declined{chunk.front().index, chunk.back().index, "", TaskExtractor::reason(error)});
      // When the first chunks are declined, a placeholder heading at their first row gives the
      // minutes a starting topic. Later chunks inherit that heading for their first row.
      if (found.empty()) found.push_back(Boundary{chunk.front().index, "話題"});
    }
    // Progress is the share of chunks handled, declined ones included; for example 0.25 after the
    // first of four.
    onProgress(static_cast<double>(done + 1) / static_cast<double>(chunks.size()));
  }
  // Headings made of nothing but placeholders would replace the user's minutes with an empty topic.
  if (!answered && firstDeclined) std::rethrow_exception(firstDeclined);
  co_return found;
}

QCoro::Task<std::optional<Summary>> summarize(std::shared_ptr<platform::SystemLanguageModel> model,
                                              std::string title, std::vector<Line> lines,
                                              OnDeclined onDeclined, std::stop_token stop) {
  title = safeText(title);
  std::vector<std::string> rows;
  // Each row is "speaker：text" flattened to one line, so sampling keeps or drops whole rows.
  for (const auto& line : lines) rows.push_back(safeText(line.speaker) + "：" + oneLine(safeText(line.text)));
  std::string joined;
  for (const auto& row : sampled(rows, kSampleLimit)) {
    if (!joined.empty()) joined += "\n";
    joined += row;
  }
  const std::string prompt = "話題：" + title + "\n\n文字起こし：\n" + joined;
  try {
    GeneratedContent content = co_await LanguageModelRequest::respond(
        model, kSummaryInstructions, prompt, summarySchema(), options(), stop);
    // Each list is cleaned separately, so an unreadable decisions property still leaves the
    // points.
    co_return Summary{cleanedList(content, "points"), cleanedList(content, "decisions")};
  } catch (const std::exception& error) {
    if (!TaskExtractor::declined(error)) throw;
    AppLog::error("議事録の要点を飛ばした: 話題「" + title + "」 " + TaskExtractor::loggedReason(error));
    if (onDeclined) {
      // The reported range is the topic's first and last row, or 0 and 0 when there are no lines.
      onDeclined(Declined{lines.empty() ? 0 : lines.front().index, lines.empty() ? 0 : lines.back().index, title,
                          TaskExtractor::reason(error)});
    }
  }
  // Reached only after a declined request; the topic then has no summary.
  co_return std::nullopt;
}

}  // namespace veltovoice::MinutesMaker
