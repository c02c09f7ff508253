/*
 * Checks that transport and file errors from the platform layer describe themselves in short
 * Japanese sentences that carry no address, path or library wording. AppLog::describe, in
 * contrast, prefixes the type, domain and code and appends the address or quoted path together
 * with the library's own words. The second test makes the same point end to end: a real failed
 * save must show only the Japanese text in its notice while the path goes to the error log, and a
 * real refused connection must give the matching description and log line.
 */
#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Model/AppLog.h"
#include "app/Model/LiveModel.h"
#include "app/Model/SessionStore.h"
#include "platform/net/HttpClient.h"
#include "platform/net/TransportError.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "tests/app/Editor/WidgetTestApplication.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Code = platform::TransportError::Code;

// Appears only in the expected log suffixes, never in a description.
constexpr const char* kAddress = "https://hub.example/api/models/org/m/tree/main";

// The platform's own texts are short Japanese sentences without the address or path, fit for the
// notices that carry an error's description; the log line keeps type, domain, code, address and
// the library's words.
TEST(PlatformErrorTextsTest, TransportAndFileErrorsSpeakJapaneseAndLogTheirDetail) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string description;
    std::string logged;  // what the log line says after the description
  };
  // Wraps a transport error with the given code and library detail, always for the same address.
  const auto transport = [](Code code, const char* detail) {
    return std::make_exception_ptr(platform::TransportError(code, kAddress, detail));
  };
  // Builds a file error from an errno value; the log suffix quotes the path and gives the system's
  // text for that errno.
  const auto file = [](const char* operation, int errnum) {
    return std::make_exception_ptr(platform::FileError::fromErrno(operation, "/data/VeltoVoice/Sessions/a.json", errnum));
  };
  const Case cases[] = {
      {"host not found", transport(Code::cannotFindHost, "Could not resolve host: hub.example"),
       "指定されたホスト名のサーバが見つかりませんでした。",
       " (https://hub.example/api/models/org/m/tree/main: Could not resolve host: hub.example)"},
      {"refused", transport(Code::cannotConnectToHost, "Connection refused"), "サーバに接続できませんでした。",
       " (https://hub.example/api/models/org/m/tree/main: Connection refused)"},
      {"offline", transport(Code::notConnectedToInternet, ""), "インターネット接続がオフラインのようです。",
       " (https://hub.example/api/models/org/m/tree/main)"},
      {"timed out", transport(Code::timedOut, "no data for 30 s"), "要求がタイムアウトになりました。",
       " (https://hub.example/api/models/org/m/tree/main: no data for 30 s)"},
      {"connection lost", transport(Code::networkConnectionLost, "Recv failure"), "ネットワーク接続が切れました。",
       " (https://hub.example/api/models/org/m/tree/main: Recv failure)"},
      {"write, disk full", file("write", ENOSPC),
       "ファイルを書き込めませんでした。ディスクの空き容量が足りません。",
       " ('/data/VeltoVoice/Sessions/a.json': No space left on device)"},
      {"open, missing", file("open", ENOENT), "ファイルを開けませんでした。ファイルまたはフォルダが見つかりません。",
       " ('/data/VeltoVoice/Sessions/a.json': No such file or directory)"},
      {"folder, not a folder", file("create folder", ENOTDIR),
       "フォルダを作成できませんでした。パスの途中にフォルダではない項目があります。",
       " ('/data/VeltoVoice/Sessions/a.json': Not a directory)"},
      {"rename, denied", file("rename", EACCES), "移動できませんでした。アクセス権がありません。",
       " ('/data/VeltoVoice/Sessions/a.json': Permission denied)"},
      {"read, unexplained", file("read", EPROTO), "ファイルを読み込めませんでした。",
       " ('/data/VeltoVoice/Sessions/a.json': Protocol error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // recordOf must recognise both kinds of error inside an exception_ptr.
    const auto record = platform::Error::recordOf(c.error);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->description(), c.description);
    // what() gives exactly the Japanese description.
    EXPECT_EQ(std::string(record->what()), c.description);
    // Expected log format is "Type Domain#code: description" followed by the case suffix. An empty
    // detail, as in the offline case, leaves only the address in brackets.
    EXPECT_EQ(AppLog::describe(*record), record->typeName() + " " + record->domain() + "#" +
                                             std::to_string(record->code()) + ": " + c.description + c.logged);
  }
}

// The notices that carry such an error show its Japanese text alone; the address stays in the log.
TEST(PlatformErrorTextsTest, NoticesCarryTheTextAndTheLogTheAddress) {
  testsupport::AppLogCapture log;
  testing::widgetApplication();
  testsupport::TemporaryFolder root;

  // A save after the sessions folder became a file.
  VoiceSession session;
  session.title = "定例";
  SessionStore::inFolder(root.path()).save(session);
  LiveModel model(root.path());
  // Replaces the sessions folder with a file, so saveNow cannot write into it.
  std::filesystem::remove_all(root.path() / "Sessions");
  platform::writeFileAtomically(root.path() / "Sessions", "x");
  model.saveNow(session.id);
  ASSERT_TRUE(model.notice().has_value());
  // No slash and no English library wording means neither the path nor the system message leaked
  // into the notice.
  EXPECT_THAT(model.notice()->text, AllOf(::testing::StartsWith("保存できませんでした: "), Not(HasSubstr("/")),
                                          Not(HasSubstr("cannot"))));
  EXPECT_THAT(log.messages("ERROR"), Contains(AllOf(HasSubstr("保存の失敗: "), HasSubstr((root.path() / "Sessions").string()))));

  // A request to a port nobody listens on.
  try {
    platform::HttpRequest request;
    // Nothing is expected to listen on this loopback port, so the request should be refused.
    request.url = "http://127.0.0.1:9/api/models";
    platform::HttpClient::shared().send(request);
    // Reached only if send returned without throwing.
    ADD_FAILURE() << "the request reached a server";
  } catch (const platform::TransportError& error) {
    EXPECT_EQ(error.description(), "サーバに接続できませんでした。");
    EXPECT_THAT(AppLog::describe(error), HasSubstr("URLError NSURLErrorDomain#-1004: サーバに接続できませんでした。 (http://127.0.0.1:9/api/models"));
  }
}

}  // namespace
}  // namespace veltovoice
