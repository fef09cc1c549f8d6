/*
 * Shows the play queue as a list of tiles and places that list in a modal sheet or a side panel.
 * The list listens to the player model, compares a text key of the queue with the last one shown,
 * and replaces all its tiles when the key differs. A tap travels from the tile through the list to
 * its container, which asks the model to jump to that track. The sheet then also asks its overlay
 * to close, while the side panel stays open. The model is held by reference and has to outlive
 * these widgets.
 */
#include "features/player/presentation/player_queue_views.h"

#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/cover_art.h"
#include "core/widgets/equalizer.h"
#include "features/player/presentation/modal_overlay.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/player_ui_model.h"
#include "l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qavi {

namespace {

constexpr int kTileHeight = 58;
constexpr int kTileGap = 6;

QLabel *plainLabel(const QString &text, int size, int weight, const QColor &color)
{
    auto *label = new QLabel(text);
    // Titles and artist names are data: markup characters in them must appear as typed, not be
    // read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(AppTheme::font(size, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QString elided(const QString &text, const QFont &font, int width)
{
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
}

class GrabHandle final : public QWidget {
public:
    GrabHandle() { setFixedHeight(14); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::kBorderDim);
        // A bar 40 px wide, centred across the widget and 5 px from both its top and bottom edges.
        p.drawRoundedRect(QRectF(width() / 2.0 - 20, 5, 40, 4), 2, 2);
    }
};

} // namespace

