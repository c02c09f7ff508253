/*
 * Saves conversations to store_ and puts off saves after edits. scheduleSave replaces a
 * conversation's stop_source in saveTasks_ and starts debouncedSave. That waits on the model clock
 * and then calls saveNow, unless the wait was stopped or the model is gone. saveNow drops any
 * pending delayed save and writes the conversation. A failure is kept in unsaved_ by id, which
 * unsavedSessions reports and saveAllPending retries.
 */
#include "app/Model/LiveModel.h"

#include <exception>
#include <set>

#include <QPointer>

#include "app/Model/AppLog.h"
#include "app/Model/JsonFields.h"
#include "app/Model/ModelClock.h"

namespace veltovoice {

std::string LiveModel::idText(const QUuid& id) { return detail::uuidText(id); }

bool LiveModel::saveNow(const QUuid& id) {
  // A direct save makes the pending delayed save pointless, so its timer is stopped and its entry
  // removed.
  if (const auto pending = saveTasks_.find(id); pending != saveTasks_.end()) {
    pending->second.request_stop();
    saveTasks_.erase(pending);
  }
  const VoiceSession* found = session(id);
  // A conversation no longer held has nothing to write, so any earlier failure is forgotten and
  // the call counts as a success.
  if (!found) {
    unsaved_.erase(id);
    return true;
  }
  try {
    store_.save(*found);
  } catch (const std::exception& error) {
    const std::string reason = platform::Error::localizedDescriptionOf(error);
    unsaved_[id] = reason;
    AppLog::error("保存の失敗: 会話 " + idText(id) + " " + AppLog::describe(error));
    showFailure(id, "保存できませんでした: " + reason);
    return false;
  }
  unsaved_.erase(id);
  return true;
}

void LiveModel::scheduleSave(const QUuid& id) {
  // Stopping the old source ends the earlier sleep, and the fresh source gives the new sleep its
  // own token; an id seen for the first time gets a default entry here.
  std::stop_source& pending = saveTasks_[id];
  pending.request_stop();
  pending = std::stop_source();
  debouncedSave(id, pending.get_token());
}

void LiveModel::saveAllPending() {
  std::set<QUuid> pending;
  for (const auto& [id, stop] : saveTasks_) {
    if (!stop.stop_requested()) pending.insert(id);
  }
  // The set merges an id that is both pending and failed, so each is saved once.
  for (const auto& [id, reason] : unsaved_) pending.insert(id);
  // saveNow erases from saveTasks_ and unsaved_, which is why the ids are copied into a set first
  // rather than saved while iterating those maps.
  for (const QUuid& id : pending) saveNow(id);
}

std::vector<LiveModel::UnsavedSession> LiveModel::unsavedSessions() const {
  std::vector<UnsavedSession> unsaved;
  for (const VoiceSession& s : sessions_) {
    const auto failed = unsaved_.find(s.id);
    if (failed != unsaved_.end()) unsaved.push_back({s.id, s.title, failed->second});
  }
  return unsaved;
}

QCoro::Task<> LiveModel::debouncedSave(QUuid id, std::stop_token stop) {
  // The model may be gone when the sleep ends; only the weak pointer is used afterwards.
  QPointer<LiveModel> self(this);
  co_await services_.clock->sleep(kSaveDebounceSeconds, stop);
  if (stop.stop_requested() || !self) co_return;
  self->saveNow(id);
}

void LiveModel::renameSession(const QUuid& id, const std::string& title) {
  if (const VoiceSession* found = session(id); found && found->title != title) {
    editSession(id, [&](VoiceSession& s) { s.title = title; });
  }
  // A save is scheduled even when the title did not change.
  scheduleSave(id);
}

void LiveModel::deleteSession(const QUuid& id) {
  // The conversation being recorded cannot be deleted.
  if (liveID_ == id) return;
  const VoiceSession* found = session(id);
  if (!found) return;
  // Nothing of the conversation is left for its jobs to work on, nor to ask the server about.
  for (ConversationJobs* jobs : {&minutesJobs_, &taskJobs_, &cleanupJobs_, &transcriptJobs_}) jobs->stop(id);
  store_.remove(*found, sessions_);
  removeSessions(id);
  if (selectedID_ == id) {
    // A deleted selection moves to the first remaining conversation, or to none when the list is
    // empty.
    setSelectedID(sessions_.empty() ? OptionalID() : OptionalID(sessions_.front().id));
  }
}

}  // namespace veltovoice
