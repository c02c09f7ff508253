/*
 * Tests MinutesMaker's two model-backed steps: finding topic starts over a transcript sent in
 * chunks, and summarizing one topic into points and decisions. Each test scripts the
 * language-model fake with canned answers and runs the coroutine to its end through the fixture's
 * `run`. It then checks the returned value, the progress and declined callbacks, the exact
 * requests the fake received, and the ERROR lines added to the application log. Requests and log
 * lines pile up across the cases of one test, so table-driven tests remember earlier counts and
 * compare only what each case added.
 */
#include "app/Processing/MinutesMaker.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <QThread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/Model/AppLog.h"
#include "platform/lm/GenerationError.h"
#include "platform/lm/UnknownModelError.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Graphemes.h"
#include "tests/app/Processing/ModelRequestFixture.h"
#include "tests/support/LanguageModelFake.h"

namespace veltovoice {
namespace {

using testsupport::LanguageModelFake;
using Boundaries = std::vector<MinutesMaker::Boundary>;

// The exact schema text that every boundary request must end with after "JSON Schema:"; requests
// are compared byte for byte, so a change to MinutesMaker's schema has to be copied here.
const char* const kTopicsSchema =
    R"({"type":"object","properties":{"topics":{"description":"話題が変わる行。範囲の最初の行も必ず含める。細かく区切りすぎない",)"
    R"("type":"array","items":{"type":"object","properties":{)"
    R"("n":{"description":"その話題が始まる行の番号","type":"integer"},)"
    R"("title":{"description":"話題の見出し。名詞で短く（20文字以内）。例：LPの改善、保守契約の進め方","type":"string"}},)"
    R"("required":["n","title"],"additionalProperties":false}}},"required":["topics"],"additionalProperties":false})";

// The exact schema text that every summary request must end with; the summary tests compare whole
// prompts against it.
const char* const kSummarySchema =
    R"({"type":"object","properties":{)"
    R"("points":{"description":"話し合った内容の要点。1つ40文字以内で2〜4個","type":"array","items":{"type":"string"}},)"
    R"("decisions":{"description":"決まったこと。なければ空の配列","type":"array","items":{"type":"string"}}},)"
    R"("required":["points","decisions"],"additionalProperties":false})";

// Builds text of a given length in characters, not bytes: repeated("あ", 3) is three characters but
// nine UTF-8 bytes, which is how the tests size rows against chunk and prompt limits.
std::string repeated(std::string_view character, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += character;
  return text;
}

// Rows numbered from 0, all spoken by 話者A.
std::vector<MinutesMaker::Line> rows(const std::vector<std::string>& texts) {
  std::vector<MinutesMaker::Line> lines;
  // Each row's index is its position, so row numbers seen in requests match vector positions
  // unless a test overwrites `index`, as the byte-for-byte test does with 7.
  for (std::size_t i = 0; i < texts.size(); ++i) lines.push_back({static_cast<int>(i), "話者A", texts[i]});
  return lines;
}

// An answer of the boundary schema: {"topics":[{"n":…,"title":…},…]}.
LanguageModelFake::Answer topics(const std::vector<std::pair<nlohmann::json, nlohmann::json>>& marks) {
  nlohmann::json list = nlohmann::json::array();
  // `n` and `title` are JSON values rather than int and string, so cases can send strings,
  // fractions, null or numbers and check that MinutesMaker skips them.
  for (const auto& [n, title] : marks) list.push_back({{"n", n}, {"title", title}});
  return LanguageModelFake::content(nlohmann::json{{"topics", list}}.dump());
}

// An empty answer marked "content_filter"; the tests expect MinutesMaker to treat it as a declined
// part, named 安全フィルター（guardrailViolation）, not as a failure.
LanguageModelFake::Answer guardrail() { return LanguageModelFake::content("", "content_filter"); }

// Wraps MinutesMaker's entry points so every test records progress fractions and declined parts in
// members, and can read back what each request carried.
class MinutesMakerTest : public testing::ModelRequestFixture {
 protected:
  // Answers the requests in order with `answers` (an empty topic list once they run out).
  void answerInTurn(std::vector<LanguageModelFake::Answer> answers) {
    // Shared and atomic, so the script's const call operator can advance one position that
    // persists across every request the fake answers.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    fake_.setScript([answers = std::move(answers), next](const LanguageModelFake::Request&) {
      const std::size_t at = (*next)++;
      // Once the list runs out, every further request gets an empty topic list; e.g. two answers
      // for three chunks leave the third chunk with no marks.
      return at < answers.size() ? answers[at] : topics({});
    });
  }

