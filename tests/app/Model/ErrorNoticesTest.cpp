/*
 * Checks that each error a user notice can carry is shown as Japanese text with no English
 * sentence, path or address, while the log line keeps the detail the notice drops.
 * errorsThatReachNotices builds one exception of each kind, and the first test feeds them straight
 * to localizedDescriptionOf and logDescriptionOf. The second test checks the request reasons that
 * TaskExtractor gives. ErrorNoticeRoadsTest stores a conversation and builds a LiveModel whose
 * file transcription rethrows failure_, then captures the first notice through runToNotice. Each
 * case resets live_, stores a conversation, selects it, sets failure_ or the fake's script, and
 * only then starts the job.
 */
#include <exception>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DevadEvev/LiveTranscriber.h"
#include "app/Model/AppLog.h"
#include "app/Model/LiveModel.h"
#include "app/Model/SessionStore.h"
#include "app/Processing/CLIAssistant.h"
#include "app/Processing/TaskExtractor.h"
#include "platform/audio/AudioError.h"
#include "platform/crypto/CryptoError.h"
#include "platform/lm/GenerationError.h"
#include "platform/ml/MLModelError.h"
#include "platform/net/HttpStatusError.h"
#include "platform/net/TransportError.h"
#include "platform/speech/SpeechError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "platform/sys/InvalidArgumentError.h"
#include "platform/sys/JsonCodingError.h"
#include "platform/sys/LogDetail.h"
#include "platform/update/UpdateError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/ANEMemoryError.h"
#include "speech/Shared/AudioConverterError.h"
#include "speech/Shared/AudioSourceError.h"
#include "speech/Shared/AudioStreamError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/app/Processing/ModelRequestFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LanguageModelFake.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::LanguageModelFake;

// Holds slashes so that the "/" check in the first test catches any path that leaks into a notice.
constexpr const char* kPath = "/home/user/.local/share/VeltoVoice/Models/parakeet-ja/Encoder.mlmodelc";
// Its loopback host is what the first test looks for in notice texts; the transport case's log
// line must still keep it.
constexpr const char* kAddress = "http://127.0.0.1:8080/v1/chat/completions";

// Three English words in a row: a sentence of the platform's or a library's own.
bool hasEnglishSentence(const std::string& text) {
  // Needs three letter-runs joined by spaces or punctuation. "Failed to download" matches, but
  // "HTTP error 401" does not, because only two words precede the digits, and neither does a
  // single identifier such as "exceededContextWindowSize". Japanese text has no ASCII letters, so
  // it never matches.
  static const std::regex words("[A-Za-z]+[ ,.:;]+[A-Za-z]+[ ,.:;]+[A-Za-z]+");
  return std::regex_search(text, words);
}