// `index` counts from zero. Everything shown is fixed at construction, so a change of track or
// audibility needs a new tile.
QueueTile::QueueTile(int index, const PlayerTrack &track, bool current, bool audible, CoverImageLoader *covers,
                     QWidget *parent)
    : QFrame(parent), m_trackId(track.id), m_current(current)
{
    setObjectName(QStringLiteral("QueueTile"));
    setFixedHeight(kTileHeight);
    setCursor(Qt::PointingHandCursor);
    QColor tint = AppTheme::kPrimary;
    tint.setAlphaF(0.12);
    QColor border = AppTheme::kPrimary;
    border.setAlphaF(0.45);
    // The transparent border of ordinary tiles takes the same 1 px as the tinted one, so the
    // content keeps its place when a tile becomes current. The colours are written with their
    // alpha, which the default name() would drop. The object name in the selector keeps these
    // rules off the labels inside.
    setStyleSheet(current ? QStringLiteral("QFrame#QueueTile { background: %1; border: 1px solid %2; border-radius: 12px; }")
                                .arg(tint.name(QColor::HexArgb), border.name(QColor::HexArgb))
                          : QStringLiteral("QFrame#QueueTile { background: transparent; border: 1px solid transparent; border-radius: 12px; }"
                                           "QFrame#QueueTile:hover { background: rgba(255,255,255,10); }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 12, 0);
    row->setSpacing(12);
    auto *leading = new QWidget;
    leading->setFixedWidth(22);
    auto *leadingLayout = new QHBoxLayout(leading);
    leadingLayout->setContentsMargins(0, 0, 0, 0);
    // The current track gets the equaliser, moving only while audible, and m_number stays null;
    // leadingText() relies on that to return an empty string.
    if (current) {
        auto *eq = new Equalizer(3, 14);
        eq->setPlaying(audible);
        leadingLayout->addWidget(eq, 0, Qt::AlignCenter);
    } else {
        m_number = plainLabel(QString::number(index + 1), 12, 600, AppTheme::kTextMuted);
        m_number->setAlignment(Qt::AlignCenter);
        leadingLayout->addWidget(m_number);
    }
    row->addWidget(leading);
    auto *cover = new CoverArt(covers);
    cover->setSide(38);
    cover->setRadius(8);
    cover->setGradient(track.cover);
    cover->setImageUrl(track.artworkUrl.value_or(QString()));
    row->addWidget(cover);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = plainLabel(track.title, 13, current ? 700 : 500, current ? AppTheme::kPrimary : AppTheme::kText);
    title->setObjectName(QStringLiteral("title"));
    auto *artist = plainLabel(track.artist, 12, 400, AppTheme::kTextMuted);
    // Lets the labels shrink below their text's natural width, so a long title is cut off instead
    // of widening the row. The tooltip still gives the full title.
    title->setMinimumWidth(1);
    artist->setMinimumWidth(1);
    title->setToolTip(track.title);
    texts->addStretch();
    texts->addWidget(title);
    texts->addWidget(artist);
    texts->addStretch();
    row->addLayout(texts, 1);
}

QString QueueTile::leadingText() const
{
    return m_number ? m_number->text() : QString();
}

void QueueTile::mouseReleaseEvent(QMouseEvent *event)
{
    // A release outside the tile does not count, so the user can cancel a tap by dragging away.
    // The base class is called after the signal, so the tile must survive whatever the tap sets
    // off; QueueList::rebuild() therefore deletes tiles later.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT tapped(m_trackId);
    QFrame::mouseReleaseEvent(event);
}

QueueList::QueueList(PlayerUiModel &model, CoverImageLoader *covers, QWidget *parent)
    : QWidget(parent), m_model(model), m_covers(covers), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(kTileGap);
    connect(&m_model, &PlayerUiModel::changed, this, &QueueList::rebuild);
    rebuild();
}

QList<QueueTile *> QueueList::tiles() const
{
    // Returns tiles in the order they were created, which is play order. Tiles already replaced
    // have lost their parent and are not found, even if they are not deleted yet.
    return findChildren<QueueTile *>(Qt::FindDirectChildrenOnly);
}

int QueueList::contentHeight() const
{
    const int n = int(m_model.queue().order.size());
    // Gaps lie only between tiles: three tiles need 3 × 58 + 2 × 6 = 186 px. The empty queue is
    // handled apart because the formula would give -6.
    return n == 0 ? 0 : n * kTileHeight + (n - 1) * kTileGap;
}

void QueueList::rebuild()
{
    // Position updates change nothing here: rebuild only when what the tiles show changes.
    const auto &queue = m_model.queue();
    // With track `a` current and audible, and `b` after it, the key reads `a|a|a/One|b/Two` for
    // the titles One and Two. Even an empty queue gives `|s` or `|a`, never the empty initial
    // m_shownKey, so the first call always builds the layout.
    QString key = queue.currentTrackId.value_or(QString()) + (m_model.isAudible() ? u"|a" : u"|s");
    for (const auto &track : queue.order)
        key += u'|' + track.id + u'/' + track.title;
    if (key == m_shownKey)
        return;
    m_shownKey = key;
    // Empties the layout from the front, including the stretch at its end, which has no widget.
    // Deleting a layout item does not delete its widget, so the tiles are dealt with separately.
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        // The tap that led here may still be running in a tile: tiles go once control is back.
        if (QWidget *tile = item->widget()) {
            tile->hide();
            tile->setParent(nullptr);
            tile->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < queue.order.size(); ++i) {
        const auto &track = queue.order[i];
        // With no current track the comparison is false for each tile, and all of them show
        // numbers.
        auto *tile = new QueueTile(i, track, queue.currentTrackId == track.id, m_model.isAudible(), m_covers, this);
        connect(tile, &QueueTile::tapped, this, &QueueList::trackTapped);
        m_layout->addWidget(tile);
    }
    // Takes up spare height when the scroll area is taller than the list, so the tiles stay at the
    // top at their fixed spacing.
    m_layout->addStretch(1);
    updateGeometry();
}

QueueSheet::QueueSheet(PlayerUiModel &model, const AppLocalizations &l10n, CoverImageLoader *covers, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("QueueSheet"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 6, 16, 16);
    layout->setSpacing(8);
    layout->addWidget(new GrabHandle);
    auto *title = plainLabel(l10n.pick(u"Queue", u"Danh sách phát"), 18, 700, AppTheme::kText);
    title->setObjectName(QStringLiteral("queueTitle"));
    layout->addWidget(title);
    m_list = new QueueList(model, covers);
    auto *scroll = new QScrollArea;
    scroll->setWidget(m_list);
    // The list follows the viewport's width; with the horizontal bar off, long titles have to
    // shrink rather than scroll.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll, 1);
    // The jump comes first, then done() lets the owner close the sheet. Both happen while the
    // tapped tile is still handling its mouse release.
    connect(m_list, &QueueList::trackTapped, this, [this, &model](const QString &id) {
        model.jumpToTrack(id);
        Q_EMIT done();
    });
}

int QueueSheet::heightForWidth(int) const
{
    // Handle, title and gaps above the list; the list takes only what it needs.
    return 6 + 14 + 8 + 26 + 8 + m_list->contentHeight() + 16;
}

ModalOverlay *showNowPlayingQueue(QWidget *anchor, PlayerUiModel &model, const AppLocalizations &l10n,
                                  CoverImageLoader *covers)
{
    auto *sheet = new QueueSheet(model, l10n, covers);
    const bool wide = isWide(breakpointOf(anchor));
    // Wide windows get a dialog with a size of 460 × 640; others get a bottom sheet with no size
    // limit of its own. Its height share comes to 0.5625, as 9/16 is below 0.72.
    auto *overlay = new ModalOverlay(anchor, sheet, wide ? ModalOverlay::Placement::dialog : ModalOverlay::Placement::bottomSheet,
                                     0.55, wide ? QSize(460, 640) : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    // A bottom sheet keeps to nine sixteenths of the window; the sheet itself to 72 %.
    overlay->setMaxHeightShare(wide ? 0.72 : std::min(0.72, 9.0 / 16.0));
    overlay->setObjectName(wide ? QStringLiteral("QueueDialog") : QStringLiteral("QueueBottomSheet"));
    QObject::connect(sheet, &QueueSheet::done, overlay, &ModalOverlay::dismiss);
    return overlay;
}

QueueSidebarPanel::QueueSidebarPanel(PlayerUiModel &model, const AppLocalizations &l10n, CoverImageLoader *covers,
                                     std::function<void()> close, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("QueueSidebarPanel"));
    setFixedWidth(kWidth);
    // A plain QWidget subclass does not paint a style sheet's background or border without this
    // attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#QueueSidebarPanel { background: %1; border-left: 1px solid %2; }")
                      .arg(AppTheme::kSurface.name(), AppTheme::kBorderDim.name()));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 12, 12);
    layout->setSpacing(10);
    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(l10n.pick(u"Queue", u"Danh sách phát"), 16, 700, AppTheme::kText), 1);
    auto *closeButton = new GlyphButton(PlayerGlyph::close, 32, 18);
    closeButton->setObjectName(QStringLiteral("closeQueue"));
    closeButton->setToolTip(l10n.pick(u"Close", u"Đóng"));
    // The button only runs the callback and does not hide the panel itself, so the owner decides
    // what closing means. An empty callback makes the click do nothing.
    QObject::connect(closeButton, &QToolButton::clicked, this, [close = std::move(close)] {
        if (close)
            close();
    });
    header->addWidget(closeButton);
    layout->addLayout(header);
    m_list = new QueueList(model, covers);
    auto *scroll = new QScrollArea;
    scroll->setWidget(m_list);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QVBoxLayout;
    holder->addWidget(scroll);
    layout->addLayout(holder, 1);
    // Connected straight to the model, without a closing step. Qt drops the connection when either
    // the list or the model is destroyed.
    connect(m_list, &QueueList::trackTapped, &model, &PlayerUiModel::jumpToTrack);
}

} // namespace qavi
