#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QShortcut;
class QSlider;
class QToolButton;

namespace veltovoice {

class AudioPlayback;

// The control strip of the player: skip back 15 s, play/pause (Ctrl+Shift+Space), skip forward 15 s, a
// position slider in milliseconds and "MM:SS / MM:SS". Everything is disabled while no recording is
// open; the shortcut then does nothing, but still takes the key, so that it never reaches another
// control (a focused button would take Ctrl+Shift+Space as a press). GUI thread only.
class PlayerBar : public QWidget {
  Q_OBJECT

 public:
  // `player` is borrowed and must outlive the bar.
  explicit PlayerBar(AudioPlayback& player, QWidget* parent = nullptr);

  // Makes the shortcut take the key wherever `scope` (the bar itself until then) is shown, also
  // while the bar is hidden; it acts only while the bar is shown. `scope` outlives the bar.
  void setShortcutScope(QWidget* scope);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void playPause();
  void showPlaying();
  void showPosition();
  void showDuration();
  void showLoaded();
  void showTime();

  AudioPlayback& player_;
  QWidget* controls_;
  QToolButton* skipBack_;
  QPushButton* playPause_;
  QShortcut* shortcut_;
  QToolButton* skipForward_;
  QSlider* slider_;
  QLabel* time_;
};

}  // namespace veltovoice
