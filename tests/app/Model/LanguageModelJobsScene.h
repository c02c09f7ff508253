#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QUuid>

#include "app/Model/LiveModel.h"
#include "app/Processing/MinutesMaker.h"
#include "app/Processing/TaskExtractor.h"
#include "tests/support/LanguageModelFake.h"

// The scene of the language-model job tests, shared by the test and the child process it kills: a
// meeting with minutes and extracted tasks, what the server answers, and the edits a user makes
// while a job runs.
namespace veltovoice::testing {

enum class LanguageModelJob { minutes, reextraction, afterRecording, regrouping };

inline const char* jobName(LanguageModelJob job) {
  switch (job) {
    case LanguageModelJob::minutes: return "minutes";
    case LanguageModelJob::reextraction: return "reextraction";
    case LanguageModelJob::afterRecording: return "afterRecording";
    case LanguageModelJob::regrouping: return "regrouping";
  }
  return "";
}

inline std::optional<LanguageModelJob> jobNamed(const std::string& name) {
  for (LanguageModelJob job : {LanguageModelJob::minutes, LanguageModelJob::reextraction,
                               LanguageModelJob::afterRecording, LanguageModelJob::regrouping}) {
    if (name == jobName(job)) return job;
  }
  return std::nullopt;
}

inline std::string repeated(const std::string& character, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += character;
  return text;
}

inline LiveSegment meetingSentence(std::string text, double start) {
  LiveSegment segment;
  segment.text = std::move(text);
  segment.start = start;
  segment.speaker = 0;
  return segment;
}

inline TaskItem extractedTask(std::string title, double sourceStart) {
  TaskItem task;
  task.title = std::move(title);
  task.sourceStart = sourceStart;
  return task;
}

// Five sentences, four chunks for every request kind (the long ones stand alone); scanned for
// tasks up to the third, so that the road after a recording has two long sentences to scan.
inline VoiceSession earlierMeeting() {
  VoiceSession session;
  session.title = "定例会議";
  session.segments = {meetingSentence(repeated("あ", 700), 1), meetingSentence(repeated("い", 700), 30),
                      meetingSentence("来週までに見積書を送ります。", 60),
                      meetingSentence(repeated("う", 700), 90), meetingSentence(repeated("え", 700), 100)};
  TopicTag topic;
  topic.title = "来週の予定";
  topic.startSegmentID = session.segments.front().id;
  topic.points = {"見積書を送る", "日程を決める"};
  topic.decisions = {"金曜までに送る", "水曜に集まる"};
  session.topics = std::vector<TopicTag>{topic};
  session.tasks = std::vector<TaskItem>{extractedTask("見積書を送る", 60), extractedTask("日程を決める", 60)};
  session.tasksScannedThrough = 60;
  session.markdownFile = LiveModel::idText(session.id) + ".md";
  return session;
}

// A well answering server's answer to each kind of request.
inline testsupport::LanguageModelFake::Answer meetingAnswer(const testsupport::LanguageModelFake::Request& request) {
  using Fake = testsupport::LanguageModelFake;
  if (request.system == MinutesMaker::kBoundaryInstructions) {
    return Fake::content(R"({"topics":[{"n":0,"title":"見積もりの段取り"}]})");
  }
  if (request.system == MinutesMaker::kSummaryInstructions) {
    return Fake::content(R"({"points":["三件送る"],"decisions":["水曜に決める"]})");
  }
  if (request.system == TaskExtractor::kGroupingInstructions) {
    return Fake::content(R"({"groups":[{"title":"書類","members":[0,1]}]})");
  }
  return Fake::content(
      R"({"items":[{"title":"会場を押さえる","assignee":"","due":"","time":"01:30","parent":""}]})");
}

// The request of the job whose answer the tests hold (counting from 0): the first summary after
// four answered boundary chunks, the second extraction chunk after one answered, the one grouping.
inline std::size_t heldRequest(LanguageModelJob job) {
  switch (job) {
    case LanguageModelJob::minutes: return 4;
    case LanguageModelJob::reextraction: return 1;
    case LanguageModelJob::afterRecording: return 1;
    case LanguageModelJob::regrouping: return 0;
  }
  return 0;
}

// What a failure notice of the job says before the reason.
inline std::string failureWords(LanguageModelJob job) {
  switch (job) {
    case LanguageModelJob::minutes: return "議事録を作れませんでした: ";
    case LanguageModelJob::reextraction:
    case LanguageModelJob::afterRecording: return "タスクを抜き出せませんでした: ";
    case LanguageModelJob::regrouping: return "タスクをまとめられませんでした: ";
  }
  return "";
}

// Where a request of the job goes wrong: after some requests were answered well, or from the first.
enum class Reach { later, every };

// The first request that goes wrong (counting from 0): for the minutes the first summary, after the
// four boundary chunks; for a re-extraction the second chunk; after a recording the chunk of the
// last sentence, after one of the scanned sentences was answered (the first two chunks are
// context); the one grouping.
inline std::size_t firstWrong(LanguageModelJob job, Reach reach) {
  if (reach == Reach::every) return 0;
  switch (job) {
    case LanguageModelJob::minutes: return 4;
    case LanguageModelJob::reextraction: return 1;
    case LanguageModelJob::afterRecording: return 3;
    case LanguageModelJob::regrouping: return 0;
  }
  return 0;
}

inline void startJob(LiveModel& model, const QUuid& id, LanguageModelJob job) {
  switch (job) {
    case LanguageModelJob::minutes: model.makeMinutes(id); break;
    case LanguageModelJob::reextraction: model.reextractTasks(id); break;
    case LanguageModelJob::afterRecording: model.extractTasksIfNeeded(id, false); break;
    case LanguageModelJob::regrouping: model.regroupTasks(id); break;
  }
}

// What a user does while the job runs: adds and names a task, gives an extracted task a due date,
// corrects a sentence and renames the conversation (and tries to rename the topic, which a running
// minutes job does not let happen). Returns the added task's id.
inline QUuid editMeanwhile(LiveModel& model, const QUuid& id) {
  const VoiceSession& session = *model.session(id);
  const QUuid topic = session.topics->front().id;
  const QUuid corrected = session.segments[2].id;
  QUuid dated;
  for (const TaskItem& task : *session.tasks) {
    if (task.title == "日程を決める") dated = task.id;
  }
  const QUuid added = model.addTask(id);
  model.updateTask(id, added, [](TaskItem& task) { task.title = "会場を予約する"; });
  model.updateTask(id, dated, [](TaskItem& task) { task.due = "水曜"; });
  model.updateText(corrected, "来週までに見積書を三件送ります。");
  model.renameSession(id, "定例会議（第2回）");
  if (model.topicsLocked(id)) model.renameTopic(id, topic, "名前を変えた話題");
  return added;
}

// `before` with the edits of editMeanwhile(), the added task being `added`.
inline VoiceSession withEdits(VoiceSession before, const QUuid& added) {
  TaskItem task;
  task.id = added;
  task.title = "会場を予約する";
  task.manual = true;
  for (TaskItem& extracted : *before.tasks) {
    if (extracted.title == "日程を決める") extracted.due = "水曜";
  }
  before.tasks->push_back(task);
  before.segments[2].text = "来週までに見積書を三件送ります。";
  before.segments[2].edited = true;
  before.title = "定例会議（第2回）";
  return before;
}

}  // namespace veltovoice::testing
