#include "app/Model/LiveModel.h"

#include <cmath>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <QCoreApplication>
#include <QCoroFuture>
#include <QMetaObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <fmt/format.h>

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

bool LiveModel::serverWentAway(const std::exception& error) {
  return dynamic_cast<const platform::LanguageModelUnavailableError*>(&error) != nullptr;
}

namespace {

// The probe's answer on a worker; a stopped probe reads as nothing to tell.
std::optional<platform::SystemLanguageModel::Availability> probed(
    std::shared_ptr<platform::SystemLanguageModel> model, std::stop_token stop) {
  try {
    return model->refreshAvailability(stop);
  } catch (const platform::CancellationError&) {
    return std::nullopt;
  }
}

}  // namespace

void LiveModel::tellFailure(const std::string& words, const std::exception& error) {
  const std::string text = words + failureText(error);
  if (serverWentAway(error) && services_.languageModel) {
    noticeIfServerAnswers(text);
  } else {
    setNotice(Notice{text, std::nullopt});
  }
}

QCoro::Task<> LiveModel::noticeIfServerAnswers(std::string text) {
  QPointer<LiveModel> self(this);
  // A server whose models list still answers failed only the job's request: nothing else would
  // say so. One that does not answer is told by the panels' availability text.
  const std::optional<platform::SystemLanguageModel::Availability> availability =
      co_await QtConcurrent::run(&probed, services_.languageModel, probeStop_.get_token());
  if (!self || !availability || !availability->isAvailable()) co_return;
  self->setNotice(Notice{text, std::nullopt});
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
