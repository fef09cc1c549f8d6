/*
 * Draws the track table model in two forms, a table with columns and a one-column list of tiles,
 * through one delegate class that paints every part itself. The views handle the mouse: a move
 * tells the delegate which download control is under the pointer, and a release either starts a
 * download or emits trackActivated with the playlist index. The control is only a painted shape,
 * so downloadArea gives the one rectangle used for drawing, hit testing, hover repaints and
 * tooltips. Download states are read while painting, and their changed signal repaints the
 * viewport. Without a TrackDownloadStates object no control is drawn or hit.
 */
#include "features/catalog/presentation/track_table_view.h"

#include "core/theme/app_theme.h"
#include "core/theme/cover_gradient.h"
#include "features/downloads/presentation/browse_kit.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "features/player/presentation/player_glyphs.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace qavi {

namespace {

// paintTableCell draws within the widths without the gap, written there as 32, 170 and 88, so a
// change to one of these constants needs the matching change there.
constexpr int kPositionWidth = 46;   // 32 and the 14 gap
constexpr int kAddedWidth = 184;     // 170 and the 14 gap
constexpr int kDurationWidth = 102;  // 88 and the 14 gap
constexpr int kActionsWidth = 98;    // 84 after a 14 gap

void paintCover(QPainter *painter, const QRect &box, const QModelIndex &index, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(box), radius, radius);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The gradient travels through the model as an int and is turned back into the enum here.
    // Saving and restoring the painter keeps antialiasing from leaking into what is drawn next.
    painter->fillPath(path, coverGradientBrush(CoverGradient(index.data(TrackTableModel::CoverRole).toInt()), QRectF(box)));
    painter->restore();
}

void paintBadge(QPainter *painter, const QRect &box, const QString &text)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor fill = AppTheme::kPrimary;
    fill.setAlphaF(0.2);
    painter->setPen(QPen(AppTheme::kPrimary, 1));
    painter->setBrush(fill);
    // A 1 px pen straddles its path, so moving the path in by half a pixel keeps the outline
    // inside the box and sharp. A box 18 high gives a pill of 17 with a radius of 8.5, which makes
    // the ends round.
    const QRectF pill = QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    painter->setFont(AppTheme::font(10, 700));
    painter->drawText(box, Qt::AlignCenter, text);
    painter->restore();
}

// Has to measure with the font paintBadge draws with. The 12 extra pixels become 6 on each side,
// since the text is centred.
int badgeWidth(const QString &text)
{
    return QFontMetrics(AppTheme::font(10, 700)).horizontalAdvance(text) + 12;
}

void paintRowBackground(QPainter *painter, const QStyleOptionViewItem &option)
{
    if (option.state & QStyle::State_MouseOver)
        painter->fillRect(option.rect, QColor(255, 255, 255, 10));
}

} // namespace

TrackRowDelegate::TrackRowDelegate(Look look, const AppLocalizations &l10n, const TrackDownloadStates *downloads,
                                   QAbstractItemView *view)
    : QStyledItemDelegate(view), m_look(look), m_l10n(l10n), m_downloads(downloads), m_view(view)
{
    // A step of 12 degrees every 40 ms takes 30 steps for a full turn, which is 1.2 seconds.
    m_turn.setInterval(40);
    connect(&m_turn, &QTimer::timeout, this, [this] {
        // The timer stops by itself. paintDownload sets m_turning whenever it draws a ring without
        // a known progress; each tick clears the flag and asks for a repaint. If the next tick
        // finds it still clear, no such ring was drawn in between, because it finished or was
        // scrolled away.
        if (!m_turning) {
            m_turn.stop();
            return;
        }
        m_turning = false;
        m_angle = (m_angle + 12) % 360;
        m_view->viewport()->update();
    });
}

QSize TrackRowDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return {200, m_look == Look::tableRow ? TrackTableView::kRowHeight : TrackListTileView::kTileHeight};
}

// In a table cell 98 wide starting at 0, right() is 97, so the area covers 61 to 92 and leaves 5
// pixels free. The tile variant leaves 9. Both are 32 square and centred vertically.
QRect TrackRowDelegate::downloadArea(const QRect &cell, Look look)
{
    if (look == Look::tableRow)
        return QRect(cell.right() - 36, cell.center().y() - 16, 32, 32);
    return QRect(cell.right() - 40, cell.center().y() - 16, 32, 32);
}

QRect TrackRowDelegate::downloadAreaOf(const QModelIndex &index) const
{
    const QRect rect = m_view->visualRect(index);
    // paintTile narrows its row by 4 pixels on each side before placing the control. The same has
    // to happen here, or clicks and repaints would be 4 pixels away from the drawn icon.
    return m_look == Look::tableRow ? downloadArea(rect, m_look) : downloadArea(rect.adjusted(4, 0, -4, 0), m_look);
}

