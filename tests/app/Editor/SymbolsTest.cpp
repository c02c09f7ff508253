#include "app/Editor/Symbols.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <gtest/gtest.h>

#include "tests/app/Editor/WidgetTestApplication.h"

namespace veltovoice {
namespace {

// Drawings are kept between icons and paints: each request still gets its own symbol, size and
// tint, also when an icon of the same name was drawn just before.
TEST(SymbolsTest, KeptDrawingsMatchTheirSymbolSizeAndTint) {
  testing::widgetApplication();
  // The share of a drawing's pixels that are inked, and their mean colour and opacity.
  struct Ink {
    int pixels = 0;
    QColor color;
  };
  const auto inkOf = [](const QImage& image) {
    Ink ink;
    long red = 0, green = 0, blue = 0, alpha = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() == 0) continue;
        ++ink.pixels;
        red += pixel.red();
        green += pixel.green();
        blue += pixel.blue();
        alpha += pixel.alpha();
      }
    }
    if (ink.pixels > 0) {
      ink.color = QColor(red / ink.pixels, green / ink.pixels, blue / ink.pixels, alpha / ink.pixels);
    }
    return ink;
  };
  const QColor green(10, 200, 30);
  const QColor blue(20, 40, 220);
  const QImage greenPlay = Symbols::icon("play.fill", green).pixmap(QSize(24, 24)).toImage();
  const QImage bluePlay = Symbols::icon("play.fill", blue).pixmap(QSize(24, 24)).toImage();
  const QImage largePlay = Symbols::icon("play.fill", green).pixmap(QSize(48, 48)).toImage();
  const QImage greenPause = Symbols::icon("pause.fill", green).pixmap(QSize(24, 24)).toImage();
  const QImage fadedPlay =
      Symbols::icon("play.fill", green).pixmap(QSize(24, 24), QIcon::Disabled).toImage();
  const QImage againPlay = Symbols::icon("play.fill", green).pixmap(QSize(24, 24)).toImage();

  EXPECT_EQ(greenPlay.size(), QSize(24, 24));
  EXPECT_EQ(largePlay.size(), QSize(48, 48));
  const Ink greenInk = inkOf(greenPlay);
  const Ink blueInk = inkOf(bluePlay);
  EXPECT_GT(greenInk.pixels, 20);
  EXPECT_NEAR(greenInk.color.green(), 200, 6);
  EXPECT_NEAR(blueInk.color.blue(), 220, 6);
  EXPECT_NEAR(blueInk.color.green(), 40, 6);
  // The larger drawing covers about four times the pixels.
  EXPECT_GT(inkOf(largePlay).pixels, 3 * greenInk.pixels);
  // Another symbol, same size and tint, draws another shape.
  EXPECT_NE(greenPause, greenPlay);
  // Disabled: the same shape at 40% of the tint's opacity.
  EXPECT_NEAR(inkOf(fadedPlay).color.alpha(), 0.4 * greenInk.color.alpha(), 8);
  EXPECT_EQ(againPlay, greenPlay);
}

}  // namespace
}  // namespace veltovoice