  // Runs the boundary search to its end on this thread's event loop and returns its boundaries or
  // rethrows its error.
  Boundaries boundaries(std::vector<MinutesMaker::Line> lines, std::stop_token stop = {}) {
    return run(MinutesMaker::boundaries(
        model_, std::move(lines),
        [this](double fraction) {
          // Progress must arrive on the application's thread, wherever the request itself was
          // handled.
          EXPECT_EQ(QThread::currentThread(), app_.thread());
          progress.push_back(fraction);
          // Called after the fraction is recorded, so a hook that requests a stop sees the
          // progress of the chunk just finished.
          if (afterProgress) afterProgress();
        },
        [this](const MinutesMaker::Declined& part) { declined.push_back(part); }, stop));
  }

  // Runs one summary to its end; declined parts go to the same `declined` list as boundary
  // declines.
  std::optional<MinutesMaker::Summary> summarize(std::string title, std::vector<MinutesMaker::Line> lines,
                                                 std::stop_token stop = {}) {
    return run(MinutesMaker::summarize(
        model_, std::move(title), std::move(lines),
        [this](const MinutesMaker::Declined& part) { declined.push_back(part); }, stop));
  }

  // The row numbers that each boundary request carried.
  std::vector<std::vector<int>> sentRows() const {
    std::vector<std::vector<int>> all;
    for (const auto& request : fake_.requests()) {
      // Each boundary request lists rows under this header and ends with the schema trailer; the
      // body between them is cut out below.
      const std::string head = "文字起こし（番号|話者|本文）：\n";
      std::string body = request.user.substr(request.user.find(head) + head.size());
      // rfind takes the last trailer, so only the row lines remain.
      body = body.substr(0, body.rfind("\n\nJSON Schema:\n"));
      std::vector<int> numbers;
      // Each line starts with a row number before its first '|'; `at` jumps to the next line
      // start, and the loop ends after the last line, e.g. "7|山田|次の話" yields {7}. This relies on
      // line feeds inside row text being sent as blanks.
      for (std::size_t at = 0; at != std::string::npos;) {
        numbers.push_back(std::stoi(body.substr(at, body.find('|', at) - at)));
        at = body.find('\n', at);
        if (at != std::string::npos) ++at;
      }
      all.push_back(numbers);
    }
    return all;
  }

  // Fractions in the order reported; each test or case clears it before its run.
  std::vector<double> progress;
  // Optional hook run after each progress report; the cancellation test uses it to stop between
  // chunks.
  std::function<void()> afterProgress;
  // The parts the model declined, as handed over.
  std::vector<MinutesMaker::Declined> declined;
};

