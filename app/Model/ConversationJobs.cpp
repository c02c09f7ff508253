/*
 * Keeps at most one stop source per conversation, tagged with a run number from a counter that
 * only grows, so an ending job can tell its own entry from a newer run's.
 */
#include "app/Model/ConversationJobs.h"

namespace veltovoice {

const ConversationJobs::Handle* ConversationJobs::find(const QUuid& id) const {
  const auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : &it->second;
}

ConversationJobs::Handle ConversationJobs::start(const QUuid& id) {
  Handle& handle = handles_[id];
  // The run being replaced is asked to stop before its handle is overwritten; for a new id this
  // stops a fresh source that nothing holds.
  handle.stop.request_stop();
  handle = Handle{std::stop_source(), nextRun_++};
  return handle;
}

bool ConversationJobs::finish(const QUuid& id, std::uint64_t run) {
  const auto it = handles_.find(id);
  // A job from an older run finds a different run number and leaves the newer entry in place.
  if (it == handles_.end() || it->second.run != run) return false;
  handles_.erase(it);
  return true;
}

void ConversationJobs::stop(const QUuid& id) {
  if (const auto it = handles_.find(id); it != handles_.end()) it->second.stop.request_stop();
}

void ConversationJobs::stopAll() {
  for (auto& [id, handle] : handles_) handle.stop.request_stop();
}

}  // namespace veltovoice
