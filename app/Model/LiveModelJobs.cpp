#include "app/Model/LiveModel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <fmt/format.h>

#include "app/Model/AppLog.h"
#include "app/Processing/TaskExtractor.h"
#include "platform/lm/LanguageModelUnavailableError.h"
#include "platform/lm/SystemLanguageModel.h"
#include "platform/lm/UnknownModelError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"

namespace veltovoice {

std::string LiveModel::progressText(const std::string& phase, double fraction) {
  const double percent = std::isfinite(fraction) ? std::trunc(fraction * 100) : 0;
  return fmt::format("{} {}%", phase, static_cast<long long>(percent));
}

QCoro::Task<> LiveModel::runJob(ConversationJobs& table, QUuid id, std::uint64_t run,
                                QCoro::Task<> job, JobFailure onFailure) {
  QPointer<LiveModel> self(this);
  try {
    co_await std::move(job);
  } catch (const platform::CancellationError&) {
  } catch (const std::exception& error) {
    if (self) onFailure(error);
  }
  if (!self) co_return;
  table.finish(id, run);
  self->setJob(id, std::nullopt);
}

void LiveModel::tellFailure(const QUuid& id, const std::string& words, const std::exception& error) {
  // Told at once, whatever the server does next: a failure told only once it answers again is
  // never told when it comes back slowly, and a restart looks like nothing happened.
  showFailure(id, words + failureText(error));
}

std::string LiveModel::conversationName(const std::string& title) {
  return title.empty() ? std::string("題のない会話") : "「" + title + "」";
}

void LiveModel::showFailure(const QUuid& id, const std::string& text) {
  // Failures join only while the notice is still theirs: closed or replaced, it starts afresh.
  if (!notice_ || notice_->text != failureNoticeText()) shownFailures_.clear();
  const VoiceSession* found = session(id);
  ShownFailure failure{id, conversationName(found ? found->title : std::string()), text, selectedID_ != id};
  if (std::find(shownFailures_.begin(), shownFailures_.end(), failure) == shownFailures_.end()) {
    shownFailures_.push_back(std::move(failure));
  }
  setNotice(Notice{failureNoticeText(), std::nullopt});
}

std::string LiveModel::failureNoticeText() const {
  if (shownFailures_.empty()) return {};
  const QUuid& first = shownFailures_.front().id;
  const bool several = std::any_of(shownFailures_.begin(), shownFailures_.end(),
                                   [&](const ShownFailure& failure) { return failure.id != first; });
  std::string text;
  for (const ShownFailure& failure : shownFailures_) {
    if (!text.empty()) text += "\n";
    if (several || failure.named) text += failure.title + ": ";
    text += failure.text;
  }
  return text;
}

bool LiveModel::saveThenTell(const QUuid& id, JobEnd end, const std::string& text) {
  const bool saved = saveNow(id);
  if (text.empty()) return saved;
  if (end == JobEnd::failed) {
    showFailure(id, text);
  } else if (saved) {
    setNotice(Notice{text, std::nullopt});
  } else {
    // A success told over the save's failure would say the result is kept when it is not on disk.
    AppLog::info("保存できなかったため出さなかった知らせ: 会話 " + idText(id) + " " + text);
  }
  return saved;
}

std::string LiveModel::failureText(const std::exception& error) {
  // A refused key or a wrong address is a setting to fix: the notice names it as the panels do.
  const auto reason = platform::SystemLanguageModel::reasonForError(error);
  if (reason && *reason != platform::SystemLanguageModel::UnavailableReason::modelNotReady) {
    return TaskExtractor::availabilityText(*reason);
  }
  if (const auto* unknown = dynamic_cast<const platform::UnknownModelError*>(&error)) {
    return TaskExtractor::unknownModelText(unknown->model());
  }
  // Shown only once the server answers again: what ended the request says more than that the
  // server went away.
  if (const auto* gone = dynamic_cast<const platform::LanguageModelUnavailableError*>(&error);
      gone && gone->underlying()) {
    return platform::Error::localizedDescriptionOf(*gone->underlying());
  }
  return platform::Error::localizedDescriptionOf(error);
}

std::function<void(double)> LiveModel::jobProgress(const QUuid& id, const std::string& phase) {
  QPointer<LiveModel> self(this);
  return [self, id, phase](double fraction) {
    // Runs on the GUI thread whichever thread reports; the pointer is read only there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, id, text = progressText(phase, fraction)] {
          // A report arriving after the job ended must not bring its text back.
          if (self && self->jobs().count(id)) self->setJob(id, text);
        },
        Qt::QueuedConnection);
  };
}

}  // namespace veltovoice
