#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/Processing/MinutesMaker.h"
#include "app/Processing/TaskExtractor.h"
#include "app/Processing/TranscriptJudge.h"
#include "platform/lm/GenerationError.h"
#include "tests/app/Model/LanguageModelAnswerShapes.h"
#include "tests/app/Processing/ModelRequestFixture.h"
#include "tests/support/LanguageModelFake.h"

namespace veltovoice {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::LanguageModelFake;
using Json = nlohmann::ordered_json;

// The requests of the minutes, the tasks and the transcript judge, each with a whole answer of
// one element.
enum class Kind { boundaries, summary, items, grouping, choices };

struct KindCase {
  const char* name;
  Kind kind;
  const char* answer;
};

const KindCase kKinds[] = {
    {"boundaries", Kind::boundaries, R"({"topics":[{"n":0,"title":"見積もりの段取り"}]})"},
    {"summary", Kind::summary, R"({"points":["三件送る"],"decisions":["水曜に決める"]})"},
    {"items", Kind::items,
     R"({"items":[{"title":"会場を押さえる","assignee":"話者A","due":"金曜","time":"01:30","parent":"準備"}]})"},
    {"grouping", Kind::grouping, R"({"groups":[{"title":"書類","members":[0,1]}]})"},
    {"choices", Kind::choices, R"({"choices":[{"n":0,"choice":"B"}]})"},
    // An empty list beside a read one, as the model is told to write "nothing".
    {"summaryWithAnEmptyList", Kind::summary, R"({"points":["三件送る"],"decisions":[]})"},
    {"groupWithoutMembers", Kind::grouping, R"({"groups":[{"title":"書類","members":[]}]})"},
};

// What a helper made of an answer: told that it could not be read (the run failed with the
// answer's error; the judge skipped the request), or read something of it.
struct Reading {
  bool told = false;
  bool readSomething = false;
};

// One way to spoil an answer: its JSON text and what was done, for the trace.
struct Spoiled {
  std::string what;
  std::string content;
};

// Every answer made from `answer` by changing one thing: each value turned into the text of its
// JSON, a number, an object or a list holding it, or null; each property renamed or left out; the
// whole wrapped in an object named after the schema.
std::vector<Spoiled> spoiledAnswers(const Json& answer, const std::string& schemaName) {
  std::vector<Spoiled> spoiled;
  spoiled.push_back({"wrapped", Json{{schemaName, answer}}.dump()});
  std::function<void(const Json::json_pointer&, const Json&)> walk = [&](const Json::json_pointer& at,
                                                                           const Json& node) {
    const auto replaced = [&](const char* how, Json value) {
      Json copy = answer;
      copy[at] = std::move(value);
      spoiled.push_back({at.to_string() + " " + how, copy.dump()});
    };
    if (!node.is_string()) replaced("as text", node.dump());
    if (!node.is_number()) replaced("as a number", 7);
    replaced("in an object", Json{{"value", node}});
    replaced("in a list", Json::array({node}));
    replaced("as null", nullptr);
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) {
        Json renamed = answer;
        Json& object = renamed[at];
        object["「" + key + "」"] = object[key];
        object.erase(key);
        spoiled.push_back({(at / key).to_string() + " renamed", renamed.dump()});
        Json without = answer;
        without[at].erase(key);
        spoiled.push_back({(at / key).to_string() + " left out", without.dump()});
      }
    }
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) walk(at / key, value);
    } else if (node.is_array()) {
      for (std::size_t i = 0; i < node.size(); ++i) walk(at / i, node[i]);
    }
  };
  walk(Json::json_pointer(), answer);
  return spoiled;
}

class AnswerShapesTest : public testing::ModelRequestFixture {
 protected:
  // Asks the helper of `kind` once, with the server answering `content`.
  Reading read(Kind kind, const std::string& content) {
    fake_.setScript([content](const LanguageModelFake::Request&) { return LanguageModelFake::content(content); });
    const std::vector<MinutesMaker::Line> lines = {{0, "話者A", "会場を押さえて、見積書を三件送ります。"}};
    Reading reading;
    try {
      switch (kind) {
        case Kind::boundaries: {
          const auto found = run(MinutesMaker::boundaries(model_, lines, [](double) {}, {}, {}));
          // A chunk of which nothing was read starts the placeholder topic.
          reading.readSomething = found != std::vector<MinutesMaker::Boundary>{{0, "話題"}};
          break;
        }
        case Kind::summary: {
          const auto summary = run(MinutesMaker::summarize(model_, "見積もり", lines, {}, {}));
          reading.readSomething = summary && (!summary->points.empty() || !summary->decisions.empty());
          break;
        }
        case Kind::items: {
          std::vector<TaskExtractor::Found> found;
          run(TaskExtractor::extract(
              model_, {"[00:05] 話者A：会場を押さえます。"}, {},
              [&](const std::vector<TaskExtractor::Found>& batch, std::size_t, std::size_t) {
                found.insert(found.end(), batch.begin(), batch.end());
              },
              {}));
          reading.readSomething = !found.empty();
          break;
        }
        case Kind::grouping:
          reading.readSomething = !run(TaskExtractor::regroup(model_, {"見積書を送る", "日程を決める"}, {})).empty();
          break;
        case Kind::choices: {
          bool chosen = false;
          const int skipped = run(TranscriptJudge::judge(
              model_, {{0, "話者A", "見積もり", "見積り"}}, "",
              [&](const TranscriptJudge::Choices& choices) { chosen = !choices.empty(); }, [](double) {}, {}));
          reading.told = skipped == 1;
          reading.readSomething = chosen;
          break;
        }
      }
    } catch (const platform::GenerationError& error) {
      EXPECT_EQ(error.errorCase(), platform::GenerationError::Case::decodingFailure) << error.description();
      reading.told = true;
    }
    return reading;
  }
};

