#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <gtest/gtest.h>

#include "app/Processing/MinutesPanel.h"
#include "app/Processing/TaskExtractor.h"
#include "app/Processing/TasksPanel.h"
#include "app/Shell/WrappedText.h"
#include "platform/lm/GenerationError.h"
#include "platform/lm/LanguageModelUnavailableError.h"
#include "platform/lm/NoModelLoadedError.h"
#include "platform/lm/RequestRefusedError.h"
#include "platform/net/HttpStatusError.h"
#include "platform/net/TransportError.h"
#include "tests/app/Processing/PanelFixture.h"

namespace veltovoice {
namespace {

using Reason = platform::SystemLanguageModel::UnavailableReason;
using testsupport::LanguageModelFake;

const std::string kNotAnswering = "言語モデルのサーバーが応答しません。サーバーが動いているか確かめて、もう一度試してください。";
const std::string kKeyRefused =
    "言語モデルのサーバーが API キーを受け付けません。VELTOVOICE_LM_API_KEY か設定ファイルの languageModel/apiKey を確かめてください。";
const std::string kNoModel =
    "言語モデルのサーバーにモデルがありません。サーバーでモデルを読み込むか取得（pull）してから、もう一度試してください。";
const std::string kNoServerThere =
    "このアドレスに言語モデルのサーバーが見つかりません。VELTOVOICE_LM_URL か設定ファイルの languageModel/url を確かめてください。";

// What the probe's answer tells the user: a wrong key and a wrong address each name their setting,
// a server that is down or loading says so, both panels show it, and a job refused at its start
// puts it up as its notice.
class LanguageModelProbeTest : public testing::PanelTest {};

TEST_F(LanguageModelProbeTest, ProbeAnswersTellWhatToCheck) {
  struct Case {
    const char* name;
    std::function<void(LanguageModelFake&)> arrange;
    std::optional<Reason> reason;  // none: available
    std::string text;
  };
  const Case cases[] = {
      {"200", [](LanguageModelFake& f) { f.setProbeAnswer(200); }, std::nullopt, ""},
      {"200 after a redirect",
       [](LanguageModelFake& f) { f.setProbeAnswer(200, LanguageModelFake::kModelsList, "application/json", true); },
       std::nullopt, ""},
      // A 2xx that is no models list is something else at the address: a web page, a login page a
      // redirect led to, an answer cut off, an empty one.
      {"200 with a web page",
       [](LanguageModelFake& f) { f.setProbeAnswer(200, "<!DOCTYPE html><html><body>ようこそ</body></html>", "text/html"); },
       Reason::addressNotFound, kNoServerThere},
      {"200 with a cut-off list",
       [](LanguageModelFake& f) { f.setProbeAnswer(200, R"({"object":"list","data":[{"id":"fa)", "application/json"); },
       Reason::addressNotFound, kNoServerThere},
      {"302 to a login page",
       [](LanguageModelFake& f) { f.setProbeAnswer(200, "<html><form>ログイン</form></html>", "text/html", true); },
       Reason::addressNotFound, kNoServerThere},
      {"200 with {}", [](LanguageModelFake& f) { f.setProbeAnswer(200, "{}", "application/json"); },
       Reason::addressNotFound, kNoServerThere},
      {"200 with data that is no list",
       [](LanguageModelFake& f) { f.setProbeAnswer(200, R"({"data":{"id":"x"}})", "application/json"); },
       Reason::addressNotFound, kNoServerThere},
      // A models list without a model: a server with nothing pulled writes null.
      {"200 with data null",
       [](LanguageModelFake& f) { f.setProbeAnswer(200, R"({"object":"list","data":null})", "application/json"); },
       Reason::noModelLoaded, kNoModel},
      {"200 with no model listed",
       [](LanguageModelFake& f) { f.setProbeAnswer(200, R"({"object":"list","data":[]})", "application/json"); },
       Reason::noModelLoaded, kNoModel},
      {"204", [](LanguageModelFake& f) { f.setProbeAnswer(204); }, Reason::addressNotFound, kNoServerThere},
      {"401", [](LanguageModelFake& f) { f.setProbeAnswer(401); }, Reason::accessDenied, kKeyRefused},
      {"403", [](LanguageModelFake& f) { f.setProbeAnswer(403); }, Reason::accessDenied, kKeyRefused},
      {"404", [](LanguageModelFake& f) { f.setProbeAnswer(404); }, Reason::addressNotFound, kNoServerThere},
      {"405", [](LanguageModelFake& f) { f.setProbeAnswer(405); }, Reason::addressNotFound, kNoServerThere},
      {"500", [](LanguageModelFake& f) { f.setProbeAnswer(500); }, Reason::modelNotReady, kNotAnswering},
      {"503", [](LanguageModelFake& f) { f.setProbeAnswer(503); }, Reason::modelNotReady, kNotAnswering},
      {"refused", [](LanguageModelFake& f) { f.stopListening(); }, Reason::modelNotReady, kNotAnswering},
      // Last: the fake holds no answer once released.
      {"no answer within the probe's time-out",
       [](LanguageModelFake& f) {
         f.listenAgain();
         f.setProbeAnswer(200, true);
       },
       Reason::modelNotReady, kNotAnswering},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    model_.reset();
    c.arrange(fake_);
    platform::LanguageModelConfiguration configuration = fake_.configuration();
    // Only the last server holds its answer; the others answer within the usual time-out however
    // busy the machine is.
    if (&c == std::end(cases) - 1) configuration.probeTimeoutSeconds = 0.3;
    // Probing again only after the test is over: what the panels show is this probe's answer.
    configuration.probeIntervalSeconds = 600;
    languageModel_ = std::make_shared<platform::SystemLanguageModel>(configuration);
    const auto availability = languageModel_->refreshAvailability();
    EXPECT_EQ(availability.unavailableReason, c.reason);
    if (c.reason) {
      EXPECT_EQ(TaskExtractor::availabilityText(*c.reason), c.text);
    }

    VoiceSession session;
    session.segments = {testing::sentence("来週までに見積もりを送ります。", 1)};
    const QUuid id = store(session);
    auto& minutes = show<MinutesPanel>(id);
    auto& tasks = show<TasksPanel>(id);
    if (!c.reason) {
      EXPECT_TRUE(minutes.makeButton()->isVisible());
      EXPECT_TRUE(tasks.extractButton()->isVisible());
    } else {
      EXPECT_TRUE(minutes.emptyText()->isVisible());
      EXPECT_EQ(minutes.emptyText()->text().toStdString(), c.text);
      EXPECT_TRUE(tasks.emptyText()->isVisible());
      EXPECT_EQ(tasks.emptyText()->text().toStdString(), c.text);
      for (const auto& refused : {std::function<void()>([&] { model().makeMinutes(id); }),
                                  std::function<void()>([&] { model().reextractTasks(id); }),
                                  std::function<void()>([&] { model().regroupTasks(id); })}) {
        model().setNotice(std::nullopt);
        refused();
        ASSERT_TRUE(model().notice());
        EXPECT_EQ(model().notice()->text, c.text);
        EXPECT_TRUE(model().jobs().empty());
      }
    }
  }
  fake_.release();
}

// A failed request names the reason a job can tell the user: the server's status, or a server
// that does not answer; an answer that was no use names none.
TEST(LanguageModelReasonTest, FailedRequestsNameTheirReason) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::optional<Reason> reason;
  };
  const auto refused = platform::TransportError(platform::TransportError::Code::cannotConnectToHost, "http://127.0.0.1:9", "");
  const Case cases[] = {
      {"401", std::make_exception_ptr(platform::HttpStatusError(401)), Reason::accessDenied},
      {"403", std::make_exception_ptr(platform::HttpStatusError(403)), Reason::accessDenied},
      {"404", std::make_exception_ptr(platform::HttpStatusError(404)), Reason::addressNotFound},
      {"refused", std::make_exception_ptr(refused), Reason::modelNotReady},
      {"server gone with 502",
       std::make_exception_ptr(platform::LanguageModelUnavailableError(std::make_exception_ptr(platform::HttpStatusError(502)))),
       Reason::modelNotReady},
      {"server gone, refused",
       std::make_exception_ptr(platform::LanguageModelUnavailableError(std::make_exception_ptr(refused))),
       Reason::modelNotReady},
      {"no model", std::make_exception_ptr(platform::NoModelLoadedError("model 'x' not found")), Reason::noModelLoaded},
      {"refusal", std::make_exception_ptr(platform::GenerationError::refusal()), std::nullopt},
      {"request refused", std::make_exception_ptr(platform::RequestRefusedError(400, "model is required", "")),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(platform::SystemLanguageModel::reasonForError(error), c.reason);
    }
  }
}

}  // namespace
}  // namespace veltovoice
