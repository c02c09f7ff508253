/*
 * Finds tasks in a transcript with the language model and groups them under parents. extract()
 * repairs the text's UTF-8, cuts the lines into chunks of at most 1,300 graphemes, and sends each
 * chunk with the tail of the known-task outline. Answers similar to a known title are dropped; the
 * rest join the outline and the title list, so later chunks see earlier finds, and each chunk's
 * result goes to onChunk. Declined chunks become skips, and any other failure ends the run.
 * regroup() asks once for parents over numbered titles; the rest classifies errors, words user
 * texts and reads bracketed times.
 */
#include "app/Processing/TaskExtractor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "app/Model/AppLog.h"
#include "app/Processing/LanguageModelRequest.h"
#include "platform/lm/GeneratedContent.h"
#include "platform/lm/GenerationError.h"
#include "platform/lm/GenerationSchema.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Scalars.h"
#include "platform/text/Whitespace.h"

namespace veltovoice::TaskExtractor {

// Sent as the instructions of every extraction request; the prompt itself comes from
// extractionPrompt().
const char* const kExtractionInstructions =
    "あなたは会議の議事録係です。会話の文字起こしから、誰かがやると決まったこと・頼まれたこと・約束したことだけを抜き出します。\n"
    "雑談、感想、すでに終わったことの報告、一般論は含めません。\n"
    "発言者が「私が〜します」「〜しておきます」と言った場合、担当者はその発言者です。\n"
    "「すでに見つかっているタスク」と同じ内容は出しません。\n"
    "文字起こしには聞き間違いがあるので、意味が通る形に整えて書きます。\n"
    "同じ話題・同じ目的のタスクは、parent に同じ親タスク名を入れてまとめます。既存のタスク一覧にふさわしい親があれば、その名前を使います。\n"
    "担当者や期限がわからないときは「不明」と書かず、空文字にします。";

const char* const kGroupingInstructions =
    "あなたは会議のタスクを整理する係です。同じ話題・同じ目的のタスクを親タスクの下にまとめます。1つのタスクは1つの親にだけ入れます。";

namespace {

using platform::DynamicGenerationSchema;
using platform::GeneratedContent;
using platform::GenerationError;
using Property = DynamicGenerationSchema::Property;

// Chunk size is counted in graphemes, not bytes, and at most the last 40 outline lines go into a
// prompt, so its size stays bounded as the outline grows.
constexpr std::size_t kTaskChunkLimit = 1300;
constexpr std::size_t kOutlineTail = 40;
// Longer than any recording: about 31 years.
constexpr double kLatestSourceSeconds = 1e9;

// Placeholder words the model may write for an unknown assignee or due date; cleanedPerson() turns
// an exact match, after trimming, into an empty string.
const char* const kEmptyValueWords[] = {"不明", "なし", "未定", "未指定", "特になし", "-", "ー", "N/A", "none"};

Property stringProperty(const char* name, const char* description) {
  return Property{name, description, DynamicGenerationSchema::string(), false};
}

// A task's reader makes do with an empty string for every field but its title (foundOf()).
Property defaultedProperty(const char* name, const char* description) {
  return Property{name, description, DynamicGenerationSchema::string(), false, true};
}

// Built once, on first use, in a function-local static and shared by every extraction request.
// Each item refers to TaskItem by name, which the list passed next to the root defines.
const platform::GenerationSchema& taskListSchema() {
  static const platform::GenerationSchema schema = [] {
    DynamicGenerationSchema item(
        "TaskItem", std::nullopt,
        {stringProperty("title", "やること。「〜する」の形で短く。例：見積書を3件送る"),
         defaultedProperty("assignee",
                          "担当者の名前。発言者が自分でやると言ったならその発言者。わからなければ空文字"),
         defaultedProperty("due", "期限。会話に出た言い方のまま。例：来週火曜、金曜まで。なければ空文字"),
         defaultedProperty("time",
                           "根拠になった発言の行頭の時刻。行頭の [ ] の中をそのまま（例：03:10、1:05:20）。わからなければ空文字"),
         defaultedProperty("parent",
                          "このタスクをまとめる親タスクの名前。既存のタスク一覧にある名前をそのまま使うか、"
                          "関連するタスクをまとめる短い名前（例：保守契約、LP改善）。単独なら空文字")});
    DynamicGenerationSchema root(
        "TaskList", std::nullopt,
        {Property{"items", "新しく見つかったタスク。なければ空の配列",
                  DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::referenceTo("TaskItem")),
                  false}});
    return platform::GenerationSchema(root, {item});
  }();
  return schema;
}

// Unlike the task list schema, this one is rebuilt on each call; members are integer indexes into
// the numbered list that regroup() sends.
platform::GenerationSchema groupingSchema() {
  DynamicGenerationSchema group(
      "TaskGroup", std::nullopt,
      {stringProperty("title", "親タスクの名前。まとめる話題や目的を短く。例：保守契約、LP改善"),
       Property{"members", "この親の下に入るタスクの番号",
                DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::integer()), false}});
  DynamicGenerationSchema root(
      "Grouping", std::nullopt,
      {Property{"groups", "2つ以上のタスクをまとめる親。まとめる必要がないタスクはどこにも入れない",
                DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::referenceTo("TaskGroup")),
                false}});
  return platform::GenerationSchema(root, {group});
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes right after the inserted text, so the replacement itself is never searched.
  // With an empty replacement it resumes at the same spot, so replacing "- " with nothing turns "-
  // - a" into "a".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A missing or non-string property reads as an empty string instead of failing the whole answer.
