/*
 * Builds the conversation model from the application folder and holds its published state. The
 * constructor sweeps temporary files, loads the conversations, repairs and saves recordings a
 * crash cut off, and gathers the start-up notices into one. It then selects the first conversation
 * and follows the language model's availability. Setters go through assign(), so each property
 * signals only on a real change. The list helpers emit the row signals that views depend on. The
 * destructor removes the observer, closes the inbox and requests every stop source the model
 * holds.
 */
#include "app/Model/LiveModel.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <QTimer>

#include "DevadEvev/LiveTranscriber.h"
#include "DevadEvev/RecordingWriter.h"
#include "app/Model/AppLog.h"
#include "app/Model/CrashRecovery.h"
#include "app/Model/LiveModelInbox.h"
#include "app/Model/ModelClock.h"
#include "platform/sys/StandardPaths.h"

namespace veltovoice {

namespace {

// Assigns `value` to `field` and emits `changed` when they differ.
template <typename T, typename Signal>
void assign(LiveModel* model, T& field, const T& value, Signal changed) {
  // An equal value changes nothing and emits nothing.
  if (field == value) return;
  field = value;
  emit(model->*changed)();
}

// The user may want what a newer copy holds: the notice names it, the log says where it lies.
std::optional<std::string> newerCopiesNoticeText(const std::vector<std::filesystem::path>& copies) {
  if (copies.empty()) return std::nullopt;
  std::string names;
  // Only file names reach the notice: copies …/a and …/b give "a、b".
  for (const auto& copy : copies) names += (names.empty() ? "" : "、") + copy.filename().string();
  return "読み込んだ会話ファイルより新しいコピーがあります（読み込んでいません）: " + names;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string joined;
  // Joins with line feeds and adds none after the last line; an empty list gives an empty string.
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

}  // namespace

LiveModel::LiveModel(std::filesystem::path root, LiveModelServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      store_(SessionStore::inFolder(root)),
      modelsDirectory_(root / "Models"),
      lastLevelAt_(services_.clock->now()),
      inbox_(std::make_shared<LiveModelInbox>(this)) {
  // Runs before loadAll() reads the folders and before the repair writes new recordings.
  CrashRecovery::sweepTemporaryFiles(store_);
  std::vector<std::filesystem::path> newerCopies;
  sessions_ = store_.loadAll(&newerCopies);
  // Recordings a crash cut off become ordinary files with their true length.
  const CrashRecovery::RepairedRecordings recovered = CrashRecovery::repairRecordings(store_, sessions_, services_.writeRecording);
  // The repair changed durations only in memory, so each repaired conversation is written here.
  for (const QUuid& id : recovered.repaired) saveNow(id);
  std::vector<std::string> startNotices;
  if (const auto text = CrashRecovery::noticeText(recovered)) startNotices.push_back(*text);
  if (const auto text = newerCopiesNoticeText(newerCopies)) startNotices.push_back(*text);
  // Both start-up notices, when present, share one banner, one per line, with no action.
  if (!startNotices.empty()) setNotice(Notice{joinLines(startNotices), std::nullopt});
  // The store's list comes newest first, so the front is the newest conversation.
  if (!sessions_.empty()) selectedID_ = sessions_.front().id;
  followLanguageModel();
  // Linking starts once the event loop runs, after whoever made the model has set it up.
  QTimer::singleShot(0, this, [this] { linkMissingAudio(); });
}

namespace {

// A refused key, a wrong address or a server without a model is a setting to fix: the log names
// the server the panels mean.
void logSettingToFix(const platform::SystemLanguageModel::Availability& availability, const std::string& models) {
  using Reason = platform::SystemLanguageModel::UnavailableReason;
  // Other reasons log nothing here; `other` is logged by followLanguageModel() with the configured
  // address.
  if (availability.unavailableReason == Reason::accessDenied) {
    AppLog::error("言語モデルのサーバーが API キーを受け付けない: " + models);
  } else if (availability.unavailableReason == Reason::addressNotFound) {
    AppLog::error("言語モデルのサーバーが見つからない: " + models);
  } else if (availability.unavailableReason == Reason::noModelLoaded) {
    AppLog::error("言語モデルのサーバーにモデルがない: " + models);
  }
}

}  // namespace

void LiveModel::followLanguageModel() {
  const auto& model = services_.languageModel;
  // Without a language model, availabilityObserver_ stays empty, so the destructor never touches
  // the absent service.
  if (!model) return;
  const auto availability = model->availability();
  if (availability.unavailableReason == platform::SystemLanguageModel::UnavailableReason::other) {
    AppLog::error("言語モデルのアドレスを使えません: " + model->configuration().url);
  }
  // The probe runs on its own thread: the change reaches the panels through the inbox.
  const std::string models = model->configuration().modelsUrl().value_or(std::string());
  logSettingToFix(availability, models);
  // The callback captures the shared inbox and the address by value, never `this`, and reaches the
  // model only through a post to the inbox.
  availabilityObserver_ = model->addAvailabilityObserver([inbox = inbox_, models](const auto& now) {
    logSettingToFix(now, models);
    inbox->post([](LiveModel& live) { emit live.languageModelAvailabilityChanged(); });
  });
}

LiveModel::~LiveModel() {
  // The observer id exists only when followLanguageModel() found a language model, so
  // services_.languageModel is set here.
  if (availabilityObserver_) services_.languageModel->removeAvailabilityObserver(*availabilityObserver_);
  inbox_->close();
  startStop_.request_stop();
  linkStop_.request_stop();
  // A sleeping ticker wakes, finds the model gone and ends; otherwise its frame would wait forever.
  if (ticker_) ticker_->request_stop();
  if (transcriber_) transcriber_->cancel();
  if (diarizer_) diarizer_->cancel();
  // Pending debounced saves are only asked to stop; their coroutines end when they next wake.
  for (auto& [id, stop] : saveTasks_) stop.request_stop();
  // Running jobs end at their next wait; they find the model gone and touch nothing.
  minutesJobs_.stopAll();
  taskJobs_.stopAll();
  cleanupJobs_.stopAll();
  transcriptJobs_.stopAll();
}

std::filesystem::path LiveModel::defaultRoot() {
  return platform::StandardPaths::applicationSupportDirectory() / "VeltoVoice";
}

// ---- Published state ----------------------------------------------------------------------------

void LiveModel::setSelectedID(const OptionalID& id) {
  assign(this, selectedID_, id, &LiveModel::selectedIDChanged);
}

void LiveModel::setNotice(const OptionalNotice& notice) {
  // Only a change is logged, and only when a notice is set: clearing it logs nothing.
  if (notice_ == notice) return;
  notice_ = notice;
  if (notice) AppLog::info("知らせ: " + notice->text);
  emit noticeChanged();
}

void LiveModel::setJobs(const JobTable& jobs) { assign(this, jobs_, jobs, &LiveModel::jobsChanged); }

void LiveModel::setJob(const QUuid& id, const std::optional<std::string>& text) {
  // Works on a copy so that setJobs() can compare it with the current table; erasing an absent id
  // leaves the table equal, and nothing is signalled.
  JobTable jobs = jobs_;
  if (text) {
    jobs[id] = *text;
  } else {
    jobs.erase(id);
  }
  setJobs(jobs);
}

void LiveModel::setLastSegmentDeletion(const OptionalDeletion& deletion) {
  assign(this, lastSegmentDeletion_, deletion, &LiveModel::lastSegmentDeletionChanged);
}

void LiveModel::setScrollRequest(const OptionalID& id) {
  assign(this, scrollRequest_, id, &LiveModel::scrollRequestChanged);
}

void LiveModel::announcePreferencesChanged() { emit preferencesChanged(); }

void LiveModel::setPhase(Phase phase) { assign(this, phase_, phase, &LiveModel::phaseChanged); }

void LiveModel::setLiveID(const OptionalID& id) {
  assign(this, liveID_, id, &LiveModel::liveIDChanged);
}

void LiveModel::setVolatileText(const std::string& text) {
  assign(this, volatileText_, text, &LiveModel::volatileTextChanged);
}

void LiveModel::setElapsed(double seconds) {
  assign(this, elapsed_, seconds, &LiveModel::elapsedChanged);
}

void LiveModel::setLevels(const Levels& levels) {
  assert(levels.size() <= kMaxLevels);
  assign(this, levels_, levels, &LiveModel::levelsChanged);
}

void LiveModel::setSpeakersAvailable(bool available) {
  assign(this, speakersAvailable_, available, &LiveModel::speakersAvailableChanged);
}

void LiveModel::setStatus(const std::string& status) {
  assign(this, status_, status, &LiveModel::statusChanged);
}

// ---- Conversations ------------------------------------------------------------------------------

const VoiceSession& LiveModel::sessionAt(int row) const {
  assert(row >= 0 && row < sessionCount());
  return sessions_[static_cast<std::size_t>(row)];
}

std::optional<int> LiveModel::rowOf(const QUuid& id) const {
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const VoiceSession& s) { return s.id == id; });
  // Only the first match counts, so a later duplicate id is never returned.
  if (it == sessions_.end()) return std::nullopt;
  return static_cast<int>(it - sessions_.begin());
}

const VoiceSession* LiveModel::session(const QUuid& id) const {
  const std::optional<int> row = rowOf(id);
  return row ? &sessions_[static_cast<std::size_t>(*row)] : nullptr;
}

const VoiceSession* LiveModel::selected() const {
  return selectedID_ ? session(*selectedID_) : nullptr;
}

std::vector<std::string> LiveModel::latestLines() const {
  const VoiceSession* live = liveID_ ? session(*liveID_) : nullptr;
  // The conversation being recorded is shown when it is found. Otherwise the front (newest) one is
  // shown, and nothing when the list is empty.
  const VoiceSession* shown = live ? live : (sessions_.empty() ? nullptr : &sessions_.front());
  if (!shown) return {};
  std::vector<std::string> lines;
  const auto& segments = shown->segments;
  // At most the last three sentences: with 5 segments, `first` is 2 and indices 2, 3 and 4 are
  // taken.
  const std::size_t first = segments.size() > 3 ? segments.size() - 3 : 0;
  for (std::size_t i = first; i < segments.size(); ++i) {
    const LiveSegment& segment = segments[i];
    lines.push_back(segment.speaker ? shown->speakerName(*segment.speaker) + "：" + segment.text
                                    : segment.text);
  }
  // The live text is added only for a found live conversation. With three sentences already
  // present the oldest is dropped, so the result never exceeds three lines.
  if (live && !volatileText_.empty()) {
    lines.push_back(volatileText_);
    if (lines.size() > 3) lines.erase(lines.begin());
  }
  return lines;
}

// ---- Changing the list --------------------------------------------------------------------------

bool LiveModel::editSession(const QUuid& id, const std::function<void(VoiceSession&)>& edit) {
  const std::optional<int> row = rowOf(id);
  if (!row) return false;
  edit(sessions_[static_cast<std::size_t>(*row)]);
  // One sessionChanged per call, however much `edit` changed.
  emit sessionChanged(id);
  // Only a conversation whose last write failed is rescheduled here; other conversations are not
  // saved by this call.
  if (unsaved_.count(id)) scheduleSave(id);
  return true;
}

void LiveModel::insertSession(int row, VoiceSession session) {
  assert(row >= 0 && row <= sessionCount());
  sessions_.insert(sessions_.begin() + row, std::move(session));
  emit sessionInserted(row);
}

void LiveModel::removeSessions(const QUuid& id) {
  // The id is looked up again after each erase because rows shift. Duplicates at rows 2 and 5
  // therefore signal rows 2 and then 4.
  while (const std::optional<int> row = rowOf(id)) {
    sessions_.erase(sessions_.begin() + *row);
    emit sessionRemoved(id, *row);
  }
}

void LiveModel::reorderSessions(
    const std::function<bool(const VoiceSession&, const VoiceSession&)>& before) {
  // The order before sorting is recorded so the signal fires only when a row holds another
  // conversation. stable_sort keeps equal elements in place, so an already ordered list signals
  // nothing.
  std::vector<QUuid> order;
  order.reserve(sessions_.size());
  for (const VoiceSession& s : sessions_) order.push_back(s.id);
  std::stable_sort(sessions_.begin(), sessions_.end(), before);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (sessions_[i].id != order[i]) {
      emit sessionsReordered();
      return;
    }
  }
}

}  // namespace veltovoice
