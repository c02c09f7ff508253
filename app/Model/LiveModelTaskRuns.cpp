#include "app/Model/LiveModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <QPointer>

#include "app/Model/AppLog.h"
#include "app/Model/Clock.h"
#include "platform/lm/SystemLanguageModel.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"

namespace veltovoice {

namespace {

const std::string kExtractingText = "タスクを抜き出しています…";
const std::string kRegroupingText = "タスクをまとめています…";
// While recording, a run waits until more than this many characters have come together.
constexpr std::size_t kLiveThreshold = 399;
constexpr std::size_t kContextSentences = 3;

double startOrInfinity(const LiveSegment& segment) {
  return segment.start.value_or(std::numeric_limits<double>::infinity());
}

TaskItem automaticTask(std::string title) {
  TaskItem task;
  task.title = std::move(title);
  return task;
}

// Inserts `task` as the last child of `parent`, whose subtree ends at `last`: right after it, or
// at the end when the parent is not in the list.
void insertAsLastChild(std::vector<TaskItem>& tasks, const QUuid& parent,
                       std::optional<std::size_t> last, TaskItem task) {
  task.parentID = parent;
  const std::size_t at = last ? std::min(*last + 1, tasks.size()) : tasks.size();
  tasks.insert(tasks.begin() + static_cast<std::ptrdiff_t>(at), std::move(task));
}

// Whether the user changed an automatic task while a run was under way; folding a parent open or
// shut does not count.
bool touched(const TaskItem& now, const TaskItem& atStart) {
  TaskItem compared = now;
  compared.collapsed = atStart.collapsed;
  return compared != atStart;
}

std::string skipNotice(const std::vector<TaskExtractor::Skip>& skips) {
  std::string ranges;
  for (const TaskExtractor::Skip& skip : skips) {
    if (!ranges.empty()) ranges += "、";
    ranges += skip.range;
  }
  return ranges + " の部分は、言語モデルが応じなかったためタスクを抜き出せませんでした（" +
         skips.front().reason + "）。詳しくはヘルプ →「ログを開く」。";
}

}  // namespace

// What one extraction run carries from its start to its end.
struct LiveModel::TaskRun {
  std::uint64_t number = 0;
  std::vector<std::string> lines;
  std::vector<std::string> outline;
  // The lines sent before the sentences to scan.
  std::size_t contextLines = 0;
  // The sentences to scan, in the order of their lines after the context.
  std::vector<LiveSegment> scanning;
  // The lines up to the end of the last chunk the model answered.
  std::size_t linesDone = 0;
  // The greatest start among the scanned sentences; nothing when none has one.
  std::optional<double> scannedThrough;
  // The scanned sentences without a start.
  std::set<QUuid> startless;
  // What the run found, batch after batch; it reaches the conversation only when the run ends well.
  std::vector<TaskExtractor::Found> found;
  // A re-extraction: the automatic tasks as they were at its start, which its result replaces.
  std::optional<std::vector<TaskItem>> replacing;
  // The time spans, in seconds from and up to, of the stretches the model declined.
  std::vector<std::pair<double, double>> declinedSpans;

  // The sentences to scan, as positions in `scanning`, that the run's lines from `firstLine` up to
  // `endLine` hold: the context lines before them hold none.
  std::pair<std::size_t, std::size_t> scannedBy(std::size_t firstLine, std::size_t endLine) const {
    const auto at = [&](std::size_t line) { return std::min(line - std::min(line, contextLines), scanning.size()); };
    return {at(firstLine), at(endLine)};
  }

  // The earliest and the latest start among the sentences to scan from `begin` up to `end`, as
  // their lines' heads show them (whole seconds); nothing when none has a start.
  std::optional<std::pair<double, double>> headSpan(std::size_t begin, std::size_t end) const {
    std::optional<std::pair<double, double>> span;
    for (std::size_t i = begin; i < end; ++i) {
      if (!scanning[i].start) continue;
      const double head = std::floor(*scanning[i].start);
      span = span ? std::make_pair(std::min(span->first, head), std::max(span->second, head))
                  : std::make_pair(head, head);
    }
    return span;
  }