// Yields a genuine parse error from the JSON library, whose own English message the last case
// expects in the log.
std::exception_ptr jsonReaderError() {
  try {
    // The input is not JSON, so parse throws, and the catch hands back that exception as an
    // exception_ptr.
    [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse("Entry not found");
  } catch (...) {
    return std::current_exception();
  }
  // Reached only if the text parsed; an empty exception_ptr would then stand in the case list.
  return nullptr;
}

// One row of the error table: name labels the SCOPED_TRACE, error is rethrown or described, and
// detail must appear in the log description.
struct ErrorCase {
  const char* name;
  std::exception_ptr error;
  std::string detail;  // what the log line must keep
};

// One error of every kind that a notice can carry, each made with an address, a path or a
// library's English words.
std::vector<ErrorCase> errorsThatReachNotices() {
  // Shared as the nested cause of the "download failed" and "retry hint" cases, so wrapped errors
  // are checked as well as bare ones.
  const auto transport = std::make_exception_ptr(
      platform::TransportError(platform::TransportError::Code::cannotConnectToHost, kAddress, "Connection refused"));
  // Reused by the "unsupported model format" and "sliding window" cases as their inner error, and
  // carries kPath in its message.
  const auto model = std::make_exception_ptr(platform::MLModelError::invalidModel(std::string(kPath) +
                                                                                  ": The model file is not a valid ONNX protobuf."));
  // For wrapping errors the detail is the wrapper's own log text, such as "Failed to download …",
  // rather than the inner cause's words.
  return {
      {"file", std::make_exception_ptr(platform::FileError::fromErrno("write", kPath, ENOSPC)), kPath},
      {"transport", transport, "Connection refused"},
      {"HTTP 401", std::make_exception_ptr(platform::HttpStatusError(401)), "HTTP error 401"},
      {"HTTP 404", std::make_exception_ptr(platform::HttpStatusError(404)), "HTTP error 404"},
      {"HTTP 500", std::make_exception_ptr(platform::HttpStatusError(500)), "HTTP error 500"},
      {"generation, refusal", std::make_exception_ptr(platform::GenerationError::refusal("I cannot help with that")),
       "I cannot help with that"},
      {"generation, decoding", std::make_exception_ptr(platform::GenerationError::decodingFailure("the answer has no content")),
       "the answer has no content"},
      {"JSON", std::make_exception_ptr(platform::JsonCodingError::dataCorrupted("unexpected end of input")),
       "unexpected end of input"},
      {"audio", std::make_exception_ptr(platform::AudioError::openFailed(kPath, "Invalid data found when processing input")),
       "Invalid data found"},
      {"speech", std::make_exception_ptr(platform::SpeechError::localeCannotRun("ja-JP", "no Encoder")), "no Encoder"},
      {"model runtime", model, "not a valid ONNX protobuf"},
      {"crypto", std::make_exception_ptr(platform::CryptoError::fromLibrary("SHA-256 digest")), "SHA-256 digest"},
      {"invalid argument", std::make_exception_ptr(platform::InvalidArgumentError("schema", "references form a cycle")),
       "references form a cycle"},
      {"cancellation", std::make_exception_ptr(platform::CancellationError()), "cancelled"},
      {"update", std::make_exception_ptr(platform::UpdateError::feedInvalid("no channel element")), "VeltoUpdate#4"},
      {"download failed", std::make_exception_ptr(tesselaudio::DownloadError::downloadFailed("Encoder.mlmodelc/model.onnx", transport)),
       "Failed to download Encoder.mlmodelc/model.onnx"},
      {"download, Core ML only",
       std::make_exception_ptr(tesselaudio::DownloadError::notRunnableHere("TesselInference/parakeet-0.6b-ja-coreml", {"Encoder.mlmodelc"})),
       "is not published in a form this build runs"},
      {"download stalled", std::make_exception_ptr(tesselaudio::DownloadError::stalled("Encoder.mlmodelc/model.onnx", 30)), "stalled"},
      {"registry address", std::make_exception_ptr(tesselaudio::ModelRegistry::Error::invalidURL("http://exa mple")), "exa mple"},
      {"retry hint", std::make_exception_ptr(tesselaudio::RetryPolicy::RetryAfterHint(transport, 5)), "retry after"},
      {"unsupported model format", std::make_exception_ptr(tesselaudio::UnsupportedModelFormatError(kPath, model)), kPath},
      {"Sortformer", std::make_exception_ptr(tesselaudio::SortformerError::modelLoadFailed("missing output 'preds'")),
       "missing output 'preds'"},
      {"ASR", std::make_exception_ptr(tesselaudio::ASRError::processingFailed("encoder output has the wrong shape")),
       "wrong shape"},
      {"ASR models", std::make_exception_ptr(tesselaudio::AsrModelsError::modelNotFound("Encoder", kPath)), kPath},
      {"sliding window", std::make_exception_ptr(tesselaudio::SlidingWindowAsrError::modelProcessingFailed(model)),
       "SlidingWindowAsrError"},
      {"audio converter", std::make_exception_ptr(tesselaudio::AudioConverterError::failedToCreateConverter()),
       "AudioConverterError"},
      {"audio source", std::make_exception_ptr(tesselaudio::AudioSourceError::processingFailed("short read")), "short read"},
      {"audio stream", std::make_exception_ptr(tesselaudio::AudioStreamError::bufferTooSmall()), "AudioStreamError"},
      {"aligned memory", std::make_exception_ptr(tesselaudio::ANEMemoryUtils::ANEMemoryError::allocationFailed()),
       "ANEMemoryError"},
      {"recogniser failure",
       std::make_exception_ptr(devadevev::LiveTranscriber::Failure(devadevev::LiveTranscriber::Failure::noFormat)),
       "LiveTranscriber.Failure"},
      {"assistant failure", std::make_exception_ptr(CLIAssistant::Failure("claude が見つかりませんでした。")), "CLIAssistant"},
      {"no error of ours", std::make_exception_ptr(std::runtime_error("basic_string::_M_create")), "basic_string::_M_create"},
      {"the JSON reader's own", jsonReaderError(), "syntax error while parsing value"},
  };
}

// Every error a notice can carry reads in Japanese there, with no sentence of the platform's or a
// library's English, no address and no path; the log line keeps what the notice leaves out.
TEST(ErrorNoticesTest, EveryErrorHasAJapaneseTextAndItsDetailInTheLog) {
  // Each case is checked on its own; SCOPED_TRACE names the failing one in the output.
  for (const ErrorCase& c : errorsThatReachNotices()) {
    SCOPED_TRACE(c.name);
    const std::string text = platform::Error::localizedDescriptionOf(c.error);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(hasEnglishSentence(text)) << text;
    // A "/" rules out both file paths and URLs in one check.
    EXPECT_THAT(text, Not(HasSubstr("/")));
    EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));
    // The notice drops the detail, but the log description must keep it.
    EXPECT_THAT(platform::logDescriptionOf(c.error), HasSubstr(c.detail));
  }
}