// Table-driven test of boundary search. Each case gives row texts, the model's answers in order,
// the expected boundaries, the rows of each request, the progress fractions and the starts of any
// logged errors.
TEST_F(MinutesMakerTest, FindsTopicStartsChunkByChunk) {
  const std::string long1000 = repeated("あ", 1000);
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back("発言" + std::to_string(i));
  // An empty `chunks` means the case does not check how rows were split.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<LanguageModelFake::Answer> answers;
    Boundaries expected;
    std::vector<std::vector<int>> chunks;
    std::vector<double> progress;
    std::vector<std::string> logged;  // beginnings of the error lines
  };
  // Worked cases: a 2,000-character row is sent alone, so the other rows form a second request and
  // progress reads 0.5 then 1.0. With no marks, one boundary opens row 0 titled 話題. A lone mark at
  // row 12 is moved to row 0. A mark on a chunk's first row is dropped when it carries on the
  // previous title, even as 保守契約の件. Marks with a non-integer or out-of-chunk row or a blank title
  // are ignored, titles are trimmed and cut to 30 characters, and a declined chunk is skipped
  // while later chunks still run.
  const Case cases[] = {
      {"no rows", {}, {}, {}, {}, {}, {}},
      {"a long row forms its own chunk",
       {repeated("長", 2000), "短い", "行"},
       {topics({{0, "予算"}}), topics({{1, "日程"}})},
       {{0, "予算"}, {1, "日程"}},
       {{0}, {1, 2}},
       {0.5, 1.0},
       {}},
      {"nothing marked", {"はい", "ええ"}, {topics({})}, {{0, "話題"}}, {{0, 1}}, {1.0}, {}},
      {"only row 12 marked", fifteen, {topics({{12, "保守契約"}})}, {{0, "保守契約"}}, {}, {1.0}, {}},
      {"sorted, first kept title opens, equal rows keep the model's order",
       {"a", "b", "c", "d"},
       {topics({{3, "会場"}, {1, "予算"}, {1, "日程"}})},
       {{0, "予算"}, {1, "日程"}, {3, "会場"}},
       {},
       {1.0},
       {}},
      {"a repeated running title adds nothing",
       {long1000, long1000},
       {topics({{0, "保守契約"}}), topics({{1, "保守契約の件"}})},
       {{0, "保守契約"}},
       {},
       {0.5, 1.0},
       {}},
      {"a chunk opening mid-topic adds only its new topic",
       {long1000, repeated("い", 700), repeated("う", 500)},
       {topics({{0, "保守契約"}}), topics({{2, "LP改善"}})},
       {{0, "保守契約"}, {2, "LP改善"}},
       {{0}, {1, 2}},
       {0.5, 1.0},
       {}},
      {"unusable elements are ignored",
       {repeated("あ", 600), repeated("い", 600), repeated("う", 600)},
       {topics({{"1", "文字の番号"},
                {2, "別の塊の行"},
                {1, " \n\t"},
                {1.5, "小数"},
                {1, 5},
                {nullptr, "番号なし"},
                {0, " 予算 "}}),
        topics({})},
       {{0, "予算"}},
       {{0, 1}, {2}},
       {0.5, 1.0},
       {}},
      {"a 35-character title keeps 30",
       {"a"},
       {topics({{0, repeated("題", 35)}})},
       {{0, repeated("題", 30)}},
       {},
       {1.0},
       {}},
      {"the second of three chunks fails",
       {long1000, long1000, long1000},
       {topics({{0, "予算"}}), guardrail(), topics({{2, "日程"}})},
       {{0, "予算"}, {2, "日程"}},
       {{0}, {1}, {2}},
       {1.0 / 3, 2.0 / 3, 1.0},
       {"話題の区切りを飛ばした: 行 1〜1 安全フィルター（guardrailViolation）"}},
      {"the model declines the first chunk",
       {long1000, repeated("い", 700), repeated("う", 500)},
       {LanguageModelFake::refusal("できません"), topics({{1, "日程"}})},
       {{0, "話題"}, {1, "日程"}},
       {},
       {0.5, 1.0},
       {"話題の区切りを飛ばした: 行 0〜0 生成エラー（refusal）"}},
  };
  // Requests and log lines pile up across cases, so these mark where the current case's own begin.
  std::size_t requestsBefore = 0;
  std::size_t logBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerInTurn(c.answers);
    progress.clear();
    declined.clear();
    EXPECT_EQ(boundaries(rows(c.texts)), c.expected);
    EXPECT_EQ(progress, c.progress);
    // Each declined chunk reaches the caller with its rows and reason, as the log names them.
    ASSERT_EQ(declined.size(), c.logged.size());
    for (std::size_t i = 0; i < declined.size(); ++i) {
      EXPECT_EQ("話題の区切りを飛ばした: 行 " + std::to_string(declined[i].firstIndex) + "〜" +
                    std::to_string(declined[i].lastIndex) + " " + declined[i].reason,
                c.logged[i]);
      // Boundary declines carry no topic; only summary declines name one.
      EXPECT_EQ(declined[i].topic, "");
    }
    const auto sent = sentRows();
    // One request per progress report: each chunk reports once whether answered or declined, and
    // no rows means neither.
    EXPECT_EQ(sent.size() - requestsBefore, c.progress.size());
    if (!c.chunks.empty()) {
      EXPECT_EQ(std::vector<std::vector<int>>(sent.begin() + static_cast<std::ptrdiff_t>(requestsBefore), sent.end()),
                c.chunks);
    }
    requestsBefore = sent.size();
    const auto logged = errorLines();
    ASSERT_EQ(logged.size() - logBefore, c.logged.size());
    for (std::size_t i = 0; i < c.logged.size(); ++i) {
      // rfind(prefix, 0) == 0 tests that the line starts with the expected text; the case fixes
      // only that beginning.
      EXPECT_EQ(logged[logBefore + i].rfind(c.logged[i], 0), 0u) << logged[logBefore + i];
    }
    logBefore = logged.size();
  }
}