std::string stringOr(const GeneratedContent& content, const char* property) {
  try {
    return content.value<std::string>(property);
  } catch (const GenerationError&) {
    return {};
  }
}

// Used for both the assignee and the due date: " 不明 " becomes empty, and "発言者A" becomes "話者A".
std::string cleanedPerson(std::string value) {
  value = platform::text::trimWhitespaceAndNewlines(value);
  for (const char* word : kEmptyValueWords) {
    if (value == word) return {};
  }
  replaceAll(value, "発言者", "話者");
  return value;
}

// Only assignee and due are cleaned; title, time and parent come as written, and an empty title is
// filtered later by extract().
Found foundOf(const GeneratedContent& item) {
  return Found{stringOr(item, "title"), cleanedPerson(stringOr(item, "assignee")),
               cleanedPerson(stringOr(item, "due")), stringOr(item, "time"), stringOr(item, "parent")};
}

// Outline lines are "- title" or the indented "  - title"; trimming and removing "- " leaves the
// bare titles that similar() compares against.
std::vector<std::string> knownTitlesOf(const std::vector<std::string>& outline) {
  std::vector<std::string> titles;
  for (const auto& line : outline) {
    std::string title = platform::text::trimBlanks(line);
    replaceAll(title, "- ", "");
    titles.push_back(std::move(title));
  }
  return titles;
}

// Invalid UTF-8 is repaired before grapheme splitting and prompt building; valid strings pass
// unchanged.
std::vector<std::string> repaired(std::vector<std::string> texts) {
  for (auto& text : texts) {
    if (!platform::text::isValidUtf8(text)) text = platform::text::repairedUtf8(text);
  }
  return texts;
}

// Judged by the grapheme's first scalar; a grapheme that cannot be decoded counts as not
// whitespace.
bool isWhitespaceCharacter(std::string_view grapheme) {
  auto scalars = platform::text::unicodeScalars(grapheme);
  return scalars && !scalars->empty() && platform::text::isWhitespaceOrNewline((*scalars)[0]);
}

}  // namespace

// Drops the listed punctuation and every whitespace grapheme, so "見積書を、送る。" becomes "見積書を送る" and
// differences in punctuation or spacing do not keep two titles apart.
std::string normalized(std::string_view text) {
  static const std::set<std::string, std::less<>> kDropped = {"。", "、", "・", "「", "」"};
  std::string result;
  for (const auto& character : platform::text::graphemes(text)) {
    if (kDropped.count(character) || isWhitespaceCharacter(character)) continue;
    result += character;
  }
  return result;
}

// A string that is empty after normalization is never similar; equality or containment either way
// is. Otherwise the Jaccard index of the two grapheme-bigram sets must reach 0.6: "資料を送る" has 4
// bigrams and "資料を送付する" has 6, sharing 3, so 3 / (4 + 6 - 3) ≈ 0.43 and they are not similar. A
// one-grapheme string has no bigrams and matches only by containment.
bool similar(std::string_view a, std::string_view b) {
  const std::string x = normalized(a);
  const std::string y = normalized(b);
  if (x.empty() || y.empty()) return false;
  if (x == y || x.find(y) != std::string::npos || y.find(x) != std::string::npos) return true;
  auto bigrams = [](const std::string& text) {
    const auto characters = platform::text::graphemes(text);
    std::set<std::string> set;
    for (std::size_t i = 1; i < characters.size(); ++i) set.insert(characters[i - 1] + characters[i]);
    return set;
  };
  const auto left = bigrams(x);
  const auto right = bigrams(y);
  if (left.empty() || right.empty()) return false;
  std::size_t shared = 0;
  for (const auto& bigram : left) shared += right.count(bigram);
  const double jaccard =
      static_cast<double>(shared) / static_cast<double>(left.size() + right.size() - shared);
  return jaccard >= 0.6;
}