// The Parts' own reason texts stand; other failures of a request give their Japanese text, and the
// log line adds the detail.
TEST(ErrorNoticesTest, ReasonTextsOfFailedRequests) {
  // Rows pair the user-facing reason with a part that the logged reason must contain.
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string reason;
    std::string logged;  // a part of the log line's reason
  };
  // For generation errors the reason and the logged part are equal, whereas the 401 and timeout
  // rows log more than they show: the log keeps a status tag or the address.
  const Case cases[] = {
      {"context window", std::make_exception_ptr(platform::GenerationError::exceededContextWindowSize("too long")),
       "入力が長すぎる（exceededContextWindowSize）", "入力が長すぎる（exceededContextWindowSize）"},
      {"guardrail", std::make_exception_ptr(platform::GenerationError::guardrailViolation()),
       "安全フィルター（guardrailViolation）", "安全フィルター（guardrailViolation）"},
      {"refusal", std::make_exception_ptr(platform::GenerationError::refusal("I cannot help with that")),
       "生成エラー（refusal）", "生成エラー（refusal）"},
      {"HTTP 401", std::make_exception_ptr(platform::HttpStatusError(401)), "サーバーに認証を拒否されました。",
       "NSError HTTP#401"},
      {"transport", std::make_exception_ptr(platform::TransportError(platform::TransportError::Code::timedOut, kAddress, "")),
       "要求がタイムアウトになりました。", kAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Rethrown so the reason functions receive a std::exception reference, which is what they
      // take.
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(TaskExtractor::reason(error), c.reason);
      EXPECT_THAT(TaskExtractor::loggedReason(error), HasSubstr(c.logged));
    }
  }
}

// The notices of the jobs that show an error carry its Japanese text; the log line its detail.
class ErrorNoticeRoadsTest : public testing::ModelRequestFixture {
 protected:
  // Drops the model and then runs pending Qt events while the fixture's temporary folder still
  // exists.
  ~ErrorNoticeRoadsTest() override {
    live_.reset();
    QCoreApplication::processEvents();
  }

  // Builds a fresh store over the same root on each call, so every caller sees what is on disk.
  SessionStore store() const { return SessionStore::inFolder(root_.path()); }

  // A stored conversation with one sentence, two tasks and a silent recording of 40 s, most of it
  // without a sentence.
  QUuid storedConversation() {
    // Each call makes a new session, and so a new id; callers use the returned id.
    VoiceSession session;
    session.title = "定例会議";
    LiveSegment segment;
    segment.text = "来週までに見積もりを送ります。";
    segment.start = 1;
    segment.end = 3;
    session.segments = {segment};
    // The user's own, so that extracting again keeps them for a regrouping.
    TaskItem first;
    // Both tasks are marked manual, so a task re-extraction keeps them and a regroup has two tasks
    // to work on.
    first.title = "見積もりを送る";
    first.manual = true;
    TaskItem second;
    second.title = "契約書を確認する";
    second.manual = true;
    session.tasks = std::vector<TaskItem>{first, second};
    // Marks the one segment (index 0) as already scanned for tasks.
    session.tasksScannedThrough = 1;
    session.audioFile = LiveModel::idText(session.id) + ".m4a";
    fs::create_directories(store().audioDirectory);
    // 8000 × 40 zero samples at 8000 Hz give 40 s of silence; the one sentence covers only 1–3 s,
    // which leaves stretches for the "add missing" road to fill.
    testsupport::writeAac(*store().audioPath(session), 8000, {std::vector<float>(8000 * 40, 0.0f)});
    store().save(session);
    return session.id;
  }

  // Builds the model lazily, so a test that resets live_ gets a new model wired to the current
  // failure_ and fake.
  LiveModel& live() {
    if (!live_) {
      LiveModelServices services;
      services.clock = std::make_shared<testsupport::ManualClock>();
      services.languageModel = model_;
      services.transcribeFile = [this](const fs::path&, const std::vector<LiveModelServices::TimeRange>&,
                                       const std::function<void(double)>&,
                                       std::stop_token) -> std::vector<devadevev::LiveTranscriber::Sentence> {
        // Every file transcription fails with whatever failure_ holds when the job runs, so
        // failure_ must be set before a job is started.
        std::rethrow_exception(failure_);
      };
      live_ = std::make_unique<LiveModel>(root_.path(), services);
      // Waits until the language model reports itself available, so that task jobs don't fail for
      // a different reason first.
      EXPECT_TRUE(testsupport::processEventsUntil([&] { return model_->availability().isAvailable(); }));
    }
    return *live_;
  }

  // The first notice that `start` leads to: a failed task run also starts the minutes, whose own
  // notice may follow it.
  std::string runToNotice(const std::function<void()>& start) {
    // Collects every notice text in order, because the notice of a later job may replace the one
    // under test.
    std::vector<std::string> shown;
    const auto connection = QObject::connect(&live(), &LiveModel::noticeChanged, [&] {
      if (live().notice()) shown.push_back(live().notice()->text);
    });
    start();
    // Waits until no job is left and at least one notice has appeared; returns the first notice,
    // or an empty string if none came.
    EXPECT_TRUE(testsupport::processEventsUntil([&] { return live().jobs().empty() && !shown.empty(); }));
    // The handler captures the local vector, so it has to be disconnected before the function
    // returns.
    QObject::disconnect(connection);
    return shown.empty() ? std::string() : shown.front();
  }

  testsupport::TemporaryFolder root_;
  std::exception_ptr failure_;
  std::unique_ptr<LiveModel> live_;
};

TEST_F(ErrorNoticeRoadsTest, JobsThatFailShowTheErrorsJapaneseText) {
  struct Road {
    const char* name;
    std::string prefix;
    std::function<void(LiveModel&, const QUuid&)> start;
  };
  const Road roads[] = {
      {"redo", "文字起こしをやり直せませんでした: ", [](LiveModel& m, const QUuid& id) { m.redoTranscript(id); }},
      {"add missing", "文字起こしを追加できませんでした: ", [](LiveModel& m, const QUuid& id) { m.fillTranscript(id); }},
  };
  for (const ErrorCase& c : errorsThatReachNotices()) {
    // Skipped because a cancellation leaves no notice, so runToNotice would have nothing to
    // return.
    if (std::string(c.name) == "cancellation") continue;  // redo passes a cancellation on silently
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(c.name) + ", " + road.name);
      // A fresh model and conversation per error and road, so no earlier notice or job carries
      // over.
      live_.reset();
      const QUuid id = storedConversation();
      live().setSelectedID(id);  // on screen: its notice needs no name
      failure_ = c.error;
      // The count before the run lets the assertion below require a new error line rather than an
      // old one.
      const std::size_t logged = errorLines().size();
      const std::string notice = runToNotice([&] { road.start(live(), id); });
      // The notice is the road's prefix followed by the error's Japanese text, unchanged.
      EXPECT_EQ(notice, road.prefix + platform::Error::localizedDescriptionOf(c.error));
      EXPECT_FALSE(hasEnglishSentence(notice)) << notice;
      const std::vector<std::string> errors = errorLines();
      ASSERT_GT(errors.size(), logged);
      EXPECT_THAT(errors.back(), HasSubstr(c.detail));
    }
  }
}