// A failed request other than a declined chunk ends the run with its error, also after answered
// chunks: the boundaries found so far would stand for minutes that miss a part.
TEST_F(MinutesMakerTest, AFailedBoundaryRequestFailsTheRun) {
  // Half the body of a valid answer leaves JSON that does not parse.
  LanguageModelFake::Answer cut = topics({{1, "日程"}});
  cut.body.resize(cut.body.size() / 2);
  // HTTP errors, an HTML page with status 200, broken JSON and JSON without the "topics" key must
  // all fail the run, unlike a guardrail or refusal.
  const LanguageModelFake::Answer failures[] = {
      LanguageModelFake::error(401, "bad key"),
      LanguageModelFake::error(429, "busy"),
      LanguageModelFake::Answer{200, "<html><body>ログイン</body></html>", "text/html"},
      cut,
      LanguageModelFake::content(R"({"topic":[]})"),
  };
  // `first` puts the failure on the first chunk by dropping the leading good answer; otherwise it
  // falls on the second.
  for (const bool first : {true, false}) {
    for (const auto& failure : failures) {
      SCOPED_TRACE(failure.body);
      SCOPED_TRACE(first ? "first chunk" : "second chunk");
      std::vector<LanguageModelFake::Answer> answers = {topics({{0, "予算"}}), failure, topics({{2, "日程"}})};
      if (first) answers.erase(answers.begin());
      answerInTurn(answers);
      progress.clear();
      const std::size_t before = fake_.requests().size();
      // Three 1,000-character rows make three chunks, so a failure on chunk one or two leaves
      // later chunks unasked.
      EXPECT_THROW(boundaries(rows({repeated("あ", 1000), repeated("い", 1000), repeated("う", 1000)})),
                   std::exception);
      EXPECT_EQ(fake_.requests().size() - before, first ? 1u : 2u) << "no chunk is asked after the failure";
      // Only a chunk answered before the failure reports progress: none when the first fails, one
      // when the second does.
      EXPECT_EQ(progress.size(), first ? 0u : 1u);
    }
  }
  EXPECT_TRUE(errorLines().empty()) << "the job logs the failure";
}

