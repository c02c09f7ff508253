/*
 * Builds the left column from the live model: a title, a start button, a search field that feeds
 * the list model's query, a list view painted by the row delegate, and a label that takes the
 * view's place when the model has no rows. The model's phase and live id decide whether the start
 * button shows and whether a pulse animation runs; each of its values goes to the delegate, which
 * fades the live row's symbol with it. Row context menus are built on demand. Deletion asks first
 * in a window-modal box, keeps a copy of the conversation in confirmDelete_ while the box is open,
 * and acts in answerConfirmation once it closes.
 */
#include "app/Shell/SessionList.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/Editor/VeltoToolsDesign.h"
#include "app/Model/LiveModel.h"
#include "app/Shell/ControlStyle.h"
#include "app/Shell/PulsingSymbol.h"
#include "app/Shell/RecordingCommands.h"
#include "app/Shell/SessionListModel.h"
#include "app/Shell/SessionRowDelegate.h"

namespace veltovoice {
namespace {

constexpr int kColumnSpacing = 14;
constexpr int kPaddingX = 18;
constexpr int kPaddingTop = 26;
constexpr int kPaddingBottom = 12;
constexpr int kListTitlePixels = 23;
constexpr int kEmptyPadding = 24;

}  // namespace

SessionList::SessionList(LiveModel& live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("sessionList"));

  auto* title = new QLabel(QStringLiteral("VELTO VOICE"));
  title->setObjectName(QStringLiteral("title"));
  QFont titleFont = title->font();
  titleFont.setPixelSize(kListTitlePixels);
  titleFont.setWeight(QFont::Bold);
  title->setFont(titleFont);

  start_ = ControlStyle::button(QStringLiteral("新規録音を開始"), QStringLiteral("record.circle"), true,
                                ControlStyle::Size::large);
  start_->setObjectName(QStringLiteral("startButton"));
  start_->setToolTip(RecordingCommands::startShortcutText());
  start_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QFont semibold = start_->font();
  semibold.setWeight(QFont::DemiBold);
  start_->setFont(semibold);

  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("searchField"));
  search_->setPlaceholderText(QStringLiteral("検索"));
  search_->setClearButtonEnabled(true);

  // The model and delegate are parented to this widget, and the view takes ownership once the
  // layout adds it.
  model_ = new SessionListModel(live_, this);
  delegate_ = new SessionRowDelegate(this);
  view_ = new QListView;
  view_->setObjectName(QStringLiteral("sessionRows"));
  view_->setModel(model_);
  view_->setItemDelegate(delegate_);
  view_->setUniformItemSizes(true);
  // The view keeps no selection of its own: a click sets the live model's selected id, and the
  // delegate draws the selected row from the model's data.
  view_->setSelectionMode(QAbstractItemView::NoSelection);
  view_->setFocusPolicy(Qt::NoFocus);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  // With no fill, the column's own background shows around the rounded cards the delegate paints.
  view_->viewport()->setAutoFillBackground(false);

  empty_ = new QLabel;
  empty_->setObjectName(QStringLiteral("emptyText"));
  empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  empty_->setContentsMargins(0, kEmptyPadding, 0, kEmptyPadding);
  QPalette mutedText = empty_->palette();
  mutedText.setColor(QPalette::WindowText, VeltoToolsDesign::overBackground(VeltoToolsDesign::muted()));
  empty_->setPalette(mutedText);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPaddingX, kPaddingTop, kPaddingX, kPaddingBottom);
  column->setSpacing(kColumnSpacing);
  column->addWidget(title);
  column->addWidget(start_);
  column->addWidget(search_);
  // Only one of the view and the empty text is visible at a time; when the view is hidden, the
  // trailing stretch takes the spare height, so the text sits just under the search field.
  column->addWidget(view_, 1);
  column->addWidget(empty_);
  column->addStretch(0);

  pulse_ = PulsingSymbol::makePulse(this);
  // Each animation step repaints only the live row's rectangle, not the whole list; when the live
  // conversation has no row (rowOf gives a negative number), only the opacity is stored.
  connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    delegate_->setPulseOpacity(value.toDouble());
    if (live_.liveID()) {
      const int row = model_->rowOf(*live_.liveID());
      if (row >= 0) view_->viewport()->update(view_->visualRect(model_->index(row)));
    }
  });

  connect(start_, &QPushButton::clicked, this, [this] { live_.startNext(); });
  connect(search_, &QLineEdit::textChanged, model_, &SessionListModel::setQuery);
  connect(view_, &QListView::clicked, this, [this](const QModelIndex& index) {
    live_.setSelectedID(index.data(SessionListModel::IdRole).value<QUuid>());
  });
  connect(view_, &QListView::customContextMenuRequested, this, &SessionList::openContextMenu);
  connect(&live_, &LiveModel::phaseChanged, this, &SessionList::showPhase);
  connect(&live_, &LiveModel::liveIDChanged, this, &SessionList::showPulse);
  // The empty text is checked again on every change of row count, on a reset and on every
  // keystroke, since its wording depends on the search text even when the count stays the same.
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(model_, signal, this, &SessionList::showEmptyText);
  }
  connect(model_, &QAbstractItemModel::modelReset, this, &SessionList::showEmptyText);
  connect(search_, &QLineEdit::textChanged, this, &SessionList::showEmptyText);

  // Brings the button, the pulse and the empty text in line with the model as it is now, before
  // any signal arrives.
  showPhase();
  showEmptyText();
}