// Gives the index under the position if it lies on a download control, otherwise an invalid one. A
// valid result therefore also tells the caller that m_downloads is set.
QModelIndex TrackRowDelegate::downloadAt(const QPoint &pos) const
{
    if (!m_downloads)
        return {};
    const QModelIndex index = m_view->indexAt(pos);
    if (!index.isValid())
        return {};
    // The cast needs the view to show a TrackTableModel directly; a proxy model in between would
    // make it invalid.
    const auto *model = static_cast<const TrackTableModel *>(index.model());
    // Applies to the table alone: a list index has column 0, which columnAt reports as the
    // position column.
    if (m_look == Look::tableRow && model->columnAt(index.column()) != TrackTableModel::Column::actions)
        return {};
    return downloadAreaOf(index).contains(pos) ? index : QModelIndex();
}

void TrackRowDelegate::setHovered(const QModelIndex &index)
{
    // Mouse moves within one control end here, so they cause no repaint.
    if (QModelIndex(m_hovered) == index)
        return;
    // The old control is repainted as well as the new one, to remove its highlight, and its area
    // has to be worked out before m_hovered is overwritten.
    if (m_hovered.isValid())
        m_view->viewport()->update(downloadAreaOf(m_hovered));
    m_hovered = index;
    if (index.isValid())
        m_view->viewport()->update(downloadAreaOf(index));
}

