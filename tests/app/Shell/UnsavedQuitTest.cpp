#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>

#include <QLabel>
#include <gmock/gmock.h>

#include "tests/app/Shell/AppEntryFixture.h"
#include "tests/support/FileSizeLimit.h"

namespace veltovoice {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using QuitRequest = AppDelegate::QuitRequest;

// Writes past this size fail as on a full disk; the conversation below is larger, the log and the
// preferences stay below it.
constexpr rlim_t kSpaceLeft = 32 * 1024;

// The application over a data folder whose disk fills up after launch, with one stored
// conversation larger than the space left.
class UnsavedQuitTest : public testing::AppEntryTest {
 protected:
  UnsavedQuitTest() {
    session_ = storeLargeConversation();
  }

  ~UnsavedQuitTest() override { full_.reset(); }

  // Launches, fills the disk and changes the memo, whose save then fails.
  void changeOnFullDisk() {
    delegate().launch();
    full_.emplace(kSpaceLeft);
    model().updateMemo(session_.id, "終了直前のメモ");
    model().saveNow(session_.id);
    ASSERT_EQ(model().unsavedSessions().size(), 1u);
  }

  std::optional<std::string> memoOnDisk() { return storedCopy(session_.id)->memo; }
  bool loggedUnsavedEnd() {
    return std::ranges::any_of(logMessages(), [&](const std::string& message) {
      return message.starts_with("保存できないまま終了: 会話 " + LiveModel::idText(session_.id));
    });
  }

  VoiceSession session_;
  std::optional<testsupport::FileSizeLimit> full_;
};

TEST_F(UnsavedQuitTest, QuestionNamesEachConversationAndWhyAndDefaultsToStaying) {
  delegate().launch();
  const std::unique_ptr<QMessageBox> question = delegate().unsavedQuestion(
      {{session_.id, "定例会議", "ファイルを書き込めませんでした。ディスクの空き容量が足りません。"},
       {QUuid::createUuid(), "", "ファイルを書き込めませんでした。読み出し専用の場所です。"},
       {QUuid::createUuid(), "<b>予算</b>", "ファイルを書き込めませんでした。アクセス権がありません。"}});
  EXPECT_EQ(question->text(), "保存できていない会話があります");
  EXPECT_EQ(question->informativeText(),
            "終了すると、次の会話の保存できなかった変更が失われます。\n\n"
            "・「定例会議」: ファイルを書き込めませんでした。ディスクの空き容量が足りません。\n"
            "・題のない会話: ファイルを書き込めませんでした。読み出し専用の場所です。\n"
            "・「<b>予算</b>」: ファイルを書き込めませんでした。アクセス権がありません。\n\n"
            "空き容量を増やすなどしてからもう一度終了すると保存されます。終了せずに、文字起こしをコピーして残すこともできます。");
  const QList<QLabel*> labels = question->findChildren<QLabel*>();
  const auto informative =
      std::ranges::find_if(labels, [&](QLabel* label) { return label->text() == question->informativeText(); });
  ASSERT_NE(informative, labels.end());
  EXPECT_EQ((*informative)->textFormat(), Qt::PlainText);
  expectCancelOr(*question, QStringLiteral("保存せずに終了"));
}

// How the end is asked for while a conversation cannot be written.
struct UnsavedCase {
  const char* name;
  QuitRequest request;
  int signal;          // raised instead of a request when not 0
  const char* answer;  // the button chosen; null: a termination signal comes instead of an answer
  bool asks;
  bool ends;
};

void PrintTo(const UnsavedCase& c, std::ostream* out) { *out << c.name; }

class UnsavedQuitCaseTest : public UnsavedQuitTest, public ::testing::WithParamInterface<UnsavedCase> {};

TEST_P(UnsavedQuitCaseTest, EndsOnlyWhenTheUserLetsTheWorkGo) {
  const UnsavedCase& c = GetParam();
  changeOnFullDisk();

  if (c.answer) {
    answerNextQuestion(QString::fromUtf8(c.answer));
  } else {
    whenQuestionOpens([](QMessageBox&) { ::raise(SIGTERM); });
  }
  endBy(c.signal, c.request, c.ends);
  testsupport::settleEvents();
  if (c.asks) {
    ASSERT_EQ(questionTexts_.size(), 2u);
    EXPECT_EQ(questionTexts_[0], "保存できていない会話があります");
    EXPECT_THAT(questionTexts_[1].toStdString(),
                HasSubstr("・「定例会議」: ファイルを書き込めませんでした。ファイルが大きすぎます。"));
  } else {
    EXPECT_TRUE(questionTexts_.empty()) << "asked without a user";
  }
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  if (c.ends) {
    EXPECT_EQ(quitReady_, 1);
    EXPECT_EQ(memoOnDisk(), std::nullopt);
    EXPECT_TRUE(loggedUnsavedEnd());
    return;
  }
  EXPECT_EQ(quitReady_, 0);
  EXPECT_FALSE(delegate().quitting());
  EXPECT_EQ(model().session(session_.id)->memo, "終了直前のメモ");
  ASSERT_TRUE(model().notice());
  EXPECT_THAT(model().notice()->text, StartsWith("保存できませんでした: "));
  EXPECT_FALSE(loggedUnsavedEnd());

  // Space freed, the next quit writes the conversation and ends without a question.
  full_.reset();
  questionTexts_.clear();
  answerNextQuestion(QStringLiteral("キャンセル"));
  ASSERT_TRUE(quitAndWait(QuitRequest::ask));
  EXPECT_TRUE(questionTexts_.empty());
  EXPECT_EQ(memoOnDisk(), "終了直前のメモ");
}

const UnsavedCase kUnsavedCases[] = {
    {"StayKeepsTheApplicationAndTheWork", QuitRequest::ask, 0, "キャンセル", true, false},
    {"QuitAnywayEnds", QuitRequest::ask, 0, "保存せずに終了", true, true},
    {"SignalWhileTheQuestionIsOpenEnds", QuitRequest::ask, 0, nullptr, true, true},
    {"TerminationSignalDoesNotAsk", QuitRequest::unattended, SIGTERM, "キャンセル", false, true},
    {"SessionEndingDoesNotAsk", QuitRequest::unattended, 0, "キャンセル", false, true},
};

INSTANTIATE_TEST_SUITE_P(Requests, UnsavedQuitCaseTest, ::testing::ValuesIn(kUnsavedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltovoice
