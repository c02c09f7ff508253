#include "app/Editor/Symbols.h"

#include <algorithm>
#include <map>
#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace veltovoice::Symbols {
namespace {

const QString kFolder = QStringLiteral(":/symbols/");

// Renders one drawing at any size and fills its shape with the colour of the icon's mode.
class SymbolEngine : public QIconEngine {
 public:
  SymbolEngine(QString name, std::shared_ptr<QSvgRenderer> renderer, QColor color)
      : name_(std::move(name)), renderer_(std::move(renderer)), color_(color) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap image = pixmap(rect.size() * ratio, mode, state);
    image.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, image);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    // Windows paint the same few symbols at the same sizes and tints, again at every paint and in
    // every new window: each drawing is made once, as long as the pixmap cache keeps it.
    const QColor color = tint(mode);
    const QString key = QStringLiteral("VeltoSymbol/%1/%2x%3/%4")
                            .arg(name_)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(quint64(color.rgba64()), 16, 16, QLatin1Char('0'));
    QPixmap drawn;
    if (QPixmapCache::find(key, &drawn)) return drawn;
    drawn = draw(size, color);
    QPixmapCache::insert(key, drawn);
    return drawn;
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  QIconEngine* clone() const override { return new SymbolEngine(name_, renderer_, color_); }

  QString key() const override { return QStringLiteral("VeltoSymbol"); }

 private:
  QPixmap draw(const QSize& size, const QColor& color) const {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (size.isEmpty()) return QPixmap::fromImage(image);
    QPainter painter(&image);
    // Drawings are square: keep them so, centred, in a frame of another shape.
    const qreal side = std::min(size.width(), size.height());
    renderer_->render(&painter, QRectF((size.width() - side) / 2, (size.height() - side) / 2, side, side));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();
    return QPixmap::fromImage(image);
  }

  QColor tint(QIcon::Mode mode) const {
    const QPalette palette = QGuiApplication::palette();
    if (!color_.isValid()) {
      return palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                           QPalette::ButtonText);
    }
    if (mode != QIcon::Disabled) return color_;
    QColor faded = color_;
    faded.setAlphaF(color_.alphaF() * 0.4f);
    return faded;
  }

  QString name_;
  std::shared_ptr<QSvgRenderer> renderer_;  // shared by clones, never changed after loading
  QColor color_;
};

// Each drawing is read once: a window asks for the same few symbols many times while it is built.
// Null for a name without a valid drawing.
std::shared_ptr<QSvgRenderer> rendererFor(const QString& name) {
  // Never destroyed: icons may outlive static destruction's order.
  static auto& loaded = *new std::map<QString, std::shared_ptr<QSvgRenderer>>;
  auto found = loaded.find(name);
  if (found != loaded.end()) return found->second;
  std::shared_ptr<QSvgRenderer> renderer;
  const QString file = kFolder + name + QStringLiteral(".svg");
  if (QFileInfo::exists(file)) {
    renderer = std::make_shared<QSvgRenderer>(file);
    if (!renderer->isValid()) renderer.reset();
  }
  loaded.emplace(name, renderer);
  return renderer;
}

}  // namespace

QStringList names() {
  QStringList result;
  for (const QFileInfo& file : QDir(kFolder).entryInfoList({QStringLiteral("*.svg")}, QDir::Files,
                                                           QDir::Name)) {
    result << file.completeBaseName();
  }
  return result;
}

QIcon icon(const QString& name, const QColor& color) {
  std::shared_ptr<QSvgRenderer> renderer = rendererFor(name);
  if (!renderer) return QIcon();
  return QIcon(new SymbolEngine(name, std::move(renderer), color));
}

}  // namespace veltovoice::Symbols
