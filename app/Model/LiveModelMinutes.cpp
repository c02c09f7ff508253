#include "app/Model/LiveModel.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <QPointer>
#include <QSet>
#include <fmt/format.h>

#include "app/Model/AppLog.h"
#include "app/Model/Clipboard.h"
#include "app/Model/Clock.h"
#include "app/Model/UserLocale.h"
#include "app/Processing/TaskExtractor.h"
#include "platform/lm/GenerationError.h"
#include "platform/lm/SystemLanguageModel.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/DateFormat.h"

namespace veltovoice {

namespace {

const std::string kBoundaryPhase = "話題を区切っています…";
constexpr int kShortSpanRows = 9;
constexpr double kShortSpanSeconds = 120;

// The boundaries that name a row of the snapshot, so that every topic has its sentence.
std::vector<MinutesMaker::Boundary> withinRows(std::vector<MinutesMaker::Boundary> boundaries,
                                               std::size_t count) {
  std::erase_if(boundaries, [&](const MinutesMaker::Boundary& boundary) {
    return boundary.index < 0 || static_cast<std::size_t>(boundary.index) >= count;
  });
  return boundaries;
}

// The job's topics on the sentences as they are now: a topic whose start sentence was removed while
// the job ran moves to the next sentence of the snapshot still there, else to the previous one; one
// left without a sentence, or moved onto a sentence an earlier topic starts at, is dropped.
std::vector<TopicTag> placedTopics(std::vector<TopicTag> topics, const std::vector<QUuid>& snapshot,
                                   const std::vector<LiveSegment>& segments) {
  QSet<QUuid> present;
  for (const LiveSegment& segment : segments) present.insert(segment.id);
  const auto survivor = [&](const QUuid& start) -> std::optional<QUuid> {
    if (present.contains(start)) return start;
    const auto at = std::find(snapshot.begin(), snapshot.end(), start);
    const auto later = std::find_if(at, snapshot.end(), [&](const QUuid& id) { return present.contains(id); });
    if (later != snapshot.end()) return *later;
    const auto earlier = std::find_if(std::make_reverse_iterator(at), snapshot.rend(),
                                      [&](const QUuid& id) { return present.contains(id); });
    if (earlier != snapshot.rend()) return *earlier;
    return std::nullopt;
  };
  std::vector<TopicTag> placed;
  QSet<QUuid> taken;
  for (TopicTag& topic : topics) {
    const std::optional<QUuid> start = survivor(topic.startSegmentID);
    if (!start || (*start != topic.startSegmentID && taken.contains(*start))) continue;
    taken.insert(*start);
    topic.startSegmentID = *start;
    placed.push_back(std::move(topic));
  }
  return placed;
}

// Whether the conversation's minutes say anything beyond their headings.
bool holdsMinutes(const VoiceSession& session) {
  const std::vector<TopicTag>& topics = session.topics ? *session.topics : std::vector<TopicTag>{};
  return std::any_of(topics.begin(), topics.end(),
                     [](const TopicTag& topic) { return !topic.points.empty() || !topic.decisions.empty(); });
}

// The declined parts as the user knows them: "話題「<title>」", or the stretch's times.
std::string declinedParts(const std::vector<MinutesMaker::Declined>& declined,
                          const std::vector<std::optional<double>>& starts) {
  const auto stamp = [&](int row) {
    const bool known = row >= 0 && static_cast<std::size_t>(row) < starts.size() && starts[static_cast<std::size_t>(row)];
    return known ? clock(*starts[static_cast<std::size_t>(row)]) : std::string("?");
  };
  std::string parts;
  for (const MinutesMaker::Declined& part : declined) {
    if (!parts.empty()) parts += "、";
    parts += part.topic.empty() ? stamp(part.firstIndex) + "〜" + stamp(part.lastIndex) + " の部分"
                                : "話題「" + part.topic + "」";
  }
  return parts;
}

// What the user is told of the declined parts, with the first one's reason.
std::string declinedText(const std::vector<MinutesMaker::Declined>& declined,
                         const std::vector<std::optional<double>>& starts) {
  return declinedParts(declined, starts) + "は、言語モデルが応じなかったため議事録にまとめられませんでした（" +
         declined.front().reason + "）。";
}

const std::string kSeeTheLog = "詳しくはヘルプ →「ログを開く」。";

}  // namespace

void LiveModel::makeMinutes(const QUuid& id) {
  const auto availability = services_.languageModel->availability();
  if (!availability.isAvailable()) {
    setNotice(Notice{TaskExtractor::availabilityText(*availability.unavailableReason), std::nullopt});
    return;
  }
  if (liveID_ == id || minutesJobs_.contains(id)) return;
  if (!session(id)) return;
  // A title still being typed in a heading belongs to the minutes the job starts from.
  emit openEditsWanted(id);
  const VoiceSession* found = session(id);
  if (!found) return;

  MinutesRows rows;
  for (std::size_t i = 0; i < found->segments.size(); ++i) {
    const LiveSegment& segment = found->segments[i];
    const bool named = segment.speaker && *segment.speaker >= 0;
    rows.lines.push_back(MinutesMaker::Line{static_cast<int>(i),
                                            named ? found->speakerName(*segment.speaker) : "話者",
                                            segment.text});
    rows.ids.push_back(segment.id);
    rows.starts.push_back(segment.start);
  }

  setJob(id, kBoundaryPhase);
  const ConversationJobs::Handle handle = minutesJobs_.start(id);
  runJob(minutesJobs_, id, handle.run,
         minutesJob(id, std::move(rows), handle.stop.get_token()),
         [this, id](const std::exception& error) { minutesFailed(id, error); });
}

QCoro::Task<> LiveModel::minutesJob(QUuid id, MinutesRows rows, std::stop_token stop) {
  QPointer<LiveModel> self(this);
  const std::shared_ptr<platform::SystemLanguageModel> model = services_.languageModel;
  const int count = static_cast<int>(rows.lines.size());

  // The parts the model declined: minutes without them say less than the ones they would replace.
  std::vector<MinutesMaker::Declined> declined;
  const MinutesMaker::OnDeclined onDeclined = [&declined](const MinutesMaker::Declined& part) {
    declined.push_back(part);
  };

  // MinutesMaker reports on the GUI thread, so the text is set at once.
  auto finding = MinutesMaker::boundaries(
      model, rows.lines,
      [self, id](double fraction) {
        if (self) self->setJob(id, progressText(kBoundaryPhase, fraction));
      },
      onDeclined, stop);
  const std::vector<MinutesMaker::Boundary> found = co_await std::move(finding);
  if (!self) co_return;

  // The topics stay with the job until it ends well, so that whatever ends it leaves the stored
  // minutes as they were.
  const std::vector<MinutesMaker::Boundary> kept =
      coarsen(withinRows(found, rows.lines.size()), rows.starts, count);
  std::vector<TopicTag> topics;
  for (const MinutesMaker::Boundary& boundary : kept) {
    TopicTag topic;
    topic.title = boundary.title;
    topic.startSegmentID = rows.ids[static_cast<std::size_t>(boundary.index)];
    topics.push_back(std::move(topic));
  }

  bool asked = false;
  bool answered = false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    setJob(id, fmt::format("議事録をまとめています… {}/{}", i + 1, kept.size()));
    const int from = kept[i].index;
    const int to = i + 1 < kept.size() ? kept[i + 1].index : count;
    if (from >= to) continue;
    std::vector<MinutesMaker::Line> lines(rows.lines.begin() + from, rows.lines.begin() + to);
    auto summarizing = MinutesMaker::summarize(model, topics[i].title, std::move(lines), onDeclined, stop);
    const std::optional<MinutesMaker::Summary> summary = co_await std::move(summarizing);
    if (!self) co_return;
    asked = true;
    if (!summary) continue;
    answered = true;
    topics[i].points = summary->points;
    topics[i].decisions = summary->decisions;
  }
  // An answer that came in as the job was stopped is not applied.
  platform::CancellationError::throwIfRequested(stop);
  // Headings without a single summary would replace the stored minutes with less than they hold.
  if (asked && !answered) throw platform::GenerationError::refusal("the model declined every topic");
  if (!declined.empty()) {
    if (const VoiceSession* now = session(id); now && holdsMinutes(*now)) {
      AppLog::error("議事録の失敗: 会話 " + idText(id) + " 言語モデルが応じなかった部分 " +
                    declinedParts(declined, rows.starts));
      showFailure(id, "議事録を作れませんでした: " + declinedText(declined, rows.starts) +
                          "前の議事録をそのまま残しています。" + kSeeTheLog);
      co_return;
    }
  }
  if (editSession(id, [&](VoiceSession& s) { s.topics = placedTopics(std::move(topics), rows.ids, s.segments); })) {
    saveThenTell(id, JobEnd::failed, declined.empty() ? "" : declinedText(declined, rows.starts) + kSeeTheLog);
  }
}

