#include "app/Model/LiveModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <QCoroFuture>
#include <QPointer>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include "DevadEvev/LiveTranscriber.h"
#include "DevadEvev/RecordingWriter.h"
#include "app/Model/AppLog.h"
#include "app/Model/LiveModelInbox.h"
#include "app/Model/ModelClock.h"
#include "app/Model/UserLocale.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"
#include "platform/sys/FileError.h"
#include "platform/text/DateFormat.h"
#include "platform/text/Whitespace.h"

namespace veltovoice {

namespace fs = std::filesystem;

class LiveModel::StopError : public platform::Error {
 public:
  StopError() : Error("StopError", "VeltoVoice.LiveModel", 1, "the start was stopped") {
    setLocalizedDescription("録音の開始を取りやめました。");
  }
};

namespace {

const char* const kMicrophoneNotice = "録音に使えるマイクが見つかりません。マイクをつなぎ、サウンドの設定で入力装置を選んでください。";
const char* const kNoAudioNotice = "マイクの音声が5秒以上届いていません。マイクの接続を確認してください。";

// The diarizer's speaker slots are 0 to 3.
constexpr int kSpeakerSlots = 4;

using Turn = devadevev::SpeakerDiarizer::Turn;

// The turns a sentence can overlap, without reading the whole list for every sentence of a long
// recording twice a second. Keeps the turns that can name a speaker, in their order; when they are
// sorted by start, as the diarizer sends them, the latest end so far at each of them bounds the
// candidates: the turns before the first reaching past a sentence's start, and those from the first
// starting at its end, cannot overlap it. Otherwise every kept turn is a candidate.
// Sentences asked in the order of their times, as a conversation holds them, move each bound a step
// or two past where the last one left it, where a search for each would halve the whole list and
// the processor would guess wrong at its last halvings. A bound that would move back starts again
// from the list's head.
class TurnSearch {
 public:
  explicit TurnSearch(const std::vector<Turn>& turns) {
    usable_.reserve(turns.size());
    for (const Turn& turn : turns) {
      if (turn.speaker >= 0 && turn.speaker < kSpeakerSlots && turn.start < turn.end) usable_.push_back(turn);
    }
    sorted_ = std::is_sorted(usable_.begin(), usable_.end(),
                             [](const Turn& a, const Turn& b) { return a.start < b.start; });
    if (!sorted_) return;
    reach_.reserve(usable_.size());
    for (const Turn& turn : usable_) reach_.push_back(reach_.empty() ? turn.end : std::max(reach_.back(), turn.end));
  }

  // The kept turns that may overlap [start, end), in their order.
  std::span<const Turn> candidates(const LiveSegment& segment) {
    if (!sorted_) return usable_;
    if (!segment.start || !segment.end || !(*segment.start < *segment.end)) return {};
    const double start = *segment.start;
    const double end = *segment.end;
    if (start < lastStart_) first_ = 0;
    first_ = firstNotBefore(reach_, first_, [start](double reach) { return !(reach > start); });
    if (end < lastEnd_) last_ = 0;
    last_ = firstNotBefore(usable_, last_, [end](const Turn& turn) { return turn.start < end; });
    lastStart_ = start;
    lastEnd_ = end;
    if (first_ >= last_) return {};
    return std::span<const Turn>(usable_).subspan(first_, last_ - first_);
  }

 private:
  // The first item from `from` on that is not `before`, all of them before `from` being so: steps
  // that double, then a search within the last step, so that a bound costs what it moves.
  template <class Item, class Before>
  static std::size_t firstNotBefore(const std::vector<Item>& items, std::size_t from, Before before) {
    std::size_t step = 1;
    while (from < items.size() && before(items[from])) {
      const std::size_t next = from + step;
      if (next >= items.size() || !before(items[next])) {
        const auto stop = items.begin() + static_cast<std::ptrdiff_t>(std::min(next, items.size()));
        return static_cast<std::size_t>(
            std::partition_point(items.begin() + static_cast<std::ptrdiff_t>(from + 1), stop, before) - items.begin());
      }
      from = next + 1;
      step *= 2;
    }
    return from;
  }