// Only a refusal, a guardrail violation and an overlong input count; every other GenerationError
// case and every other exception is a real failure.
bool declined(const std::exception& error) {
  const auto* generation = dynamic_cast<const GenerationError*>(&error);
  if (!generation) return false;
  switch (generation->errorCase()) {
    case GenerationError::Case::refusal:
    case GenerationError::Case::guardrailViolation:
    case GenerationError::Case::exceededContextWindowSize:
      return true;
    default:
      return false;
  }
}

// Returns a short text for the user; errors that are not a GenerationError use their localized
// description.
std::string reason(const std::exception& error) {
  const auto* generation = dynamic_cast<const GenerationError*>(&error);
  if (!generation) return platform::Error::localizedDescriptionOf(error);
  switch (generation->errorCase()) {
    case GenerationError::Case::exceededContextWindowSize: return "入力が長すぎる（exceededContextWindowSize）";
    case GenerationError::Case::guardrailViolation: return "安全フィルター（guardrailViolation）";
    case GenerationError::Case::unsupportedLanguageOrLocale:
      return "対応していない言語（unsupportedLanguageOrLocale）";
    case GenerationError::Case::rateLimited: return "混雑（rateLimited）";
    // The case's name: the server's own message may be English, and goes to the log.
    default: return "生成エラー（" + std::string(GenerationError::nameOf(generation->errorCase())) + "）";
  }
}

// Empty for generation errors, whose reason() already names the case; for other errors, the log's
// description of the error.
std::string reasonDetail(const std::exception& error) {
  if (dynamic_cast<const GenerationError*>(&error)) return {};
  return AppLog::describe(error);
}

// For an error that is not a generation error, this gives its reason followed by the detail in
// parentheses.
std::string loggedReason(const std::exception& error) {
  const std::string detail = reasonDetail(error);
  return detail.empty() ? reason(error) : reason(error) + " (" + detail + ")";
}

// How the reasons arise here: no server address configured reads as appleIntelligenceNotEnabled;
// an address that is no http(s) URL even with "http://" in front as other; a server that is set but
// does not answer (or is still loading its model, or fails) as modelNotReady; one that refuses the
// key as accessDenied; an address where no such server answers as addressNotFound; a server whose
// models list is empty as noModelLoaded.
// deviceNotEligible arises only without a language model service.
std::string availabilityText(platform::SystemLanguageModel::UnavailableReason reason) {
  using Reason = platform::SystemLanguageModel::UnavailableReason;
  switch (reason) {
    case Reason::appleIntelligenceNotEnabled:
      return "タスクの抜き出しには言語モデルが必要です。OpenAI 互換のサーバーを VELTOVOICE_LM_URL か設定ファイルの languageModel/url で指定してください。";
    case Reason::modelNotReady:
      return "言語モデルのサーバーが応答しません。サーバーが動いているか確かめて、もう一度試してください。";
    case Reason::other:
      return "言語モデルのアドレスを使えません。VELTOVOICE_LM_URL か設定ファイルの languageModel/url を確かめてください。";
    case Reason::accessDenied:
      return "言語モデルのサーバーが API キーを受け付けません。VELTOVOICE_LM_API_KEY か設定ファイルの languageModel/apiKey を確かめてください。";
    case Reason::addressNotFound:
      return "このアドレスに言語モデルのサーバーが見つかりません。VELTOVOICE_LM_URL か設定ファイルの languageModel/url を確かめてください。";
    case Reason::noModelLoaded:
      return "言語モデルのサーバーにモデルがありません。サーバーでモデルを読み込むか取得（pull）してから、もう一度試してください。";
    // deviceNotEligible, and any value the switch does not name, fall through to the general text
    // below.
    case Reason::deviceNotEligible: break;
  }
  return "この環境では言語モデルを使えないため、タスクを抜き出せません。";
}

