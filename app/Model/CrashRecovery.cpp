/*
 * Mends at start-up what a dead process left behind. It removes aged temporary files from the
 * sessions and audio folders and rewrites crash-safe recordings in ordinary form. Each failure is
 * sorted into a refused write or an unreadable recording, and one notice is built from those
 * lists.
 */
#include "app/Model/CrashRecovery.h"

#include <exception>

#include <fmt/format.h>

#include "app/Model/AppLog.h"
#include "app/Model/JsonFields.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/FragmentedAac.h"
#include "platform/sys/FileIO.h"

namespace veltovoice::CrashRecovery {

void sweepTemporaryFiles(const SessionStore& store) {
  platform::RemovedFiles total;
  // Counts from both folders are summed, so the log gets a single line.
  for (const auto& folder : {store.sessionsDirectory, store.audioDirectory}) {
    const platform::RemovedFiles removed = platform::removeStaleTemporaryFiles(folder, kTemporaryFileAge);
    total.count += removed.count;
    total.bytes += removed.bytes;
  }
  if (total.count == 0) return;
  AppLog::info(fmt::format("残っていた一時ファイルを削除した: {}件 {}バイト", total.count, total.bytes));
}

RepairedRecordings repairRecordings(const SessionStore& store, std::vector<VoiceSession>& sessions,
                                    const platform::PositionedWrite& write) {
  RepairedRecordings outcome;
  for (VoiceSession& session : sessions) {
    const auto audio = store.audioPath(session);
    // Conversations without a recording path, or whose recording is already ordinary, are skipped
    // untouched.
    if (!audio || !platform::FragmentedAac::isCrashSafeForm(*audio)) continue;
    const std::string id = detail::uuidText(session.id);
    try {
      const double seconds = platform::FragmentedAac::rewriteInOrdinaryForm(*audio, write);
      // Only the in-memory duration changes; the caller must save every id in `repaired`.
      session.duration = seconds;
      outcome.repaired.push_back(session.id);
      AppLog::info(fmt::format("途中で終わった録音を修復した: 会話 {} 長さ {:.0f}秒", id, seconds));
    } catch (const platform::AudioError& error) {
      // A refused write keeps the conversation's title for the notice; any other audio error keeps
      // the recording's file name.
      if (error.code() == platform::AudioError::writeFailed) {
        outcome.unwritten.push_back(session.title);
      } else {
        outcome.unreadable.push_back(*session.audioFile);
      }
      AppLog::error("途中で終わった録音を修復できなかった: 会話 " + id + " " + AppLog::describe(error));
    } catch (const std::exception& error) {
      outcome.unreadable.push_back(*session.audioFile);
      AppLog::error("途中で終わった録音を修復できなかった: 会話 " + id + " " + AppLog::describe(error));
    }
  }
  return outcome;
}

std::optional<std::string> noticeText(const RepairedRecordings& recordings) {
  const auto joined = [](const std::vector<std::string>& items, const char* open, const char* close) {
    std::string text;
    // Items are joined by "、" and each is wrapped in `open` and `close`: titles A and B with
    // brackets give 「A」、「B」.
    for (const std::string& item : items) text += (text.empty() ? "" : "、") + (open + item + close);
    return text;
  };
  // Unreadable recordings take precedence: when both lists have entries, only this notice is
  // returned.
  if (!recordings.unreadable.empty()) {
    return "録音ファイルを読み込めませんでした: " + joined(recordings.unreadable, "", "");
  }
  if (!recordings.unwritten.empty()) {
    return "ディスクに書き込めなかったため、途中で終わった録音" + joined(recordings.unwritten, "「", "」") +
           "を仕上げられませんでした。録音はそのまま残っています。ディスクの空きを作ってから開き直すと仕上げます。";
  }
  return std::nullopt;
}

}  // namespace veltovoice::CrashRecovery
