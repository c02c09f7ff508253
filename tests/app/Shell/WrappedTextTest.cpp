#include "app/Shell/WrappedText.h"

#include <cmath>

#include <QFont>
#include <QFontMetricsF>
#include <QWidget>
#include <gtest/gtest.h>

#include "tests/app/Editor/WidgetTestApplication.h"

namespace veltovoice {
namespace {

// Line counts are kept by width between layout passes: a new text, or a new font set on the text
// or passed down from its parent, must be laid out afresh.
TEST(WrappedTextTest, LineCountsFollowTextAndFont) {
  testing::widgetApplication();
  QWidget parent;
  QFont font = parent.font();
  font.setPixelSize(12);
  parent.setFont(font);
  auto* text = new WrappedText(&parent);
  const int width = 200;
  text->setText(QStringLiteral("会議"));
  EXPECT_EQ(text->lineCountFor(width), 1);

  text->setText(QString(60, QChar(u'議')));
  const int lines = text->lineCountFor(width);
  EXPECT_GT(lines, 2);
  EXPECT_EQ(text->heightForWidth(width),
            static_cast<int>(std::ceil(lines * QFontMetricsF(text->font()).lineSpacing())));

  font.setPixelSize(24);
  parent.setFont(font);
  const int largerLines = text->lineCountFor(width);
  EXPECT_GT(largerLines, lines);

  font.setPixelSize(12);
  text->setFont(font);
  EXPECT_EQ(text->lineCountFor(width), lines);

  text->setText(QString());
  EXPECT_EQ(text->lineCountFor(width), 0);
  EXPECT_EQ(text->heightForWidth(width), 0);
}

}  // namespace
}  // namespace veltovoice