// An empty model name shows as 「（指定なし）」 inside the text.
std::string unknownModelText(const std::string& model) {
  return "言語モデルのサーバーにモデル「" + (model.empty() ? std::string("（指定なし）") : model) +
         "」がありません。VELTOVOICE_LM_MODEL か設定ファイルの languageModel/model を確かめてください。";
}

// Reads "m:ss" or "h:mm:ss" after trimming blanks: "03:10" gives 190 and "1:05:20" gives 3920. A
// lone number or four parts give nullopt.
std::optional<double> seconds(std::string_view text) {
  const std::string trimmed = platform::text::trimBlanks(text);
  std::vector<double> numbers;
  std::size_t start = 0;
  // The loop condition uses <= so the part after the last colon is read too: for "03:10", end is
  // npos on the second pass and the part is "10".
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find(':', start);
    if (end == std::string::npos) end = trimmed.size();
    const std::string_view part(trimmed.data() + start, end - start);
    double number = 0;
    if (!part.empty()) {
      auto [rest, error] = std::from_chars(part.data(), part.data() + part.size(), number);
      // A part counts only when from_chars reads all of it; a part it cannot read fully is left
      // out of numbers.
      if (error == std::errc() && rest == part.data() + part.size()) numbers.push_back(number);
    }
    start = end + 1;
  }
  double total = 0;
  if (numbers.size() == 2) {
    total = numbers[0] * 60 + numbers[1];
  } else if (numbers.size() == 3) {
    total = numbers[0] * 3600 + numbers[1] * 60 + numbers[2];
  } else {
    return std::nullopt;
  }
  // The model writes what it likes; a time no recording has ("nan", "-1:00", "99999999:00") would
  // make the conversation impossible to save.
  const bool partsFit = std::all_of(numbers.begin(), numbers.end(),
                                    [](double n) { return std::isfinite(n) && n >= 0; });
  if (!partsFit || !(total <= kLatestSourceSeconds)) return std::nullopt;
  return total;
}

// Returns nullopt for an unreadable time, a reversed range or a time after last. A time before
// first is moved forward by the fewest whole hours that reach first, so a stamp written without
// its hour can still land in range: "05:20" (320 s), with first 3800 and last 4000, moves by one
// hour to 3920 and is kept.
std::optional<double> secondsWithin(std::string_view text, double first, double last) {
  const auto read = seconds(text);
  if (!read || !(first <= last)) return std::nullopt;
  if (*read >= first && *read <= last) return read;
  if (*read > last) return std::nullopt;
  const double moved = *read + std::ceil((first - *read) / 3600) * 3600;
  if (moved <= last) return moved;
  return std::nullopt;
}

// Takes the text between a line's leading '[' and its first ']', for the first and the last line:
// "[03:10] …" and "[05:00] …" give "03:10〜05:00". A line without such a stamp gives "?", and no
// lines give "?〜?".
std::string timeRange(const std::vector<std::string>& lines) {
  auto stamp = [](const std::string& line) -> std::string {
    const auto close = line.find(']');
    if (line.empty() || line[0] != '[' || close == std::string::npos) return "?";
    return line.substr(1, close - 1);
  };
  if (lines.empty()) return "?〜?";
  return stamp(lines.front()) + "〜" + stamp(lines.back());
}

std::string extractionPrompt(const std::vector<std::string>& outline, const std::vector<std::string>& chunk) {
  const std::size_t from = outline.size() > kOutlineTail ? outline.size() - kOutlineTail : 0;
  std::string prompt = "すでに見つかっているタスク（字下げは親子関係）：\n";
  const std::size_t headerSize = prompt.size();
  for (std::size_t i = from; i < outline.size(); ++i) {
    if (i > from) prompt += '\n';
    prompt += outline[i];
  }
  if (prompt.size() == headerSize) prompt += "（なし）";
  prompt += "\n\n文字起こし：\n";
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += chunk[i];
  }
  return prompt;
}

