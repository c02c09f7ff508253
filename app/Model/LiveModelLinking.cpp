/*
 * Links a conversation to its Voice Memos recording. linkAudio finds the file whose start lies
 * within the search tolerance of the conversation's start, then waits in waitForStableSize until
 * the file's size stops changing. It copies the file on a pool thread into the audio folder, under
 * the conversation's id, and records the copy's name. All blocking file work runs through
 * QtConcurrent, and after each await the code checks that the model, the conversation and the
 * shared linkStop_ token still allow it to go on. linkMissingAudio runs the quiet start-up pass
 * one conversation at a time, and findUnplayableLinks flags kept copies that cannot play, which
 * needsRecording then reports.
 */
#include "app/Model/LiveModel.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <fmt/format.h>

#include "app/Model/AppLog.h"
#include "app/Model/ModelClock.h"
#include "app/Model/RecordingCopy.h"
#include "app/VoiceMemos/VoiceMemosController.h"
#include "platform/sys/Error.h"

namespace veltovoice {

namespace fs = std::filesystem;
using VoiceMemosController::FindResult;

namespace {

// Seconds on either side of a conversation's start within which findRecording takes a Voice Memos
// recording as that conversation's.
constexpr double kSearchToleranceSeconds = 30;
constexpr std::chrono::seconds kWaitForFile{20};
constexpr double kSearchPauseSeconds = 1.0;
constexpr double kSizePauseSeconds = 0.7;
// Size checks give up after this many pauses of kSizePauseSeconds: 20 × 0.7 s, about 14 s, in
// which 19 reads are each compared with the one before.
constexpr int kMostSizePauses = 20;

// The folder the reader looks in cannot be listed: Linux has no access switch to point at, so the
// notice names the folder itself.
std::string linkAccessNotice() {
  // Paired with Notice::Action::fullDiskAccess when a user's search gets noPermission;
  // startupAccessNotice is the start-up pass's wording.
  return "ボイスメモの録音フォルダ（" + VoiceMemosController::recordingsFolder().string() +
         "）を読めません。フォルダの場所と読み取りの許可を確かめてから、会話の「録音を探す」を押します。";
}

std::string startupAccessNotice() {
  return "ボイスメモの録音フォルダ（" + VoiceMemosController::recordingsFolder().string() +
         "）を読めません。フォルダの場所と読み取りの許可を確かめてから VELTO VOICE を開き直します（0.5 以前の会話だけに必要です）。";
}
const char* const kNotFoundNotice = "この会話の録音がボイスメモに見つかりませんでした。";
const char* const kCopyFailedNotice = "録音をコピーできませんでした: ";
const char* const kStillWrittenNotice =
    "ボイスメモの録音はまだ書き込み中です。書き込みが終わってから、もう一度「録音を探す」を押します。";
const char* const kNotPlayableNotice = "見つかったボイスメモのファイルは、再生できる録音ではありません。";

// The file's size; 0 when it cannot be read, which never counts as settled.
std::uintmax_t sizeOf(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

// A conversation's recording in the Audio folder, as the start-up pass checks it.
struct KeptRecording {
  QUuid id;
  double startedAt = 0;
  fs::path file;
};

// The conversations whose recording is a copy of their Voice Memos recording cut short: named as
// a link names it, and unplayable (isUnplayableCopy). Blocking; any thread.
std::set<QUuid> unplayableLinks(const std::vector<KeptRecording>& recordings) {
  std::set<QUuid> found;
  for (const KeptRecording& kept : recordings) {
    const FindResult result = VoiceMemosController::findRecording(kept.startedAt, kSearchToleranceSeconds);
    if (result.kind != FindResult::Kind::found) continue;
    // Only a copy named the way linkAudio names one counts: the id text plus the found file's
    // extension. A file named otherwise is not taken for a copy of this recording.
    if (kept.file.filename().string() != LiveModel::idText(kept.id) + result.url->extension().string()) continue;
    if (isUnplayableCopy(kept.file, *result.url)) found.insert(kept.id);
  }
  return found;
}

}  // namespace

bool LiveModel::needsRecording(const VoiceSession& session) const {
  // Also true for a conversation whose kept copy findUnplayableLinks flagged, so that its
  // recording can be taken again.
  return !session.audioFile || unplayableLinks_.contains(session.id);
}

void LiveModel::refuseLink(const QUuid& id, const fs::path& recording, const std::string& reason,
                           const std::string& text, bool quiet) {
  const VoiceSession* refused = session(id);
  const std::string title = conversationName(refused ? refused->title : "");
  AppLog::error(fmt::format("ボイスメモの録音をリンクしません: 会話 {} {} ファイル {}: {}", title, idText(id),
                            recording.string(), reason));
  // The refusal is always logged. Empty text, which the quiet pass passes for a recording still
  // being written, keeps it out of the notice.
  if (text.empty()) return;
  // The start-up pass tells on its own: the notice says which conversation it means.
  setNotice(Notice{quiet ? title + ": " + text : text, std::nullopt});
}

QCoro::Task<> LiveModel::linkAudio(QUuid id, bool waitForFile, bool quiet) {
  QPointer<LiveModel> self(this);
  const VoiceSession* linking = session(id);
  if (!linking) co_return;
  const double startedAt = linking->startedAt;
  const std::shared_ptr<ModelClock> clock = services_.clock;
  const std::stop_token stop = linkStop_.get_token();
  // Without waitForFile the deadline is now, so a miss costs one search and one 1 s pause before
  // the loop ends. With it, there are about 20 searches a second apart.
  const auto deadline = clock->now() + (waitForFile ? kWaitForFile : std::chrono::seconds{0});

  std::optional<fs::path> recording;
  for (;;) {
    const FindResult result = VoiceMemosController::findRecording(startedAt, kSearchToleranceSeconds);
    if (result.kind == FindResult::Kind::noPermission) {
      setNotice(Notice{linkAccessNotice(), Notice::Action::fullDiskAccess});
      co_return;
    }
    if (result.kind == FindResult::Kind::found) {
      recording = result.url;
      break;
    }
    // The pause ends early when linkStop_ is asked to stop. Every link task takes its token from
    // that source, so one request stops them all.
    co_await clock->sleep(kSearchPauseSeconds, stop);
    if (!self || stop.stop_requested() || !session(id)) co_return;
    if (!(clock->now() < deadline)) break;
  }
  if (!recording) {
    // Only a search that neither waits nor runs quietly tells the user it found nothing.
    if (!waitForFile && !quiet) setNotice(Notice{kNotFoundNotice, std::nullopt});
    co_return;
  }

  const SizeWait waited = co_await waitForStableSize(id, *recording);
  if (waited == SizeWait::gone) co_return;
  if (waited == SizeWait::unsettled) {
    // Copying now would take a part of it; the next start or the user's next link tries again.
    refuseLink(id, *recording,
               fmt::format("まだ書き込み中です（{} 回の確認で大きさが落ち着きませんでした）", kMostSizePauses),
               quiet ? "" : kStillWrittenNotice, quiet);
    co_return;
  }

  const std::string name = idText(id) + recording->extension().string();
  // The target name is the id text plus the recording's extension, the same name unplayableLinks
  // looks for.
  const fs::path target = store_.audioDirectory / name;
  const fs::path source = *recording;
  QFuture<CopiedRecording> copying =
      QtConcurrent::run([source, target] { return copyCheckedRecording(source, target); });
  const CopiedRecording copied = co_await copying;
  if (!self) co_return;
  using Outcome = CopiedRecording::Outcome;
  if (!session(id)) {
    // The conversation was deleted meanwhile: nothing would ever name the copy.
    std::error_code ignored;
    // Only a finished copy is removed; the other outcomes return without touching the target.
    if (copied.outcome == Outcome::copied) fs::remove(target, ignored);
    co_return;
  }
  switch (copied.outcome) {
    case Outcome::copied:
      break;
    case Outcome::failed:
      refuseLink(id, source, "コピーできません: " + platform::Error::messageOf(copied.failure),
                 kCopyFailedNotice + platform::Error::localizedDescriptionOf(copied.failure), quiet);
      co_return;
    case Outcome::stillWritten:
      refuseLink(id, source,
                 fmt::format("まだ書き込み中です（コピーの間に大きさが変わりました: コピー {} バイト、今 {} バイト）",
                             copied.copiedBytes, copied.sourceBytes),
                 quiet ? "" : kStillWrittenNotice, quiet);
      co_return;
    case Outcome::notPlayable: {
      // A copy taken between two writes of a slow copy looks settled and is cut short: one more
      // pause tells it from a file that is no recording.
      co_await clock->sleep(kSizePauseSeconds, stop);
      if (!self || stop.stop_requested() || !session(id)) co_return;
      QFuture<std::uintmax_t> reading = QtConcurrent::run([source] { return sizeOf(source); });
      const std::uintmax_t size = co_await reading;
      if (!self || !session(id)) co_return;
      // Example: the copy took 1,000,000 bytes and the source now reads 1,200,000. The source was
      // still growing, so the refusal says the recording is still being written, not that it is
      // unplayable.
      if (size != copied.copiedBytes) {
        refuseLink(id, source,
                   fmt::format("まだ書き込み中です（コピーの後に大きさが変わりました: コピー {} バイト、今 {} バイト）",
                               copied.copiedBytes, size),
                   quiet ? "" : kStillWrittenNotice, quiet);
        co_return;
      }
      refuseLink(id, source, "音声として開けません: " + platform::Error::messageOf(copied.failure),
                 kNotPlayableNotice, quiet);
      co_return;
    }
  }
  // A fresh copy replaces any flagged one, so needsRecording stops reporting this conversation.
  unplayableLinks_.erase(id);
  editSession(id, [&](VoiceSession& s) {
    s.audioFile = name;
    // The stored duration is kept when the copy reports none.
    if (copied.duration) s.duration = copied.duration;
  });
  saveNow(id);
}

QCoro::Task<LiveModel::SizeWait> LiveModel::waitForStableSize(QUuid id, std::filesystem::path recording) {
  QPointer<LiveModel> self(this);
  const std::shared_ptr<ModelClock> clock = services_.clock;
  const std::stop_token stop = linkStop_.get_token();
  auto readSize = [recording] { return QtConcurrent::run([recording] { return sizeOf(recording); }); };

  QFuture<std::uintmax_t> first = readSize();
  std::uintmax_t previous = co_await first;
  if (!self || !session(id)) co_return SizeWait::gone;
  for (int pause = 1;; ++pause) {
    co_await clock->sleep(kSizePauseSeconds, stop);
    if (!self || stop.stop_requested() || !session(id)) co_return SizeWait::gone;
    // The last pause returns unsettled without reading again, which is why only 19 comparisons
    // happen.
    if (pause == kMostSizePauses) co_return SizeWait::unsettled;
    QFuture<std::uintmax_t> reading = readSize();
    const std::uintmax_t size = co_await reading;
    if (!self || !session(id)) co_return SizeWait::gone;
    // Two equal reads in a row settle the size. Equal zeros never do, since an unreadable file
    // reads as 0.
    if (size > 0 && size == previous) co_return SizeWait::settled;
    previous = size;
  }
}

QCoro::Task<> LiveModel::linkMissingAudio() {
  QPointer<LiveModel> self(this);
  // This check is not awaited; the linking below goes ahead without its result.
  findUnplayableLinks();
  // The list as it is now; conversations added later are not this pass's.
  std::vector<std::pair<QUuid, double>> missing;
  for (const VoiceSession& s : sessions_) {
    if (!s.audioFile) missing.emplace_back(s.id, s.startedAt);
  }
  for (const auto& [id, startedAt] : missing) {
    // Checked before each link, so a folder that cannot be read ends the whole pass with the
    // start-up notice and no further conversation is tried.
    if (VoiceMemosController::findRecording(startedAt, kSearchToleranceSeconds).kind ==
        FindResult::Kind::noPermission) {
      setNotice(Notice{startupAccessNotice(), Notice::Action::fullDiskAccess});
      co_return;
    }
    // waitForFile false and quiet true: one search, no not-found notice, and any told refusal
    // names its conversation.
    QCoro::Task<> linking = linkAudio(id, false, true);
    co_await linking;
    if (!self) co_return;
  }
}

QCoro::Task<> LiveModel::findUnplayableLinks() {
  QPointer<LiveModel> self(this);
  std::vector<KeptRecording> kept;
  for (const VoiceSession& s : sessions_) {
    const std::optional<fs::path> file = store_.audioPath(s);
    // The live conversation's file is left out of the check.
    if (file && liveID_ != s.id) kept.push_back({s.id, s.startedAt, *file});
  }
  if (kept.empty()) co_return;
  QFuture<std::set<QUuid>> checking = QtConcurrent::run([kept] { return unplayableLinks(kept); });
  const std::set<QUuid> unplayable = co_await checking;
  if (!self) co_return;
  for (const KeptRecording& checked : kept) {
    const VoiceSession* now = session(checked.id);
    // A result counts only if the conversation still exists and still names the same file. A link
    // made while the check ran is not flagged by its stale result.
    if (!unplayable.contains(checked.id) || !now || store_.audioPath(*now) != checked.file) continue;
    AppLog::info(fmt::format("ボイスメモの録音のコピーを再生できません。「録音を探す」で取り直せます: 会話 {} {} ファイル {}",
                             conversationName(now->title), idText(checked.id), checked.file.string()));
    unplayableLinks_.insert(checked.id);
    emit sessionChanged(checked.id);
  }
}

}  // namespace veltovoice