  // Takes what a chunk found. A time is read within the chunk's own stretch: a model that writes
  // only the minutes of a line past the hour, or the time of a context line, would put the task
  // where it was not said, and a later run that declines that stretch would take it for another's.
  void takeFound(std::vector<TaskExtractor::Found> batch, std::size_t firstLine, std::size_t endLine) {
    const auto [begin, end] = scannedBy(firstLine, endLine);
    const auto span = headSpan(begin, end);
    for (TaskExtractor::Found& item : batch) {
      const auto time = span ? TaskExtractor::secondsWithin(item.time, span->first, span->second) : std::nullopt;
      item.time = time ? clock(*time) : std::string();
    }
    found.insert(found.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    linesDone = endLine;
  }

  // Keeps the span of a declined stretch: from its first sentence's start (as whole seconds, as
  // its lines show it) up to the next stretch's first.
  void noteDeclined(const TaskExtractor::Skip& skip) {
    const auto [from, to] = scannedBy(skip.firstLine, skip.firstLine + skip.lineCount);
    const auto firstStart = [&](std::size_t begin, std::size_t end) {
      double first = std::numeric_limits<double>::infinity();
      for (std::size_t i = begin; i < end; ++i) {
        if (scanning[i].start) first = std::min(first, *scanning[i].start);
      }
      return first;
    };
    declinedSpans.emplace_back(std::floor(firstStart(from, to)), firstStart(to, scanning.size()));
  }

  // Whether a task the run would replace was said in a stretch the model declined, or may have
  // been: without a source time nothing says it was not.
  bool saidWhereDeclined(const TaskItem& task) const {
    if (declinedSpans.empty()) return false;
    if (!task.sourceStart) return true;
    return std::any_of(declinedSpans.begin(), declinedSpans.end(), [&](const auto& span) {
      return span.first <= *task.sourceStart && *task.sourceStart < span.second;
    });
  }

  // Sets the scanned point and the startless sentences to the first `count` sentences scanned.
  void markScanned(std::size_t count) {
    scannedThrough.reset();
    startless.clear();
    for (std::size_t i = 0; i < count && i < scanning.size(); ++i) {
      const LiveSegment& segment = scanning[i];
      if (segment.start) {
        scannedThrough = std::max(scannedThrough.value_or(*segment.start), *segment.start);
      } else {
        startless.insert(segment.id);
      }
    }
  }
};

bool LiveModel::languageModelUsable(bool notify) {
  if (!services_.languageModel) return false;
  const auto availability = services_.languageModel->availability();
  if (availability.isAvailable()) return true;
  if (notify) {
    setNotice(Notice{TaskExtractor::availabilityText(*availability.unavailableReason), std::nullopt});
  }
  return false;
}

std::string LiveModel::transcriptLine(const VoiceSession& session, const LiveSegment& segment) {
  std::string line = "[" + (segment.start ? clock(*segment.start) : std::string("--:--")) + "] ";
  if (segment.speaker) line += session.speakerName(*segment.speaker) + "：";
  std::string text = segment.text;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return line + text;
}

// ---- Incremental extraction ------------------------------------------------------------------------

void LiveModel::extractTasksIfNeeded(const QUuid& id, bool live) {
  if (!languageModelUsable(false)) return;
  if (taskJobs_.contains(id)) return;
  const VoiceSession* found = session(id);
  if (!found) return;

  const double scannedThrough = found->tasksScannedThrough.value_or(-1);
  const auto startless = startlessScanned_.find(id);
  const auto scannedWithoutStart = [&](const LiveSegment& segment) {
    return !segment.start && startless != startlessScanned_.end() && startless->second.count(segment.id);
  };
  std::vector<LiveSegment> pending;
  std::vector<LiveSegment> context;
  for (const LiveSegment& segment : found->segments) {
    if (startOrInfinity(segment) > scannedThrough) {
      if (!scannedWithoutStart(segment)) pending.push_back(segment);
    } else {
      context.push_back(segment);
    }
  }
  if (pending.empty()) return;

  if (live) {
    pending.pop_back();
    std::size_t characters = 0;
    for (const LiveSegment& segment : pending) characters += platform::text::graphemeCount(segment.text);
    if (pending.empty() || characters <= kLiveThreshold) return;
  }
  if (context.size() > kContextSentences) context.erase(context.begin(), context.end() - kContextSentences);
  runTaskExtraction(id, pending, context);
}

// ---- Re-extraction --------------------------------------------------------------------------------

void LiveModel::reextractTasks(const QUuid& id) {
  if (!languageModelUsable(true)) return;
  if (const ConversationJobs::Handle* running = taskJobs_.find(id)) {
    ConversationJobs::Handle cancelled = *running;
    cancelled.stop.request_stop();
    taskJobs_.finish(id, cancelled.run);
    // The cancelled job leaves its text to whoever owns the conversation next; nobody may.
    if (const auto text = jobs_.find(id);
        text != jobs_.end() && (text->second == kExtractingText || text->second == kRegroupingText)) {
      setJob(id, std::nullopt);
    }
  }
  const VoiceSession* found = session(id);
  if (!found) return;
  std::vector<TaskItem> replacing;
  for (const TaskItem& task : found->tasks.value_or(std::vector<TaskItem>{})) {
    if (!task.manual && !task.done) replacing.push_back(task);
  }
  const std::vector<LiveSegment> segments = found->segments;
  runTaskExtraction(id, segments, {}, std::move(replacing));
}

// ---- One run ----------------------------------------------------------------------------------------

void LiveModel::runTaskExtraction(const QUuid& id, const std::vector<LiveSegment>& segments,
                                  const std::vector<LiveSegment>& context,
                                  std::optional<std::vector<TaskItem>> replacing) {
  const VoiceSession* found = session(id);
  if (!found) return;
  auto run = std::make_shared<TaskRun>();
  for (const LiveSegment& segment : context) run->lines.push_back(transcriptLine(*found, segment));
  run->contextLines = context.size();
  for (const LiveSegment& segment : segments) run->lines.push_back(transcriptLine(*found, segment));
  run->scanning = segments;
  run->markScanned(segments.size());
  if (replacing) {
    // The model is told only of the tasks that will stay.
    VoiceSession staying = *found;
    if (staying.tasks) {
      std::erase_if(*staying.tasks, [&](const TaskItem& task) {
        return std::find(replacing->begin(), replacing->end(), task) != replacing->end();
      });
    }
    run->outline = staying.taskOutline();
  } else {
    run->outline = found->taskOutline();
  }
  run->replacing = std::move(replacing);
  if (liveID_ != id) setJob(id, kExtractingText);
  const ConversationJobs::Handle handle = taskJobs_.start(id);
  run->number = handle.run;
  taskExtractionJob(id, std::move(run), handle.stop.get_token());
}

QCoro::Task<> LiveModel::taskExtractionJob(QUuid id, std::shared_ptr<TaskRun> run, std::stop_token stop) {
  QPointer<LiveModel> self(this);
  auto onChunk = [run](const std::vector<TaskExtractor::Found>& batch, std::size_t firstLine, std::size_t endLine) {
    run->takeFound(batch, firstLine, endLine);
  };
  bool failed = false;
  try {
    auto extracting = TaskExtractor::extract(services_.languageModel, run->lines, run->outline,
                                             std::move(onChunk), stop);
    const std::vector<TaskExtractor::Skip> skips = co_await std::move(extracting);
    if (!self) co_return;
    // An answer that came in as the run was cancelled must not move the point of the new run.
    platform::CancellationError::throwIfRequested(stop);
    for (const TaskExtractor::Skip& skip : skips) {
      AppLog::error("タスク抜き出しを飛ばした: 会話 " + idText(id) + " " + skip.range + " " + skip.reason +
                    (skip.detail.empty() ? "" : " (" + skip.detail + ")"));
      run->noteDeclined(skip);
    }
    if (applyTaskRun(id, *run)) saveThenTell(id, JobEnd::failed, skips.empty() ? "" : skipNotice(skips));
  } catch (const platform::CancellationError&) {
  } catch (const std::exception& error) {
    failed = true;
    AppLog::error("タスク抜き出しの失敗: 会話 " + idText(id) + " " + AppLog::describe(error));
    if (self) {
      // A run that only adds keeps what the chunks before the failure found, and scans the rest
      // next time; a re-extraction has nothing short of its whole result to put in place.
      const bool partly = !run->replacing && !stop.stop_requested() && run->linesDone > run->contextLines;
      if (partly) run->markScanned(run->linesDone - run->contextLines);
      if (partly && applyTaskRun(id, *run)) {
        saveThenTell(id, JobEnd::failed, "タスクを抜き出せませんでした: " + failureText(error));
      } else {
        tellFailure(id, "タスクを抜き出せませんでした: ", error);
      }
    }
  }
  if (!self) co_return;
  // A run cancelled by re-extraction leaves the run that replaced it alone.
  if (!taskJobs_.finish(id, run->number)) co_return;
  endTaskExtraction(id, failed);
}

bool LiveModel::applyTaskRun(const QUuid& id, const TaskRun& run) {
  // A title still being typed in a task row is the user's edit of that task.
  emit openEditsWanted(id);
  std::vector<TaskExtractor::Found> found = run.found;
  const bool present = editSession(id, [&](VoiceSession& s) {
    if (run.replacing) {
      std::vector<TaskItem>& tasks = *(s.tasks = s.tasks.value_or(std::vector<TaskItem>{}));
      // What the user deleted meanwhile stays deleted: the run's own find of it is not added.
      std::vector<std::string> notAgain;
      for (const TaskItem& old : *run.replacing) {
        const auto same = [&](const TaskItem& task) { return task.id == old.id; };
        if (std::none_of(tasks.begin(), tasks.end(), same)) notAgain.push_back(old.title);
      }
      std::erase_if(tasks, [&](TaskItem& task) {
        const auto atStart = std::find_if(run.replacing->begin(), run.replacing->end(),
                                          [&](const TaskItem& old) { return old.id == task.id; });
        if (atStart == run.replacing->end()) return false;
        if (touched(task, *atStart)) {
          // The user's hand makes it theirs.
          task.manual = true;
        } else if (!run.saidWhereDeclined(task)) {
          return true;
        }
        // Kept, as the user's or for a stretch without an answer to replace it: the run's own find
        // of it is not added beside it.
        notAgain.push_back(task.title);
        return false;
      });
      std::erase_if(found, [&](const TaskExtractor::Found& item) {
        return std::any_of(notAgain.begin(), notAgain.end(),
                           [&](const std::string& title) { return TaskExtractor::similar(title, item.title); });
      });
      s.tasksScannedThrough.reset();
    }
    insert(found, s);
    if (run.scannedThrough) {
      s.tasksScannedThrough = std::max(*run.scannedThrough, s.tasksScannedThrough.value_or(-1));
    }
  });
  if (!present) return false;
  if (run.replacing) startlessScanned_.erase(id);
  if (!run.startless.empty()) startlessScanned_[id].insert(run.startless.begin(), run.startless.end());
  return true;
}

void LiveModel::endTaskExtraction(const QUuid& id, bool failed) {
  if (const auto text = jobs_.find(id); text != jobs_.end() && text->second == kExtractingText) {
    setJob(id, std::nullopt);
  }
  // Without the language model the minutes could only put up its notice, which nobody asked for.
  if (liveID_ != id && languageModelUsable(false)) {
    const VoiceSession* found = session(id);
    if (!found || !found->topics) makeMinutes(id);
  }
  // After a failure the same sentences would fail again at once; the next sentence, the end of the
  // recording or the user tries again.
  if (!failed) extractTasksIfNeeded(id, liveID_ == id);
}

void LiveModel::insert(const std::vector<TaskExtractor::Found>& found, VoiceSession& session) {
  std::vector<TaskItem> tasks = session.tasks.value_or(std::vector<TaskItem>{});
  for (const TaskExtractor::Found& item : found) {
    TaskItem task = automaticTask(item.title);
    task.assignee = item.assignee;
    task.due = item.due;
    task.sourceStart = TaskExtractor::seconds(item.time);
    const std::string parentName = platform::text::trimBlanks(item.parent);
    if (parentName.empty() || TaskExtractor::similar(parentName, item.title)) {
      tasks.push_back(std::move(task));
      continue;
    }
    auto parent = std::find_if(tasks.begin(), tasks.end(), [&](const TaskItem& candidate) {
      return TaskExtractor::similar(candidate.title, parentName);
    });
    QUuid parentID;
    if (parent != tasks.end()) {
      parentID = parent->id;
    } else {
      tasks.push_back(automaticTask(parentName));
      parentID = tasks.back().id;
    }
    insertAsLastChild(tasks, parentID, lastDescendantIndex(parentID, tasks), std::move(task));
  }
  session.tasks = std::move(tasks);
}

// ---- Regrouping -------------------------------------------------------------------------------------

void LiveModel::regroupTasks(const QUuid& id) {
  if (!languageModelUsable(true)) return;
  if (taskJobs_.contains(id)) return;
  const VoiceSession* found = session(id);
  if (!found) return;
  std::vector<TaskItem> snapshot = found->tasks.value_or(std::vector<TaskItem>{});
  std::set<QUuid> parents;
  for (const TaskItem& task : snapshot) {
    if (task.parentID) parents.insert(*task.parentID);
  }
  std::vector<TaskItem> candidates;
  for (const TaskItem& task : snapshot) {
    if (!parents.count(task.id)) candidates.push_back(task);
  }
  if (candidates.size() < 2) return;
  setJob(id, kRegroupingText);
  const ConversationJobs::Handle handle = taskJobs_.start(id);
  regroupJob(id, handle.run, std::move(candidates), std::move(snapshot), handle.stop.get_token());
}

QCoro::Task<> LiveModel::regroupJob(QUuid id, std::uint64_t run, std::vector<TaskItem> candidates,
                                    std::vector<TaskItem> snapshot, std::stop_token stop) {
  QPointer<LiveModel> self(this);
  try {
    std::vector<std::string> titles;
    for (const TaskItem& task : candidates) titles.push_back(task.title);
    auto asking = TaskExtractor::regroup(services_.languageModel, std::move(titles), stop);
    const std::vector<TaskExtractor::Group> groups = co_await std::move(asking);
    if (!self) co_return;
    platform::CancellationError::throwIfRequested(stop);
    editSession(id, [&](VoiceSession& s) {
      std::vector<TaskItem> tasks = s.tasks.value_or(std::vector<TaskItem>{});
      applyGroups(groups, candidates, snapshot, tasks);
      s.tasks = std::move(tasks);
    });
    saveNow(id);
  } catch (const platform::CancellationError&) {
  } catch (const std::exception& error) {
    AppLog::error("タスクのまとめ直しの失敗: 会話 " + idText(id) + " " + AppLog::describe(error));
    if (self) tellFailure(id, "タスクをまとめられませんでした: ", error);
  }
  if (!self) co_return;
  // A regrouping cancelled by re-extraction leaves the new run's entry and text alone.
  if (!taskJobs_.finish(id, run)) co_return;
  setJob(id, std::nullopt);
}

void LiveModel::applyGroups(const std::vector<TaskExtractor::Group>& groups,
                            const std::vector<TaskItem>& candidates,
                            const std::vector<TaskItem>& snapshot, std::vector<TaskItem>& tasks) {
  const auto isCandidate = [&](const TaskItem& task) {
    return std::find(candidates.begin(), candidates.end(), task) != candidates.end();
  };
  for (const TaskExtractor::Group& group : groups) {
    if (group.members.empty()) continue;
    const auto parent = std::find_if(tasks.begin(), tasks.end(), [&](const TaskItem& task) {
      return TaskExtractor::similar(task.title, group.title) && !isCandidate(task);
    });
    QUuid parentID;
    if (parent != tasks.end()) {
      parentID = parent->id;
    } else {
      tasks.push_back(automaticTask(group.title));
      parentID = tasks.back().id;
    }
    for (const int member : group.members) {
      if (member < 0 || static_cast<std::size_t>(member) >= candidates.size()) continue;
      const QUuid memberID = candidates[static_cast<std::size_t>(member)].id;
      const auto moving = std::find_if(tasks.begin(), tasks.end(),
                                       [&](const TaskItem& task) { return task.id == memberID; });
      if (moving == tasks.end() || memberID == parentID) continue;
      // A moved task may have become a parent of an earlier group; never under its own subtree.
      if (isDescendant(parentID, memberID, tasks)) continue;
      TaskItem task = std::move(*moving);
      tasks.erase(moving);
      insertAsLastChild(tasks, parentID, lastDescendantIndex(parentID, tasks), std::move(task));
    }
  }

  std::set<QUuid> formerParents;
  for (const TaskItem& task : snapshot) {
    if (task.parentID) formerParents.insert(*task.parentID);
  }
  std::set<QUuid> parents;
  for (const TaskItem& task : tasks) {
    if (task.parentID) parents.insert(*task.parentID);
  }
  std::erase_if(tasks, [&](const TaskItem& task) {
    return !task.manual && !task.done && !task.sourceStart && formerParents.count(task.id) &&
           !parents.count(task.id);
  });
}

}  // namespace veltovoice