// Pins the exact system text, user text and body of two consecutive boundary requests.
TEST_F(MinutesMakerTest, SendsBoundaryRequestsByteForByte) {
  answerInTurn({topics({{0, "保守契約"}}), topics({})});
  // 1,301 characters: the next row goes to a second chunk.
  auto lines = rows({repeated("あ", 1298) + "\n続き", "次の話"});
  // Index 7 and speaker 山田 show that requests use each Line's own number and speaker, not its
  // position.
  lines[1].speaker = "山田";
  lines[1].index = 7;
  boundaries(lines);

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].system, MinutesMaker::kBoundaryInstructions);
  EXPECT_EQ(requests[0].system,
            "あなたは会議の議事録係です。会話の文字起こしを読み、話題が変わるところを見つけて見出しを付けます。\n"
            "雑談や相づちだけで話題を変えない。1つの話題はふつう数分以上続く。");
  // The line feed inside the first row is sent as a blank (" 続き"), keeping one request line per
  // row.
  EXPECT_EQ(requests[0].user, "文字起こし（番号|話者|本文）：\n0|話者A|" + repeated("あ", 1298) +
                                  " 続き\n\nJSON Schema:\n" + kTopicsSchema);
  // A later chunk opens with the title that ended the previous chunk, here 保守契約 from the first
  // answer.
  EXPECT_EQ(requests[1].user,
            std::string("直前の話題：保守契約（同じ話題が続いていれば、最初の行にも同じ見出しを付ける）\n\n"
                        "文字起こし（番号|話者|本文）：\n7|山田|次の話\n\nJSON Schema:\n") +
                kTopicsSchema);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["temperature"], 0.2);
  // Only temperature is set; these sampling and length keys must be left out of the body entirely.
  for (const char* key : {"top_k", "top_p", "max_tokens"}) EXPECT_FALSE(body.contains(key)) << key;
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "Topics");
}

// Three ways a stop ends the boundary search with CancellationError: requested before the run,
// during a progress report, and while a request is in flight.
TEST_F(MinutesMakerTest, BoundariesStopWithCancellation) {
  const std::string long1000 = repeated("あ", 1000);
  answerInTurn({topics({{0, "予算"}}), topics({{1, "日程"}})});

  std::stop_source before;
  before.request_stop();
  EXPECT_THROW(boundaries(rows({"a"}), before.get_token()), platform::CancellationError);
  // A token already stopped sends nothing and reports nothing.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(progress.empty());

  std::stop_source afterFirst;
  afterProgress = [&] { afterFirst.request_stop(); };
  EXPECT_THROW(boundaries(rows({long1000, long1000}), afterFirst.get_token()), platform::CancellationError);
  // Stopping in the first progress report keeps the second chunk from being asked.
  EXPECT_EQ(fake_.requests().size(), 1u);
  afterProgress = nullptr;

  auto held = topics({});
  // Held, so the request is still waiting when the other thread requests a stop.
  held.held = true;
  // By value: the server may read the answer after the stopped call has returned.
  fake_.setScript([held](const LanguageModelFake::Request&) { return held; });
  std::stop_source during;
  std::thread stopper([&] {
    // One request came from the earlier phase, so a count of 2 means this phase's request has
    // arrived.
    EXPECT_TRUE(fake_.waitForRequests(2));
    during.request_stop();
  });
  progress.clear();
  EXPECT_THROW(boundaries(rows({"a"}), during.get_token()), platform::CancellationError);
  stopper.join();
  // A stopped request reports no progress and writes no error line.
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(errorLines().empty());
}