// A language-model server that refuses every request (a wrong key, a model it lacks, answers that
// cannot be read): the run fails, and its notice says in Japanese what to check; the log names the
// status or keeps the server's words.
TEST_F(ErrorNoticeRoadsTest, RefusedRequestsShowWhatToCheck) {
  // Expected for both 401 and 403: each points the user to the key settings.
  const std::string key =
      "言語モデルのサーバーが API キーを受け付けません。VELTOVOICE_LM_API_KEY か設定ファイルの languageModel/apiKey を確かめてください。";
  // The 404 case expects this text, which names no model because the request named none.
  const std::string unknownModel =
      "言語モデルのサーバーにモデル「（指定なし）」がありません。VELTOVOICE_LM_MODEL か設定ファイルの languageModel/model を確かめてください。";
  struct Case {
    const char* name;
    LanguageModelFake::Answer answer;
    std::string text;
    std::string logged;
  };
  // Each row scripts one answer for every request and expects a user text plus a part of the last
  // error line.
  const Case cases[] = {
      {"401", LanguageModelFake::error(401, "Invalid API Key", "authentication_error"), key, "HTTP#401"},
      {"403", LanguageModelFake::error(403, "Forbidden"), key, "HTTP#403"},
      // The models list answers: the server lacks the model that the request names (none here).
      {"404", LanguageModelFake::error(404, "File Not Found"), unknownModel, "File Not Found"},
      {"no JSON", LanguageModelFake::content("this is not json"), "言語モデルの答えを読み取れませんでした。", "decodingFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_.reset();
    const QUuid id = storedConversation();
    live().setSelectedID(id);  // on screen: its notice needs no name
    // The same answer comes back for each request, so both re-extraction and regrouping meet it.
    fake_.setScript([answer = c.answer](const LanguageModelFake::Request&) { return answer; });

    EXPECT_EQ(runToNotice([&] { live().reextractTasks(id); }), "タスクを抜き出せませんでした: " + c.text);
    EXPECT_THAT(errorLines().back(), HasSubstr(c.logged));

    // Clears the first run's notice, so the regroup run starts from no notice.
    live().setNotice(std::nullopt);
    EXPECT_EQ(runToNotice([&] { live().regroupTasks(id); }), "タスクをまとめられませんでした: " + c.text);
    EXPECT_THAT(errorLines().back(), HasSubstr(c.logged));
  }
}

// A chunk that the model declines while others are answered is skipped; the notice names its
// reason in Japanese, the log line the skipped stretch.
TEST_F(ErrorNoticeRoadsTest, SkippedChunkNamesItsReasonInJapanese) {
  // Builds a new model over the session saved below, so the model loads it from disk.
  live_.reset();
  VoiceSession session;
  session.title = "定例会議";
  for (int i = 0; i < 3; ++i) {
    LiveSegment segment;
    // About 1400 characters each; only the middle segment carries the marker the fake script looks
    // for.
    segment.text = std::string(i == 1 ? "二つ目" : "ほか") + std::string(1400, 'a');
    // Starts fall at 0, 60 and 120 s, so the declined segment is the one at 60 s, shown as
    // "01:00".
    segment.start = i * 60;
    session.segments.push_back(segment);
  }
  store().save(session);
  fake_.setScript([](const LanguageModelFake::Request& request) {
    if (request.user.find("二つ目") != std::string::npos) {
      // Declines only the request that contains the marker; every other request gets an empty
      // answer, so the run goes on past the declined chunk.
      return LanguageModelFake::error(400, "This model's maximum context length is 4096 tokens", "context_length_exceeded");
    }
    return LanguageModelFake::emptyAnswer(request);
  });
  const std::string notice = runToNotice([&] { live().reextractTasks(session.id); });
  // The reason in parentheses is the same text that TaskExtractor::reason gives for a
  // context-window error, and its identifier is a single word, so the English check still passes.
  EXPECT_EQ(notice,
            "01:00〜01:00 の部分は、言語モデルが応じなかったためタスクを抜き出せませんでした（入力が長すぎる（exceededContextWindowSize））。"
            "詳しくはヘルプ →「ログを開く」。");
  EXPECT_FALSE(hasEnglishSentence(notice)) << notice;
  bool logged = false;
  // Any error line may hold the skip record, so the loop searches them all rather than only the
  // last.
  for (const std::string& line : errorLines()) {
    logged = logged || line.find("タスク抜き出しを飛ばした: 会話 " + LiveModel::idText(session.id) + " 01:00〜01:00") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace veltovoice