// Whatever one change does to an answer, the helper either reads something of it or is told that
// it could not be read: a run never takes an answer of which nothing was read for an empty one.
TEST_F(AnswerShapesTest, EveryChangedAnswerIsReadOrTold) {
  const std::string names[] = {"Topics", "TopicSummary", "TaskList", "Grouping", "Choices"};
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Reading whole = read(k.kind, k.answer);
    EXPECT_TRUE(whole.readSomething);
    EXPECT_FALSE(whole.told);
    const std::string& schemaName = names[static_cast<int>(k.kind)];
    for (const Spoiled& spoiled : spoiledAnswers(Json::parse(k.answer), schemaName)) {
      SCOPED_TRACE(spoiled.what + ": " + spoiled.content);
      const Reading reading = read(k.kind, spoiled.content);
      EXPECT_NE(reading.told, reading.readSomething);
    }
  }
}

// Lists that are present and empty are the model's answer that there is nothing: read, not told.
TEST_F(AnswerShapesTest, EmptyListsAreAnAnswer) {
  const KindCase empty[] = {
      {"summary", Kind::summary, R"({"points":[],"decisions":[]})"},
      {"items", Kind::items, R"({"items":[]})"},
      {"grouping", Kind::grouping, R"({"groups":[]})"},
      {"choices", Kind::choices, R"({"choices":[]})"},
  };
  for (const KindCase& k : empty) {
    SCOPED_TRACE(k.name);
    const Reading reading = read(k.kind, k.answer);
    EXPECT_FALSE(reading.told);
    EXPECT_FALSE(reading.readSomething);
  }
}

// A task's reader needs only its title: items that lack the other fields, or hold them in
// another shape, are read with empty strings in their place.
TEST_F(AnswerShapesTest, ItemsNeedOnlyATitle) {
  const char* const answers[] = {
      R"({"items":[{"title":"会場を押さえる"}]})",
      R"({"items":[{"title":"会場を押さえる","assignee":"話者A","due":"金曜"}]})",
      R"({"items":[{"title":"会場を押さえる","assignee":null,"due":3,"time":["01:30"],"parent":{}}]})",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    fake_.setScript([answer](const LanguageModelFake::Request&) { return LanguageModelFake::content(answer); });
    std::vector<TaskExtractor::Found> found;
    run(TaskExtractor::extract(
        model_, {"[00:05] 話者A：会場を押さえます。"}, {},
        [&](const std::vector<TaskExtractor::Found>& batch, std::size_t, std::size_t) {
          found.insert(found.end(), batch.begin(), batch.end());
        },
        {}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "会場を押さえる");
    EXPECT_EQ(found[0].time, "");
    EXPECT_EQ(found[0].parent, "");
  }
}

// The transcript judge skips a request answered in a shape of its own as one that failed: the
// caller keeps the stored wording of its lines, the next request is still asked, and the log
// names the lines and why.
TEST_F(AnswerShapesTest, JudgeSkipsAnAnswerOfWhichNothingCanBeRead) {
  std::vector<TranscriptJudge::Pair> pairs;
  for (int i = 0; i < 13; ++i) pairs.push_back({i, "話者A", "元の文", "新しい文"});
  for (testing::AnswerShape shape : testing::kAnswerShapes) {
    SCOPED_TRACE(testing::shapeName(shape));
    const std::size_t logged = errorLines().size();
    fake_.setScript([shape](const LanguageModelFake::Request& request) {
      if (request.user.find("12｜") != std::string::npos) {
        return LanguageModelFake::content(R"({"choices":[{"n":12,"choice":"B"}]})");
      }
      return LanguageModelFake::content(testing::unreadableContent(shape, request));
    });
    std::vector<TranscriptJudge::Choices> chunks;
    const int skipped = run(TranscriptJudge::judge(
        model_, pairs, "", [&](const TranscriptJudge::Choices& choices) { chunks.push_back(choices); },
        [](double) {}, {}));
    EXPECT_EQ(skipped, 1);
    EXPECT_THAT(chunks, ElementsAre(TranscriptJudge::Choices{{12, true}}));
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), logged + 1);
    EXPECT_THAT(errors.back(), HasSubstr("文字起こしの統合で判定を飛ばした: 行 0〜11 生成エラー（decodingFailure）"));
  }
}

}  // namespace
}  // namespace veltovoice