// Pins the summary prompt: whole transcript when short, thinned otherwise, plus the exact system
// text and body.
TEST_F(MinutesMakerTest, SummaryPromptCarriesRowsWholeOrThinned) {
  const auto texts = [](std::vector<std::size_t> lengths) {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      // "A" + "：" + text make a written row of lengths[i] characters.
      all.push_back(std::to_string(i % 10) + repeated("話", lengths[i] - 3));
    }
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<int> kept;  // row numbers, -1 for "…"
  };
  // Worked cases: ten rows of 170 characters (1,700) go whole. Nine rows in thirds of 400, 400,
  // 200 (3,000) keep the first and last row of each third, drop the middle one, and put one "…"
  // between thirds. Two 1,000-character rows leave only two "…".
  const Case cases[] = {
      {"1,700 characters go whole", texts(std::vector<std::size_t>(10, 170)), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"3,000 characters are thinned per third",
       texts({400, 400, 200, 400, 400, 200, 400, 400, 200}),
       {0, 2, -1, 3, 5, -1, 6, 8}},
      {"two long rows leave only the marks", texts({1000, 1000}), {-1, -1}},
      {"no rows", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.setScript([](const LanguageModelFake::Request&) {
      return LanguageModelFake::content(R"({"points":["要点"],"decisions":[]})");
    });
    auto lines = rows(c.texts);
    // Speaker "A" makes each written row exactly the length the `texts` lambda aimed at.
    for (auto& line : lines) line.speaker = "A";
    EXPECT_EQ(summarize("予算", lines), (MinutesMaker::Summary{{"要点"}, {}}));
    std::string expected = "話題：予算\n\n文字起こし：\n";
    // Rows and "…" marks are joined by single line feeds after the header.
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      if (i > 0) expected += "\n";
      expected += c.kept[i] < 0 ? std::string("…") : "A：" + c.texts[static_cast<std::size_t>(c.kept[i])];
    }
    const auto request = fake_.requests().back();
    EXPECT_EQ(request.user, expected + "\n\nJSON Schema:\n" + kSummarySchema);
    EXPECT_EQ(request.system,
              "あなたは会議の議事録係です。話題の要点を、会議に出ていない人にも分かるように短くまとめます。\n"
              "文字起こしには聞き間違いがあるので、意味の通る形に整えます。推測で内容を足しません。");
    EXPECT_EQ(request.system, MinutesMaker::kSummaryInstructions);
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["temperature"], 0.2);
    // The summary schema is sent under the name "TopicSummary".
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "TopicSummary");
  }

  // Line feeds inside a row become blanks.
  summarize("改行", {{0, "B", "一行目\n二行目"}});
  // Only the part before the schema trailer is compared.
  EXPECT_EQ(fake_.requests().back().user.substr(0, fake_.requests().back().user.find("\n\nJSON")),
            "話題：改行\n\n文字起こし：\nB：一行目 二行目");
}