SessionList::~SessionList() {
  // An open question goes first, while the list it reports to still stands.
  if (confirmation_) {
    // Disconnecting first means nothing the box emits while it is deleted reaches the finished
    // handler, which reads this list's members.
    confirmation_->disconnect(this);
    delete confirmation_;
  }
}

bool SessionList::pulsing() const { return pulse_->state() == QAbstractAnimation::Running; }

// The pulse depends on the phase too, so every phase change checks it again.
void SessionList::showPhase() {
  start_->setVisible(live_.phase() == LiveModel::Phase::idle);
  showPulse();
}

// Pulses only while recording with a live id. The early return keeps a running animation from
// being started again on each call. Stopping sets the opacity back to 1 and repaints the whole
// viewport, since the row that pulsed may have moved or gone.
void SessionList::showPulse() {
  const bool pulsing = live_.phase() == LiveModel::Phase::recording && live_.liveID().has_value();
  if (pulsing == this->pulsing()) return;
  if (pulsing) {
    pulse_->start();
  } else {
    pulse_->stop();
    delegate_->setPulseOpacity(1);
    view_->viewport()->update();
  }
}

// With zero rows and an empty search field the text says there are no conversations yet; with zero
// rows and any search text it says none was found.
void SessionList::showEmptyText() {
  const bool none = model_->rowCount() == 0;
  empty_->setText(search_->text().isEmpty() ? QStringLiteral("まだ会話はありません。")
                                            : QStringLiteral("見つかりません。"));
  empty_->setVisible(none);
  view_->setVisible(!none);
}

// The menu is parented to this widget and owned by the returned pointer; an id the model does not
// know gives null.
std::unique_ptr<QMenu> SessionList::contextMenu(const QUuid& id) {
  const VoiceSession* session = live_.session(id);
  if (!session) return nullptr;
  auto menu = std::make_unique<QMenu>(this);
  menu->addAction(QStringLiteral("文字起こしをコピー"), this, [this, id] { live_.copyTranscript(id); });
  menu->addAction(QStringLiteral("フォルダで表示"), this, [this, id] { live_.reveal(id); });
  if (live_.needsRecording(*session)) {
    QAction* find = menu->addAction(QStringLiteral("録音を探す"));
    find->setObjectName(QStringLiteral("findRecording"));
    connect(find, &QAction::triggered, this, [this, id] { live_.linkAudio(id, false, false); });
  }
  menu->addSeparator();
  QAction* remove = menu->addAction(QStringLiteral("VELTO VOICEから削除…"));
  // The conversation being recorded cannot be deleted from here.
  remove->setEnabled(live_.liveID() != id);
  // The lambda holds a copy of the session, so the question can still name the conversation after
  // the model's record has changed.
  const VoiceSession copy = *session;
  connect(remove, &QAction::triggered, this, [this, copy] { confirmDeletion(copy); });
  return menu;
}

// A right click below the last row gives no index and no menu. exec blocks until the menu closes,
// and the menu is destroyed when the function returns.
void SessionList::openContextMenu(const QPoint& position) {
  const QModelIndex index = view_->indexAt(position);
  if (!index.isValid()) return;
  std::unique_ptr<QMenu> menu = contextMenu(index.data(SessionListModel::IdRole).value<QUuid>());
  if (menu) menu->exec(view_->viewport()->mapToGlobal(position));
}

// A new question replaces one still open. The old box is scheduled for deletion and confirmation_
// moves to the new box, so the old box's finished handler sees a different box and returns without
// answering. confirmDelete_ then holds only the newer conversation.
void SessionList::confirmDeletion(const VoiceSession& session) {
  if (confirmation_) confirmation_->deleteLater();
  confirmDelete_ = session;
  auto* box = new QMessageBox(this);
  confirmation_ = box;
  box->setObjectName(QStringLiteral("deleteConfirmation"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setText(QStringLiteral("「") + QString::fromStdString(session.title) +
               QStringLiteral("」をVELTO VOICEから削除しますか？"));
  box->setInformativeText(
      QStringLiteral("文字起こしと、VELTO VOICEにコピーした録音を消します。ボイスメモの録音は消えません。"));
  QPushButton* remove = box->addButton(QStringLiteral("削除"), QMessageBox::DestructiveRole);
  remove->setObjectName(QStringLiteral("deleteButton"));
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  cancel->setText(QStringLiteral("キャンセル"));
  // Cancel is both the default and the escape button, so Return or Escape keeps the conversation.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // confirmation_ is cleared before answering. Only a click on "削除" deletes; closing the box in
  // any other way counts as keeping the conversation.
  connect(box, &QMessageBox::finished, this, [this, box, remove] {
    if (box != confirmation_) return;
    confirmation_ = nullptr;
    answerConfirmation(box->clickedButton() == remove);
  });
  // open() shows the box window-modal and returns at once; the box deletes itself on close.
  box->open();
}

void SessionList::answerConfirmation(bool deleteIt) {
  // The model refuses the conversation being recorded; the question closes all the same.
  if (deleteIt && confirmDelete_) live_.deleteSession(confirmDelete_->id);
  // The stored copy is dropped whatever the answer was.
  confirmDelete_.reset();
}

}  // namespace veltovoice