void LiveModel::minutesFailed(const QUuid& id, const std::exception& error) {
  AppLog::error("議事録の失敗: 会話 " + idText(id) + " " + AppLog::describe(error));
  tellFailure(id, "議事録を作れませんでした: ", error);
}

bool LiveModel::topicsLocked(const QUuid& id) const { return minutesJobs_.contains(id); }

std::vector<MinutesMaker::Boundary> LiveModel::coarsen(
    const std::vector<MinutesMaker::Boundary>& boundaries,
    const std::vector<std::optional<double>>& starts, int count) {
  const auto startOf = [&](int row) -> double {
    if (row < 0 || static_cast<std::size_t>(row) >= starts.size()) return 0;
    return starts[static_cast<std::size_t>(row)].value_or(0);
  };
  std::vector<MinutesMaker::Boundary> kept;
  for (std::size_t k = 0; k < boundaries.size(); ++k) {
    const MinutesMaker::Boundary& boundary = boundaries[k];
    if (kept.empty()) {
      kept.push_back(boundary);
      continue;
    }
    if (TaskExtractor::similar(kept.back().title, boundary.title)) continue;
    const int end = k + 1 < boundaries.size() ? boundaries[k + 1].index : count;
    const int rows = std::max(0, end - boundary.index);
    const double duration = rows > 0 ? startOf(end - 1) - startOf(boundary.index) : 0;
    if (rows <= kShortSpanRows && duration < kShortSpanSeconds) continue;
    kept.push_back(boundary);
  }
  return kept;
}

void LiveModel::copyMinutes(const QUuid& id) {
  const VoiceSession* found = session(id);
  if (!found) return;
  std::string text = "# " + found->title + "\n\n- 日時: ";
  text += platform::text::formatDateStyle(unixSecondsFromRecordTime(found->startedAt),
                                          platform::text::DateStyle::long_,
                                          platform::text::TimeStyle::shortened, userLocaleName());
  text += "\n\n";
  text += found->minutesMarkdown();
  const std::vector<std::string> outline = found->taskOutline();
  if (!outline.empty()) {
    text += "## タスク\n\n";
    for (std::size_t i = 0; i < outline.size(); ++i) {
      if (i > 0) text += '\n';
      text += outline[i];
    }
    text += "\n";
  }
  services_.clipboard->setText(text);
}

}  // namespace veltovoice
