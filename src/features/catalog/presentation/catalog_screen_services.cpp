/*
 * Builds the locations of the detail pages and implements the pane that the album, artist and
 * library screens fill. The pane stacks a loading panel, a message and a scrolling list, and
 * m_face records which one is up. A caller starts a list with startList() and then adds rows;
 * changing to another face leaves the old rows in place until the next startList().
 */
#include "features/catalog/presentation/catalog_screen_services.h"

#include "core/widgets/muted_message.h"
#include "features/downloads/presentation/browse_kit.h"

#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

namespace qavi {

namespace {
// Keeps an id within one path segment: "a/b" becomes "a%2Fb". The encoded bytes are plain ASCII,
// so fromLatin1() loses nothing.
QString encoded(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}
} // namespace

QString albumDetailRouteFor(const QString &albumId)
{
    return QStringLiteral("/channels/album/") + encoded(albumId);
}

QString artistDetailRouteFor(const QString &artistId)
{
    return QStringLiteral("/channels/artist/") + encoded(artistId);
}

QString libraryAlbumDetailRouteFor(const QString &albumId)
{
    return QStringLiteral("/library/album/") + encoded(albumId);
}

QString libraryChannelDetailRouteFor(const QString &channelId)
{
    return QStringLiteral("/library/detail/") + encoded(channelId);
}

ListPane::ListPane(QWidget *parent) : QWidget(parent)
{
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_loading = makeLoadingPanel(this);
    m_message = new MutedMessage(QString(), this);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list = new QWidget(m_scroll);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 4, 0, 12);
    m_listLayout->setSpacing(2);
    // This stretch stays the last item and pushes a short list to the top.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_list);
    // A stacked layout shows the first widget added, which matches the initial Face::loading.
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_message);
    m_stack->addWidget(m_scroll);
}

void ListPane::showLoading()
{
    m_face = Face::loading;
    m_stack->setCurrentWidget(m_loading);
}

void ListPane::showMessage(const QString &message, const QString &actionLabel, std::function<void()> action)
{
    m_face = Face::message;
    m_message->setMessage(message);
    m_message->setAction(actionLabel, std::move(action));
    m_stack->setCurrentWidget(m_message);
}

void ListPane::startList()
{
    // Stops at one item, the stretch.
    while (m_listLayout->count() > 1) {
        QLayoutItem *item = m_listLayout->takeAt(0);
        if (item->widget()) {
            // Deletion waits for the event loop, so a row may be replaced from its own signal;
            // hiding it takes it off the screen meanwhile.
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    m_face = Face::list;
    m_stack->setCurrentWidget(m_scroll);
}

void ListPane::addRow(QWidget *row)
{
    row->setParent(m_list);
    // Inserts just before the stretch: with two rows present the count is 3 and the new row gets
    // index 2.
    m_listLayout->insertWidget(m_listLayout->count() - 1, row);
}

QString ListPane::message() const
{
    return m_face == Face::message ? m_message->message() : QString();
}

QList<QWidget *> ListPane::rows() const
{
    QList<QWidget *> rows;
    if (m_face != Face::list)
        return rows;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        // The stretch has no widget and is skipped.
        if (QWidget *widget = m_listLayout->itemAt(i)->widget())
            rows << widget;
    }
    return rows;
}

} // namespace qavi