  std::vector<Turn> usable_;
  std::vector<double> reach_;
  bool sorted_ = false;
  // Where the last sentence asked left the bounds.
  double lastStart_ = -std::numeric_limits<double>::infinity();
  double lastEnd_ = -std::numeric_limits<double>::infinity();
  std::size_t first_ = 0;
  std::size_t last_ = 0;
};

std::optional<double> finiteTime(std::optional<double> seconds) {
  if (seconds && std::isfinite(*seconds)) return seconds;
  return std::nullopt;
}

double unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Runs `work` on a pool thread; the future holds what it threw, or null.
template <class Work>
QFuture<std::exception_ptr> runBlocking(Work work) {
  return QtConcurrent::run([work = std::move(work)]() mutable -> std::exception_ptr {
    try {
      work();
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  });
}

// A future finished by a call queued to `receiver` now. Queued calls run in order, so awaiting it
// lets every call queued before it run first.
QFuture<void> afterQueuedCalls(QObject* receiver) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  QMetaObject::invokeMethod(receiver, [promise] { promise->finish(); }, Qt::QueuedConnection);
  return future;
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return AppLog::describe(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string LiveModel::defaultTitle(std::chrono::system_clock::time_point date) {
  return platform::text::formatDate(unixSeconds(date), "M月d日 H:mm", "ja_JP") + " の録音";
}

QCoro::Task<> LiveModel::start() {
  if (phase_ != Phase::idle) co_return;
  QPointer<LiveModel> self(this);
  // Each start has a stop of its own: one abandoned before leaves its stop requested.
  startStop_ = std::stop_source();
  setPhase(Phase::starting);
  setNotice(std::nullopt);
  diarizerNotice_.reset();

  std::optional<QUuid> made;
  std::exception_ptr failure;
  try {
    checkMicrophone();
    setVolatileText("");
    setElapsed(0);
    turns_.clear();
    setLevels({});

    const auto now = services_.clock->now();
    VoiceSession session;
    session.title = defaultTitle(now);
    session.startedAt = recordTimeFromUnixSeconds(unixSeconds(now));
    session.audioFile = idText(session.id) + ".m4a";
    session.markdownFile = store_.newMarkdownFileName(session.startedAt, session.title, sessions_);
    made = session.id;
    insertSession(0, std::move(session));
    setLiveID(made);
    setSelectedID(made);

    std::error_code folderError;
    fs::create_directories(store_.audioDirectory, folderError);
    if (folderError) {
      throw platform::FileError::fromErrno("create folder", store_.audioDirectory, folderError.value());
    }
    writer_ = std::make_shared<devadevev::RecordingWriter>(*store_.audioPath(*this->session(*made)),
                                                           services_.writeRecording,
                                                           services_.recordingHeldSeconds);
    writer_->setOnTrouble([inbox = inbox_, id = *made](const devadevev::RecordingWriter::Trouble& trouble) {
      inbox->post([id, trouble](LiveModel& model) { model.reportWriting(id, trouble); });
    });
    transcriber_ = services_.makeTranscriber();
    transcriber_->setRecorder(writer_);

    co_await prepareDiarizer(transcriber_);
    if (!self) co_return;

    setStatus("音声認識を準備しています…");
    const std::shared_ptr<LiveModelInbox> inbox = inbox_;
    const std::shared_ptr<devadevev::LiveTranscriber> transcriber = transcriber_;
    const std::stop_token stop = startStop_.get_token();
    // The future is named: awaiting a temporary that holds the work confuses the compiler's
    // coroutine lowering (it destroys the temporary twice).
    QFuture<std::exception_ptr> preparing = runBlocking([inbox, transcriber, stop] {
      transcriber->prepare(
          [inbox](const devadevev::LiveTranscriber::Update& update) {
            inbox->post([update](LiveModel& model) { model.apply(update); });
          },
          [inbox](const std::string& text) {
            inbox->post([text](LiveModel& model) { model.setStatus(text); });
          },
          [inbox](const std::string& text) {
            inbox->post([text](LiveModel& model) {
              model.setNotice(Notice{text + "（録音は続いています）", std::nullopt});
            });
          },
          stop);
    });
    std::exception_ptr prepared = co_await preparing;
    if (!self) co_return;
    // The status lines the preparation queued must not land after the recording's own status.
    co_await afterQueuedCalls(this);
    if (!self) co_return;
    if (prepared) std::rethrow_exception(prepared);
    // Abandoned while the preparation went on regardless: nothing has been recorded yet.
    platform::CancellationError::throwIfRequested(stop);

    transcriber_->setOnLevel([inbox](float level) {
      inbox->post([level](LiveModel& model) { model.push(level); });
    });
    transcriber_->setOnInputChange([inbox](const std::string& text) {
      inbox->post([text](LiveModel& model) {
        AppLog::info("マイクの入力: " + text);
        model.setNotice(Notice{text, std::nullopt});
      });
    });
    transcriber_->startMicrophone();
    transcriber_->setAccepting(true);

    const auto opened = services_.clock->now();
    editSession(*made, [&](VoiceSession& s) { s.startedAt = recordTimeFromUnixSeconds(unixSeconds(opened)); });
    lastLevelAt_ = opened;
    setPhase(Phase::recording);
    setStatus("");
    saveNow(*made);
    AppLog::info("録音を開始: 会話 " + idText(*made) + " 話者分離 " + (speakersAvailable_ ? "あり" : "なし"));
    startTicker();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await failStart(failure, made);
}

void LiveModel::reportWriting(const QUuid& id, const devadevev::RecordingWriter::Trouble& trouble) {
  using Kind = devadevev::RecordingWriter::Trouble::Kind;
  if (trouble.kind == Kind::failing) {
    std::string reason = platform::FileError::reason(trouble.error);
    if (reason.empty()) reason = "ファイルに書き込めません。";
    writingNotice_ = Notice{"録音を保存できません: " + reason, std::nullopt};
    setNotice(writingNotice_);
    return;
  }
  const auto clockText = [](std::chrono::system_clock::time_point time) {
    return fmt::format("{:%H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(time)));
  };
  AppLog::error(fmt::format("録音ファイルに書き込めなかった: 会話 {} {}〜{} 保存できなかった音声 {:.1f}秒 ({})", idText(id),
                            clockText(trouble.began), clockText(trouble.ended), trouble.lostSeconds,
                            std::strerror(trouble.error)));
  const bool ours = notice_ && notice_ == writingNotice_;
  writingNotice_.reset();
  if (trouble.lostSeconds >= 0.5) {
    setNotice(Notice{fmt::format("ディスクに書き込めなかったため、録音のうち約{}秒を保存できませんでした。",
                                 std::max<long long>(1, std::llround(trouble.lostSeconds))),
                     std::nullopt});
  } else if (ours) {
    setNotice(std::nullopt);
  }
}

QCoro::Task<> LiveModel::failStart(std::exception_ptr error, std::optional<QUuid> made) {
  if (transcriber_) {
    transcriber_->cancel();
    transcriber_.reset();
  }
  if (diarizer_) {
    diarizer_->cancel();
    diarizer_.reset();
  }
  std::error_code ignored;
  if (writer_) {
    writer_->finish();
    fs::remove(writer_->url(), ignored);
    writer_.reset();
  }
  if (made) {
    // An edit made while starting may have saved the conversation already: a failed start leaves
    // no conversation file behind either.
    if (const auto pending = saveTasks_.find(*made); pending != saveTasks_.end()) {
      pending->second.request_stop();
      saveTasks_.erase(pending);
    }
    if (const VoiceSession* ghost = session(*made)) {
      if (const auto markdown = store_.markdownPath(*ghost)) fs::remove(*markdown, ignored);
    }
    fs::remove(store_.conversationFile(*made), ignored);
    removeSessions(*made);
  }
  setLiveID(std::nullopt);
  if ((made && selectedID_ == made) || (!made && !selectedID_)) {
    setSelectedID(sessions_.empty() ? OptionalID() : OptionalID(sessions_.front().id));
  }
  setPhase(Phase::idle);
  setStatus("");
  AppLog::error("録音を開始できなかった: " + describe(error));
  // The diarizer's notice says the recording goes on; it does not.
  if (!notice_ || notice_ == diarizerNotice_) setNotice(Notice{platform::Error::localizedDescriptionOf(error), std::nullopt});
  diarizerNotice_.reset();
  co_return;
}

void LiveModel::checkMicrophone() {
  if (services_.microphoneAuthorized()) return;
  setNotice(Notice{kMicrophoneNotice, Notice::Action::microphone});
  throw StopError();
}

QCoro::Task<> LiveModel::prepareDiarizer(std::shared_ptr<devadevev::LiveTranscriber> transcriber) {
  QPointer<LiveModel> self(this);
  setSpeakersAvailable(false);
  const std::shared_ptr<devadevev::SpeakerDiarizer> diarizer = services_.makeDiarizer();
  std::error_code error;
  setStatus(fs::exists(modelsDirectory_, error) ? "話者分離を準備しています…"
                                                : "話者分離のモデルを初回だけダウンロードしています…");
  const std::shared_ptr<LiveModelInbox> inbox = inbox_;
  const std::stop_token stop = startStop_.get_token();
  const fs::path models = modelsDirectory_;
  QFuture<std::exception_ptr> preparing = runBlocking([diarizer, models, inbox, stop] {
    diarizer->prepare(
        models,
        [inbox](const std::vector<devadevev::SpeakerDiarizer::Turn>& turns) {
          inbox->post([turns](LiveModel& model) { model.apply(turns); });
        },
        stop);
  });
  std::exception_ptr failure = co_await preparing;
  if (!self) {
    diarizer->cancel();
    co_return;
  }
  if (failure) {
    diarizer->cancel();
    if (!stop.stop_requested()) AppLog::error("話者分離を準備できなかった: " + describe(failure));
    diarizerNotice_ = Notice{"話者分離を準備できなかったため、話者なしで続けます（" + platform::Error::localizedDescriptionOf(failure) + "）",
                             std::nullopt};
    setNotice(diarizerNotice_);
    co_return;
  }
  transcriber->setOnSamples([diarizer](std::span<const float> samples, double sampleRate) {
    diarizer->append(samples, sampleRate);
  });
  diarizer_ = diarizer;
  setSpeakersAvailable(true);
}

void LiveModel::push(float level) {
  lastLevelAt_ = services_.clock->now();
  Levels levels = levels_;
  levels.push_back(level);
  if (levels.size() > kMaxLevels) levels.erase(levels.begin(), levels.end() - kMaxLevels);
  setLevels(levels);
}

void LiveModel::startTicker() {
  // stop() has stopped the previous ticker before a new start; should one still run, it is stopped
  // too, so that two tickers never count at once.
  if (ticker_) ticker_->request_stop();
  ticker_.emplace();
  tick(ticker_->get_token());
}

QCoro::Task<> LiveModel::tick(std::stop_token stop) {
  QPointer<LiveModel> self(this);
  const std::shared_ptr<ModelClock> clock = services_.clock;
  while (!stop.stop_requested()) {
    co_await clock->sleep(kTickSeconds, stop);
    if (!self) co_return;
    if (phase_ != Phase::recording) continue;
    setElapsed(elapsed_ + kTickSeconds);
    const double silent = std::chrono::duration<double>(clock->now() - lastLevelAt_).count();
    if (silent > kNoAudioSeconds && !notice_) setNotice(Notice{kNoAudioNotice, std::nullopt});
  }
}

void LiveModel::apply(const devadevev::LiveTranscriber::Update& update) {
  // Late results after a stop are dropped.
  if (!liveID_) return;
  const QUuid id = *liveID_;
  const std::string text = platform::text::trimWhitespaceAndNewlines(update.text);
  if (!update.isFinal) {
    setVolatileText(text);
    return;
  }
  setVolatileText("");
  if (text.empty()) return;

  std::vector<devadevev::LiveTranscriber::Sentence> sentences = update.sentences;
  // An update without a sentence list stands as one sentence when it is one.
  if (sentences.empty() && devadevev::LiveTranscriber::isSentence(text)) {
    sentences.push_back({text, update.start, update.end});
  }
  if (sentences.empty()) return;
  editSession(id, [&](VoiceSession& live) {
    for (const auto& sentence : sentences) {
      LiveSegment segment;
      segment.text = sentence.text;
      segment.start = finiteTime(sentence.start);
      segment.end = finiteTime(sentence.end);
      segment.speaker = speaker(segment, turns_);
      live.segments.push_back(std::move(segment));
    }
  });
  scheduleSave(id);
  extractTasksIfNeeded(id, true);
}

void LiveModel::apply(const std::vector<devadevev::SpeakerDiarizer::Turn>& turns) {
  turns_ = turns;
  if (!liveID_) return;
  const QUuid id = *liveID_;
  const VoiceSession* live = session(id);
  if (!live) return;

  // Judged on the list as it stands; written only when some speaker moves, so that a quiet
  // timeline neither signals nor saves.
  std::vector<std::pair<std::size_t, int>> changes;
  TurnSearch search(turns_);
  for (std::size_t i = 0; i < live->segments.size(); ++i) {
    const LiveSegment& segment = live->segments[i];
    if (segment.speakerLocked) continue;
    const std::optional<int> found = speaker(segment, search.candidates(segment));
    if (found && found != segment.speaker) changes.emplace_back(i, *found);
  }
  if (changes.empty()) return;
  editSession(id, [&](VoiceSession& s) {
    for (const auto& [index, slot] : changes) s.segments[index].speaker = slot;
  });
  scheduleSave(id);
}

std::optional<int> LiveModel::speaker(const LiveSegment& segment, std::span<const Turn> turns) {
  if (!segment.start || !segment.end || !(*segment.start < *segment.end)) return std::nullopt;
  const double start = *segment.start;
  const double end = *segment.end;
  std::array<double, kSpeakerSlots> totals{};
  std::array<bool, kSpeakerSlots> met{};
  for (const auto& turn : turns) {
    // A reversed, empty or NaN turn would add nothing or a negative amount, yet still name a
    // speaker; a slot outside the diarizer's four is no speaker we know.
    if (turn.speaker < 0 || turn.speaker >= kSpeakerSlots || !(turn.start < turn.end)) continue;
    if (!(turn.end > start && turn.start < end)) continue;
    const auto slot = static_cast<std::size_t>(turn.speaker);
    totals[slot] += std::min(turn.end, end) - std::max(turn.start, start);
    met[slot] = true;
  }
  std::optional<int> best;
  for (int slot = 0; slot < kSpeakerSlots; ++slot) {
    const auto index = static_cast<std::size_t>(slot);
    if (met[index] && (!best || totals[index] > totals[static_cast<std::size_t>(*best)])) best = slot;
  }
  return best;
}

}  // namespace veltovoice