// Fills chunks greedily: a line starts a new chunk when adding its grapheme count would pass the
// limit and the chunk is not empty, so lines of 800 and 600 with a limit of 1300 give two chunks.
// A line longer than the limit is cut to its first limit graphemes, but its full count is added,
// so the next line always starts a new chunk.
std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<std::vector<std::string>> result;
  std::vector<std::string> current;
  std::size_t running = 0;
  for (const auto& line : lines) {
    const std::size_t count = platform::text::graphemeCount(line);
    if (running + count > limit && !current.empty()) {
      result.push_back(std::move(current));
      current.clear();
      running = 0;
    }
    current.push_back(count > limit ? platform::text::graphemePrefix(line, limit) : line);
    running += count;
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

QCoro::Task<std::vector<Skip>> extract(std::shared_ptr<platform::SystemLanguageModel> model,
                                       std::vector<std::string> lines,
                                       std::vector<std::string> outline,
                                       ChunkDone onChunk,
                                       std::stop_token stop) {
  outline = repaired(std::move(outline));
  // known starts from the outline's bare titles and grows with every task kept, so a later chunk's
  // duplicate of an earlier find is dropped too.
  std::vector<std::string> known = knownTitlesOf(outline);
  std::vector<Skip> skips;
  bool answered = false;
  std::exception_ptr firstDeclined;
  std::size_t linesDone = 0;
  for (const auto& chunk : chunks(repaired(std::move(lines)), kTaskChunkLimit)) {
    // Checked before each request, so a stop between chunks ends the run by throwing instead of
    // sending another request.
    platform::CancellationError::throwIfRequested(stop);
    std::optional<GeneratedContent> content;
    try {
      content = co_await LanguageModelRequest::respond(model, kExtractionInstructions,
                                                       extractionPrompt(outline, chunk),
                                                       taskListSchema(), {}, stop);
    } catch (const std::exception& error) {
      // Only a part the model declined is skipped; any other failure would leave the run's
      // result short of what it replaces.
      if (!declined(error)) throw;
      // A skip holds the chunk's time range, the two reason texts, and its first line index and
      // line count. linesDone advances just as for an answered chunk, so later indices stay
      // aligned with the input lines.
      skips.push_back(Skip{timeRange(chunk), reason(error), reasonDetail(error), linesDone, chunk.size()});
      // Only the first declined error is kept, to be rethrown if no chunk is answered.
      if (!firstDeclined) firstDeclined = std::current_exception();
      linesDone += chunk.size();
      continue;
    }
    answered = true;
    std::vector<Found> kept;
    for (const auto& item : content->value<std::vector<GeneratedContent>>("items")) {
      Found found = foundOf(item);
      if (platform::text::trimWhitespaceAndNewlines(found.title).empty()) continue;
      if (std::any_of(known.begin(), known.end(),
                      [&](const std::string& title) { return similar(title, found.title); })) {
        continue;
      }
      known.push_back(found.title);
      // Added to the outline with the indent that marks a child when the task has a parent, so
      // later prompts list it as already found.
      outline.push_back((found.parent.empty() ? "- " : "  - ") + found.title);
      kept.push_back(std::move(found));
    }
    // Called for every answered chunk, even when nothing was kept, with the half-open line range
    // [linesDone, linesDone + size); declined chunks do not call it.
    onChunk(kept, linesDone, linesDone + chunk.size());
    linesDone += chunk.size();
  }
  // A run with no answer at all has failed: its skips would move the scanned point over nothing.
  if (!answered && firstDeclined) std::rethrow_exception(firstDeclined);
  // With no lines there are no chunks and nothing declined, so the result is an empty list.
  co_return skips;
}

QCoro::Task<std::vector<Group>> regroup(std::shared_ptr<platform::SystemLanguageModel> model,
                                        std::vector<std::string> titles, std::stop_token stop) {
  // Titles are sent as "0: …", "1: …" lines so that the model answers with their indexes; any
  // request failure propagates.
  titles = repaired(std::move(titles));
  std::string prompt = "タスク一覧：\n";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) prompt += "\n";
    prompt += std::to_string(i) + ": " + titles[i];
  }
  GeneratedContent content = co_await LanguageModelRequest::respond(
      model, kGroupingInstructions, prompt, groupingSchema(), {}, stop);
  std::vector<Group> groups;
  for (const auto& group : content.value<std::vector<GeneratedContent>>("groups")) {
    Group kept;
    std::vector<std::int64_t> members;
    try {
      kept.title = group.value<std::string>("title");
      members = group.value<std::vector<std::int64_t>>("members");
    } catch (const GenerationError&) {
      continue;
    }
    for (auto member : members) {
      // Indexes outside 0 to n-1 are dropped: with 3 titles, [0, 2, 5, -1] keeps [0, 2]. A group
      // left with no members is still returned.
      if (member >= 0 && member < static_cast<std::int64_t>(titles.size())) {
        kept.members.push_back(static_cast<int>(member));
      }
    }
    groups.push_back(std::move(kept));
  }
  co_return groups;
}

}  // namespace veltovoice::TaskExtractor