// Answers tooltips over a download control from the download state. Elsewhere the base class takes
// over and shows the model's ToolTipRole, such as the full date in the added column.
bool TrackRowDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                 const QModelIndex &index)
{
    if (event->type() == QEvent::ToolTip && m_downloads) {
        const QModelIndex control = downloadAt(event->pos());
        if (control.isValid()) {
            const auto *model = static_cast<const TrackTableModel *>(control.model());
            const QString tip = m_downloads->lookOf(model->rowAt(control.row()).track.id).toolTip;
            // An empty tip hides one still on screen from before. The rectangle passed to showText
            // makes the tip vanish when the pointer leaves the control.
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(event->globalPos(), tip, view->viewport(), downloadAreaOf(control));
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// Needs m_downloads to be set; both callers check it first. The state is looked up by track id on
// each paint, so nothing has to be kept in step here.
void TrackRowDelegate::paintDownload(QPainter *painter, const QRect &area, const QModelIndex &index) const
{
    const auto *model = static_cast<const TrackTableModel *>(index.model());
    const TrackDownloadLook look = m_downloads->lookOf(model->rowAt(index.row()).track.id);
    const QRectF box(area);
    const QRectF mark(box.center().x() - 10, box.center().y() - 10, 20, 20);
    switch (look.shown) {
    case TrackDownloadLook::Shown::downloaded:
        paintDownloadedBadge(*painter, mark);
        break;
    case TrackDownloadLook::Shown::progress:
        paintProgressRing(*painter, mark, look.progress, m_angle);
        // Without a progress value the ring turns, so this marks it as seen for the timer and
        // starts the timer if needed. A ring with a known progress changes only when the download
        // state does and needs no timer.
        if (!look.progress) {
            m_turning = true;
            if (!m_turn.isActive())
                m_turn.start();
        }
        break;
    case TrackDownloadLook::Shown::retry:
    case TrackDownloadLook::Shown::download: {
        const bool retry = look.shown == TrackDownloadLook::Shown::retry;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Comparing rows is enough, because m_hovered is set from downloadAt and so points to a
        // control, and a row has one control.
        if (m_hovered.isValid() && m_hovered.row() == index.row()) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(AppTheme::kSurfaceRaised);
            painter->drawEllipse(box);
        }
        paintGlyph(*painter, QRectF(box.center().x() - 11, box.center().y() - 11, 22, 22),
                   retry ? PlayerGlyph::refresh : PlayerGlyph::download, retry ? AppTheme::kError : AppTheme::kTextLight);
        painter->restore();
        break;
    }
    }
}

// The base class is not called, so no selection, focus frame or default text is drawn. The outer
// save and restore undo the fonts and pens that the two painters below set and leave in place.
void TrackRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    painter->save();
    paintRowBackground(painter, option);
    if (m_look == Look::tableRow)
        paintTableCell(painter, option, index);
    else
        paintTile(painter, option, index);
    painter->restore();
}

void TrackRowDelegate::paintTableCell(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = static_cast<const TrackTableModel *>(index.model());
    const QRect cell = option.rect;
    switch (model->columnAt(index.column())) {
    case TrackTableModel::Column::position:
        painter->setFont(AppTheme::font(13, 500));
        painter->setPen(AppTheme::kTextMuted);
        painter->drawText(QRect(cell.left(), cell.top(), 32, cell.height()), Qt::AlignCenter,
                          QString::number(index.data(TrackTableModel::PositionRole).toInt()));
        break;
    case TrackTableModel::Column::title: {
        // Half of 38 is 19, which centres the cover vertically in the row.
        const QRect cover(cell.left(), cell.center().y() - 19, 38, 38);
        paintCover(painter, cover, index, 8);
        // right() is the cover's last pixel, 37 past the cell's left edge, so the text starts at
        // 50, a gap of 12 after the cover.
        const int x = cover.right() + 13;
        // Leaves 14 pixels before the next column. A very narrow column would give a negative
        // width, which max turns into 0.
        const int width = std::max(0, cell.right() - 14 - x);
        painter->setFont(AppTheme::font(14, 700));
        painter->setPen(AppTheme::kText);
        const QFontMetrics bold(painter->font());
        // The title's box ends at the middle of the row and the artist's begins 2 pixels below it,
        // so the pair stays centred for any font height.
        painter->drawText(QRect(x, cell.center().y() - bold.height(), width, bold.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          bold.elidedText(index.data(TrackTableModel::TitleRole).toString(), Qt::ElideRight, width));
        painter->setFont(AppTheme::font(12.5, 400));
        painter->setPen(AppTheme::kTextMuted);
        const QFontMetrics plain(painter->font());
        painter->drawText(QRect(x, cell.center().y() + 2, width, plain.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          plain.elidedText(index.data(TrackTableModel::ArtistRole).toString(), Qt::ElideRight, width));
        break;
    }
    case TrackTableModel::Column::added: {
        const QVariant label = index.data(TrackTableModel::AddedLabelRole);
        // Without an added-at time the cell stays blank.
        if (!label.isValid())
            break;
        painter->setFont(AppTheme::font(13, 500));
        painter->setPen(AppTheme::kTextLight);
        const QFontMetrics metrics(painter->font());
        const bool isNew = index.data(TrackTableModel::IsNewRole).toBool();
        const QString badge = m_l10n.pick(u"NEW", u"MỚI");
        // The badge takes its width and an 8 pixel gap from the 170 available: a badge 40 wide
        // leaves 122 for the date, which is shortened to fit.
        const int room = 170 - (isNew ? badgeWidth(badge) + 8 : 0);
        const QString text = metrics.elidedText(label.toString(), Qt::ElideRight, room);
        painter->drawText(QRect(cell.left(), cell.top(), room, cell.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
        if (isNew)
            paintBadge(painter, QRect(cell.left() + metrics.horizontalAdvance(text) + 8, cell.center().y() - 9,
                                      badgeWidth(badge), 18),
                       badge);
        break;
    }
    case TrackTableModel::Column::duration:
        painter->setFont(AppTheme::font(13, 500));
        painter->setPen(AppTheme::kTextLight);
        painter->drawText(QRect(cell.left(), cell.top(), 88, cell.height()), Qt::AlignCenter,
                          index.data(TrackTableModel::DurationTextRole).toString());
        break;
    case TrackTableModel::Column::actions:
        // Without downloads the column keeps its width but stays empty.
        if (m_downloads)
            paintDownload(painter, downloadArea(cell, m_look), index);
        break;
    }
}

// Lays the tile out from both ends. The position and cover take the left; the control and duration
// move the right edge inwards; title and subtitle get what remains. In a tile 300 wide the cell
// runs from 4 to 295, the control moves the edge to 251, a duration text of 30 moves it to 205,
// and with the text starting at 84 the title has 121 pixels.
void TrackRowDelegate::paintTile(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QRect cell = option.rect.adjusted(4, 0, -4, 0);
    painter->setFont(AppTheme::font(13, 500));
    painter->setPen(AppTheme::kTextMuted);
    painter->drawText(QRect(cell.left(), cell.top(), 20, cell.height()), Qt::AlignCenter,
                      QString::number(index.data(TrackTableModel::PositionRole).toInt()));
    const QRect cover(cell.left() + 28, cell.center().y() - 20, 40, 40);
    paintCover(painter, cover, index, 8);
    int right = cell.right();
    if (m_downloads) {
        paintDownload(painter, downloadArea(cell, m_look), index);
        // The control starts 40 pixels before the edge, so 44 keeps 4 pixels clear beside it.
        right -= 44;
    }
    const QString duration = index.data(TrackTableModel::DurationTextRole).toString();
    painter->setFont(AppTheme::font(12.5, 500));
    painter->setPen(AppTheme::kTextLight);
    // A track without a duration gives the space to the title.
    if (!duration.isEmpty()) {
        const int width = QFontMetrics(painter->font()).horizontalAdvance(duration) + 8;
        painter->drawText(QRect(right - width, cell.top(), width, cell.height()), Qt::AlignRight | Qt::AlignVCenter, duration);
        right -= width + 8;
    }
    const int x = cover.right() + 13;
    const int width = std::max(0, right - x);
    painter->setFont(AppTheme::font(14, 600));
    painter->setPen(AppTheme::kText);
    const QFontMetrics bold(painter->font());
    painter->drawText(QRect(x, cell.center().y() - bold.height(), width, bold.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      bold.elidedText(index.data(TrackTableModel::TitleRole).toString(), Qt::ElideRight, width));
    // "<artist> · <label>", the label "Added <date>" for an old track, then the badge when new.
    QString subtitle = index.data(TrackTableModel::ArtistRole).toString();
    const QVariant label = index.data(TrackTableModel::AddedLabelRole);
    const bool isNew = index.data(TrackTableModel::IsNewRole).toBool();
    if (label.isValid()) {
        const QString added = isNew ? label.toString() : m_l10n.pick(u"Added ", u"Thêm ") + label.toString();
        subtitle += u" · " + added;
    }
    const QString badge = m_l10n.pick(u"NEW", u"MỚI");
    painter->setFont(AppTheme::font(12.5, 400));
    painter->setPen(AppTheme::kTextMuted);
    const QFontMetrics plain(painter->font());
    // The badge and its 6 pixel gap are reserved before the text is shortened, so a long artist
    // name cannot push the badge out of the tile.
    const int room = std::max(0, width - (isNew ? badgeWidth(badge) + 6 : 0));
    const QString shown = plain.elidedText(subtitle, Qt::ElideRight, room);
    painter->drawText(QRect(x, cell.center().y() + 2, room, plain.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
    // The badge is 16 high and centred on the subtitle line: with a line of 20 it starts 2 pixels
    // lower.
    if (isNew)
        paintBadge(painter, QRect(x + plain.horizontalAdvance(shown) + 6, cell.center().y() + 2 + (plain.height() - 16) / 2,
                                  badgeWidth(badge), 16),
                   badge);
}

TrackTableView::TrackTableView(TrackTableModel &model, const AppLocalizations &l10n, TrackDownloadStates *downloads,
                               QWidget *parent)
    : QTableView(parent), m_model(model), m_downloads(downloads)
{
    setObjectName(QStringLiteral("TrackTable"));
    setModel(&model);
    m_delegate = new TrackRowDelegate(TrackRowDelegate::Look::tableRow, l10n, downloads, this);
    setItemDelegate(m_delegate);
    // A change in any download repaints the whole viewport; the delegate then reads the new states
    // itself, so no row has to be looked up.
    if (downloads)
        connect(downloads, &TrackDownloadStates::changed, viewport(), qOverload<>(&QWidget::update));
    setShowGrid(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    // Without tracking, move events arrive only while a button is held, and the hover highlight
    // would not follow the pointer.
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setCursor(Qt::PointingHandCursor);
    verticalHeader()->hide();
    // Row heights come from this fixed size, which spares the view from measuring each row.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setFixedHeight(38);
    setStyleSheet(QStringLiteral(
        "QTableView { background: transparent; border: none; }"
        "QHeaderView { background: transparent; border: none; }"
        "QHeaderView::section { background: transparent; color: %1; border: none; border-bottom: 1px solid %2;"
        " font-size: 11px; font-weight: 700; padding: 0px; }")
                      .arg(AppTheme::kTextMuted.name(), AppTheme::kBorderDim.name()));
    // A new playlist can add or remove the added column, which changes what the sections mean, so
    // widths are applied after each reset. Sorting leaves the columns alone and needs none of
    // this. The connection is made after setModel, so the view handles the reset before the
    // sections are sized.
    connect(&model, &QAbstractItemModel::modelReset, this, [this] { applyColumns(); });
    // The model may have been filled before this view was made, in which case no reset follows.
    applyColumns();
}

// Sets the mode of every section each time, since a section can change its role: section 2 is the
// added column with dates and the duration without. The fixed columns take 430 pixels with dates
// and 246 without, and the title stretches over the rest, 570 in a view 1000 wide.
void TrackTableView::applyColumns()
{
    QHeaderView *header = horizontalHeader();
    for (int section = 0; section < m_model.columnCount(); ++section) {
        switch (m_model.columnAt(section)) {
        case TrackTableModel::Column::position:
            header->setSectionResizeMode(section, QHeaderView::Fixed);
            header->resizeSection(section, kPositionWidth);
            break;
        case TrackTableModel::Column::title:
            header->setSectionResizeMode(section, QHeaderView::Stretch);
            break;
        case TrackTableModel::Column::added:
            header->setSectionResizeMode(section, QHeaderView::Fixed);
            header->resizeSection(section, kAddedWidth);
            break;
        case TrackTableModel::Column::duration:
            header->setSectionResizeMode(section, QHeaderView::Fixed);
            header->resizeSection(section, kDurationWidth);
            break;
        case TrackTableModel::Column::actions:
            header->setSectionResizeMode(section, QHeaderView::Fixed);
            header->resizeSection(section, kActionsWidth);
            break;
        }
    }
}

// A left release on a control that offers a download starts it and stops there; anywhere else on a
// row it activates the track.
void TrackTableView::mouseReleaseEvent(QMouseEvent *event)
{
    QTableView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return;
    // A valid control implies that m_downloads is set, as downloadAt gives nothing without it, so
    // it is used below without a check.
    if (const QModelIndex control = m_delegate->downloadAt(pos); control.isValid()) {
        const PlayerTrack &track = m_model.rowAt(control.row()).track;
        // The badge and the ring only show; a tap on them plays the row like the rest of it.
        if (m_downloads->lookOf(track.id).downloads()) {
            m_downloads->download(track);
            return;
        }
    }
    // Sends the position in the playlist and not the display row, so the right track plays when
    // the table is sorted by date.
    Q_EMIT trackActivated(index.data(TrackTableModel::PlaylistIndexRole).toInt());
}

void TrackTableView::mouseMoveEvent(QMouseEvent *event)
{
    QTableView::mouseMoveEvent(event);
    // Off a control, downloadAt gives an invalid index, which clears the highlight.
    m_delegate->setHovered(m_delegate->downloadAt(event->position().toPoint()));
}

void TrackTableView::leaveEvent(QEvent *event)
{
    QTableView::leaveEvent(event);
    // No move event follows once the pointer is outside, so the last highlight has to be cleared
    // here.
    m_delegate->setHovered({});
}

TrackListTileView::TrackListTileView(TrackTableModel &model, const AppLocalizations &l10n, TrackDownloadStates *downloads,
                                     QWidget *parent)
    : QListView(parent), m_model(model), m_downloads(downloads)
{
    setObjectName(QStringLiteral("TrackList"));
    setModel(&model);
    m_delegate = new TrackRowDelegate(TrackRowDelegate::Look::listTile, l10n, downloads, this);
    setItemDelegate(m_delegate);
    if (downloads)
        connect(downloads, &TrackDownloadStates::changed, viewport(), qOverload<>(&QWidget::update));
    // Every tile has the same height, so the view may measure one item and use that size for all.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list does not scroll by itself: it is as tall as its rows, through sizeHint and the
    // fixed vertical policy below, and scrolling is left to whatever contains it.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A new playlist can have another number of rows, so the surrounding layout must ask for
    // sizeHint again. Sorting keeps the height.
    connect(&model, &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
}

QSize TrackListTileView::sizeHint() const
{
    // The height follows the row count exactly, so an empty playlist takes no height at all.
    return {300, m_model.rowCount() * kTileHeight};
}

// Follows the same rules as the table's handler. The list shows column 0 only, which is enough
// because the model answers its custom roles in every column.
void TrackListTileView::mouseReleaseEvent(QMouseEvent *event)
{
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return;
    // Here downloadAt tests the position against the control's area alone, since a tile has no
    // actions column.
    if (const QModelIndex control = m_delegate->downloadAt(pos); control.isValid()) {
        const PlayerTrack &track = m_model.rowAt(control.row()).track;
        if (m_downloads->lookOf(track.id).downloads()) {
            m_downloads->download(track);
            return;
        }
    }
    Q_EMIT trackActivated(index.data(TrackTableModel::PlaylistIndexRole).toInt());
}

void TrackListTileView::mouseMoveEvent(QMouseEvent *event)
{
    QListView::mouseMoveEvent(event);
    // Passes on the control under the pointer, or an invalid index to drop the highlight.
    m_delegate->setHovered(m_delegate->downloadAt(event->position().toPoint()));
}

void TrackListTileView::leaveEvent(QEvent *event)
{
    QListView::leaveEvent(event);
    // Clears a highlight that would otherwise remain after the pointer has left the list.
    m_delegate->setHovered({});
}

} // namespace qavi
