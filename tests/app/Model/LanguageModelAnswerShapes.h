#pragma once

#include <string>

#include "app/Processing/MinutesMaker.h"
#include "app/Processing/TaskExtractor.h"
#include "app/Processing/TranscriptJudge.h"
#include "tests/support/LanguageModelFake.h"

// Answers of a server that does not hold the model to the schema it was asked for: the meeting's
// answers in shapes that cannot be read, wholly or in one part.
namespace veltovoice::testing {

enum class AnswerShape {
  wrapped,
  listsAsStrings,
  otherKeys,
  objectsForStrings,
  stringsForObjects,
  // One list read, or empty as the model is told to write "nothing", beside the other in a shape of
  // its own.
  objectsBesideRead,
  textBesideEmpty,
  emptyBesideText,
  objectsBesideEmpty,
  absentBesideEmpty,
  nullBesideEmpty,
  renamedBesideEmpty,
};

inline constexpr AnswerShape kAnswerShapes[] = {
    AnswerShape::wrapped,           AnswerShape::listsAsStrings,    AnswerShape::otherKeys,
    AnswerShape::objectsForStrings, AnswerShape::stringsForObjects, AnswerShape::objectsBesideRead,
    AnswerShape::textBesideEmpty,   AnswerShape::emptyBesideText,   AnswerShape::objectsBesideEmpty,
    AnswerShape::absentBesideEmpty, AnswerShape::nullBesideEmpty,   AnswerShape::renamedBesideEmpty};

inline const char* shapeName(AnswerShape shape) {
  switch (shape) {
    case AnswerShape::wrapped: return "wrapped";
    case AnswerShape::listsAsStrings: return "listsAsStrings";
    case AnswerShape::otherKeys: return "otherKeys";
    case AnswerShape::objectsForStrings: return "objectsForStrings";
    case AnswerShape::stringsForObjects: return "stringsForObjects";
    case AnswerShape::objectsBesideRead: return "objectsBesideRead";
    case AnswerShape::textBesideEmpty: return "textBesideEmpty";
    case AnswerShape::emptyBesideText: return "emptyBesideText";
    case AnswerShape::objectsBesideEmpty: return "objectsBesideEmpty";
    case AnswerShape::absentBesideEmpty: return "absentBesideEmpty";
    case AnswerShape::nullBesideEmpty: return "nullBesideEmpty";
    case AnswerShape::renamedBesideEmpty: return "renamedBesideEmpty";
  }
  return "";
}

// The content of the answer of `shape` to `request`, by the request's kind.
inline std::string unreadableContent(AnswerShape shape, const testsupport::LanguageModelFake::Request& request) {
  // Columns: boundaries, summary, task items, grouping, the transcript judge's choices.
  static const char* const kContents[][5] = {
      {R"({"Topics":{"topics":[{"n":0,"title":"見積もりの段取り"}]}})",
       R"({"TopicSummary":{"points":["三件送る"],"decisions":["水曜に決める"]}})",
       R"({"TaskList":{"items":[{"title":"会場を押さえる","assignee":"","due":"","time":"01:30","parent":""}]}})",
       R"({"Grouping":{"groups":[{"title":"書類","members":[0,1]}]}})",
       R"({"Choices":{"choices":[{"n":0,"choice":"B"}]}})"},
      {R"({"topics":"0|見積もりの段取り"})", R"({"points":"三件送る","decisions":"水曜に決める"})",
       R"({"items":"会場を押さえる"})", R"({"groups":"書類: 0, 1"})", R"({"choices":"0: B"})"},
      {R"({"話題":[{"行":0,"見出し":"見積もりの段取り"}]})", R"({"要点":["三件送る"],"決定事項":["水曜に決める"]})",
       R"({"items":[{"タスク":"会場を押さえる","担当":"","期限":"","時刻":"01:30","親":""}]})",
       R"({"groups":[{"name":"書類","tasks":[0,1]}]})", R"({"choices":[{"line":0,"pick":"B"}]})"},
      {R"({"topics":[{"n":0,"title":{"text":"見積もりの段取り"}}]})",
       R"({"points":[{"text":"三件送る"}],"decisions":[{"text":"水曜に決める"}]})",
       R"({"items":[{"title":{"text":"会場を押さえる"},"assignee":"","due":"","time":"01:30","parent":""}]})",
       R"({"groups":[{"title":{"text":"書類"},"members":[0,1]}]})", R"({"choices":[{"n":0,"choice":{"text":"B"}}]})"},
      {R"({"topics":["見積もりの段取り"]})", R"("三件送る。水曜に決める。")", R"({"items":["会場を押さえる"]})",
       R"({"groups":["書類"]})", R"({"choices":["B"]})"},
      // The answers with one root list have no other list beside: the list alone in the same
      // shape, left out, or null.
      {R"({"topics":[{"n":0,"title":{"text":"見積もりの段取り"}}]})",
       R"({"points":["三件送る"],"decisions":[{"text":"水曜に決める"}]})",
       R"({"items":[{"title":{"text":"会場を押さえる"},"assignee":"","due":"","time":"01:30","parent":""}]})",
       R"({"groups":[{"title":"書類","members":[{"n":0},{"n":1}]}]})", R"({"choices":[{"n":0,"choice":{"text":"B"}}]})"},
      {R"({"topics":"0|見積もりの段取り"})", R"({"points":"三件送る","decisions":[]})", R"({"items":"会場を押さえる"})",
       R"({"groups":"書類: 0, 1"})", R"({"choices":"0: B"})"},
      {R"({"topics":"0|見積もりの段取り"})", R"({"points":[],"decisions":"水曜に決める"})", R"({"items":"会場を押さえる"})",
       R"({"groups":"書類: 0, 1"})", R"({"choices":"0: B"})"},
      {R"({"topics":[{"n":0,"title":{"text":"見積もりの段取り"}}]})", R"({"points":[{"text":"三件送る"}],"decisions":[]})",
       R"({"items":[{"title":{"text":"会場を押さえる"}}]})", R"({"groups":[{"title":{"text":"書類"},"members":[0,1]}]})",
       R"({"choices":[{"n":0,"choice":{"text":"B"}}]})"},
      {"{}", R"({"decisions":[]})", "{}", "{}", "{}"},
      {R"({"topics":null})", R"({"points":null,"decisions":[]})", R"({"items":null})", R"({"groups":null})",
       R"({"choices":null})"},
      {R"({"話題":[{"n":0,"title":"見積もりの段取り"}]})", R"({"要点":["三件送る"],"decisions":[]})",
       R"({"タスク":[{"title":"会場を押さえる"}]})", R"({"まとめ":[{"title":"書類","members":[0,1]}]})",
       R"({"選択":[{"n":0,"choice":"B"}]})"},
  };
  int kind = 2;
  if (request.system == MinutesMaker::kBoundaryInstructions) kind = 0;
  if (request.system == MinutesMaker::kSummaryInstructions) kind = 1;
  if (request.system == TaskExtractor::kGroupingInstructions) kind = 3;
  if (request.system == TranscriptJudge::kInstructions) kind = 4;
  return kContents[static_cast<int>(shape)][kind];
}

}  // namespace veltovoice::testing