// Checks how MinutesMaker cleans the model's points and decisions, and which answers it refuses.
TEST_F(MinutesMakerTest, CleansPointsAndDecisions) {
  struct Case {
    const char* name;
    const char* answer;
    MinutesMaker::Summary expected;
  };
  // Worked case: leading and trailing bullets, blanks and ideographic spaces are trimmed, "-"
  // alone becomes empty and is dropped, six points remain and the first five are kept. An inner ・
  // stays, and tabs inside the outer ・ marks survive.
  const Case cases[] = {
      {"seven points, trimmed, the empty dropped, five kept",
       R"({"points":["・ 予算を決めた","-","• 日程 ","\u3000会場\u3000"," 人数 ","\n- 資料・議事録 -\n","懇親会"],)"
       R"("decisions":["- 来週決定 -","・","・\t二次会\t・"]})",
       {{"予算を決めた", "日程", "会場", "人数", "資料・議事録"}, {"来週決定", "\t二次会\t"}}},
      {"no decisions", R"({"points":["要点"]})", {{"要点"}, {}}},
      {"a number among the decisions", R"({"points":["要点"],"decisions":[1,"水曜に決める"]})", {{"要点"}, {"水曜に決める"}}},
      {"empty lists", R"({"points":[],"decisions":[]})", {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.setScript([&](const LanguageModelFake::Request&) { return LanguageModelFake::content(c.answer); });
    EXPECT_EQ(summarize("予算", rows({"a"})), c.expected);
  }
  // Cleaning the answer writes no error lines.
  EXPECT_TRUE(errorLines().empty());
  // An answer with a part that does not read is no summary: the job fails rather than keep less.
  for (const char* answer : {R"({"points":"要点","decisions":[1,2]})", R"({"points":["要点"],"decisions":[1,2]})"}) {
    SCOPED_TRACE(answer);
    fake_.setScript([answer](const LanguageModelFake::Request&) { return LanguageModelFake::content(answer); });
    EXPECT_THROW(summarize("予算", rows({"a"})), platform::GenerationError);
  }
}

// A guardrail, a refusal or too long an input yields no summary, one ERROR line naming the topic,
// and a declined part that carries the topic.
TEST_F(MinutesMakerTest, DeclinedSummaryIsLoggedAndGivesNothing) {
  struct Case {
    const char* name;
    LanguageModelFake::Answer answer;
    std::string logged;
  };
  const Case cases[] = {
      {"guardrail", guardrail(), "議事録の要点を飛ばした: 話題「予算」 安全フィルター（guardrailViolation）"},
      {"refusal", LanguageModelFake::refusal("できません"), "議事録の要点を飛ばした: 話題「予算」 生成エラー（refusal）"},
      {"too long", LanguageModelFake::error(400, "context length exceeded", "context_length_exceeded"),
       "議事録の要点を飛ばした: 話題「予算」 入力が長すぎる（exceededContextWindowSize）"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.setScript([&](const LanguageModelFake::Request&) { return c.answer; });
    EXPECT_EQ(summarize("予算", rows({"a"})), std::nullopt);
    const auto logged = errorLines();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back(), c.logged);
    ASSERT_FALSE(declined.empty());
    EXPECT_EQ(declined.back().topic, "予算");
    EXPECT_EQ("議事録の要点を飛ばした: 話題「予算」 " + declined.back().reason, c.logged);
    before = logged.size();
  }
  // Any other failure is the job's to report.
  fake_.setScript([](const LanguageModelFake::Request&) { return LanguageModelFake::error(404, "no such model"); });
  EXPECT_THROW(summarize("予算", rows({"a"})), platform::UnknownModelError);
  EXPECT_EQ(errorLines().size(), before);

  auto held = LanguageModelFake::content(R"({"points":[],"decisions":[]})");
  held.held = true;
  // By value: the server may read the answer after the stopped call has returned.
  fake_.setScript([held](const LanguageModelFake::Request&) { return held; });
  std::stop_source during;
  std::thread stopper([&] {
    // Three declined cases and the 404 came first, so a count of 5 means this request has arrived.
    EXPECT_TRUE(fake_.waitForRequests(5));
    during.request_stop();
  });
  EXPECT_THROW(summarize("予算", rows({"a"}), during.get_token()), platform::CancellationError);
  stopper.join();
  std::stop_source stopped;
  stopped.request_stop();
  // A token already stopped throws before any request, so the count stays at 5.
  EXPECT_THROW(summarize("予算", rows({"a"}), stopped.get_token()), platform::CancellationError);
  EXPECT_EQ(fake_.requests().size(), 5u);
  EXPECT_EQ(errorLines().size(), before);  // a stop is not logged
}

// Invalid UTF-8 in speaker, text or title must reach requests and the log as valid text.
TEST_F(MinutesMakerTest, RepairsInvalidUtf8BeforeUse) {
  // The boundary request gets no marks and the summary gets a guardrail answer, so the title
  // reaches the log.
  answerInTurn({topics({}), guardrail()});
  // Speaker, text and title carry invalid byte sequences, one of them cut off at the end of a
  // text.
  std::vector<MinutesMaker::Line> lines = {{0, "話者\xff", "見積\xe3\x81"}, {1, "B", "\xc0\xaf了解"}};
  EXPECT_EQ(boundaries(lines), (Boundaries{{0, "話題"}}));
  EXPECT_EQ(summarize("予\xff算", lines), std::nullopt);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_TRUE(platform::text::isValidUtf8(request.user)) << request.user;
  // The bad sequences in the speaker and at the end of the text each appear as U+FFFD.
  EXPECT_NE(requests[0].user.find("0|話者\uFFFD|見積\uFFFD\n"), std::string::npos) << requests[0].user;
  const auto logged = errorLines();
  ASSERT_EQ(logged.size(), 1u);
  // The title's bad byte is replaced in the log line too.
  EXPECT_EQ(logged[0], "議事録の要点を飛ばした: 話題「予\uFFFD算」 安全フィルター（guardrailViolation）");
}

}  // namespace
}  // namespace veltovoice
