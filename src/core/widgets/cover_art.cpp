/*
 * Paints a square cover from a loaded image, a gradient or nothing yet, with an optional caption
 * on top. A changed address goes from setImageUrl() to startLoading(), which sets m_shown to
 * loading or fallback and, for a loadable address, starts a coroutine. Its result settles m_image
 * and m_shown, and paintEvent() draws from that state. m_loadGeneration ties a result to the
 * request that is still current, so a late answer cannot replace a newer one.
 */
#include "core/widgets/cover_art.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/images/cover_image_loader.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QUrl>

namespace qavi {

namespace {

// `text` broken into at most `maxLines` lines of `width`, the last one elided when cut.
QStringList wrappedLines(const QString &text, const QFont &font, qreal width, int maxLines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The last permitted line takes all the remaining text, not just the part that fits, so
        // that eliding shows something was cut. With maxLines 2 this is the second line.
        if (lines.size() == maxLines - 1) {
            const QFontMetricsF metrics(font);
            lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

} // namespace

CoverArt::CoverArt(CoverImageLoader *loader, QWidget *parent) : QWidget(parent), m_loader(loader)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void CoverArt::setGradient(CoverGradient gradient)
{
    m_gradient = gradient;
    update();
}

void CoverArt::setSide(std::optional<int> side)
{
    m_side = side;
    if (m_side)
        setFixedSize(*m_side, *m_side);
    else {
        // Undoes the limits left by an earlier setFixedSize(), which would otherwise keep the old
        // side.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    updateGeometry();
}

void CoverArt::setRadius(qreal radius)
{
    m_radius = radius;
    update();
}

void CoverArt::setCaption(const QString &caption)
{
    m_caption = caption;
    update();
}

void CoverArt::setImageUrl(const QString &imageUrl)
{
    const QString trimmed = imageUrl.trimmed();
    // A repeated address starts no new load, even when the previous attempt failed.
    if (trimmed == m_imageUrl)
        return;
    m_imageUrl = trimmed;
    startLoading();
}

void CoverArt::startLoading()
{
    // Raised ahead of the early return below, so clearing the address also invalidates a load in
    // flight.
    const auto generation = ++m_loadGeneration;
    m_image = QImage();
    const QUrl url(m_imageUrl);
    if (m_imageUrl.isEmpty() || !m_loader || !CoverImageLoader::isLoadable(url)) {
        m_shown = Shown::fallback;
        update();
        return;
    }
    m_shown = Shown::loading;
    update();
    // The widget or the loader may be destroyed while the coroutine is pending, so it holds
    // guarded pointers to both and its own copies of the address and generation.
    QPointer<CoverArt> self(this);
    spawn(coInvoke([self, generation, loader = QPointer<CoverImageLoader>(m_loader), url]() -> Task<> {
              if (!loader)
                  co_return;
              const auto image = co_await loader->load(url);
              // The null test must come first, since the widget may have gone during the wait.
              if (!self || self->m_loadGeneration != generation)
                  co_return;
              self->m_image = image.value_or(QImage());
              self->m_shown = image ? Shown::image : Shown::fallback;
              self->update();
          }),
          QStringLiteral("ui.coverArt"));
}

QSize CoverArt::sizeHint() const
{
    const int side = m_side.value_or(160);
    return QSize(side, side);
}

void CoverArt::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A widget of 200 by 120 paints a 120 px square at its top left corner.
    const int side = std::min(width(), height());
    const QRectF box(0, 0, side, side);
    QPainterPath clip;
    clip.addRoundedRect(box, m_radius, m_radius);
    painter.setClipPath(clip);

    const bool hasCaption = !m_caption.trimmed().isEmpty();
    if (m_shown == Shown::fallback) {
        painter.fillRect(box, coverGradientBrush(m_gradient, box));
    } else {
        if (m_shown == Shown::image) {
            // Fill the box, cropping what overflows.
            const QSizeF scaled = QSizeF(m_image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
            // A 400 by 200 image in a 100 px box scales to 200 by 100 and starts at x = -50; the
            // clip path cuts 50 px off each side.
            const QRectF target(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2,
                                scaled.width(), scaled.height());
            painter.drawImage(target, m_image);
        }
        // Drawn while loading too, so the white caption has a dark ground before the image
        // arrives.
        if (hasCaption) {
            QLinearGradient scrim(box.topLeft(), box.bottomLeft());
            scrim.setColorAt(0.0, Qt::transparent);
            scrim.setColorAt(1.0, QColor(0, 0, 0, qRound(255 * 0.54)));
            painter.fillRect(box, scrim);
        }
    }
    if (!hasCaption)
        return;
    const QFont font = AppTheme::font(11, 700);
    const QFontMetricsF metrics(font);
    const qreal padding = 8;
    const auto lines = wrappedLines(displayedCaption(), font, box.width() - 2 * padding, 2);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Chosen so that the last line's descent ends 8 px above the bottom edge; a second line moves
    // the first baseline up by one line spacing.
    qreal baseline = box.bottom() - padding - metrics.descent() - (lines.size() - 1) * metrics.lineSpacing();
    for (const auto &line : lines) {
        painter.drawText(QPointF(padding, baseline), line);
        baseline += metrics.lineSpacing();
    }
}

} // namespace qavi
