#pragma once

#include "core/theme/cover_gradient.h"

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace qavi {

class CoverImageLoader;

// Artwork of a track or channel: the image at `imageUrl` when it loads, else the gradient that
// stands in for it, clipped to rounded corners. A caption (upper case, at most two lines) lies
// at the bottom left, over a dark scrim when there is an image. While the image loads nothing is
// drawn beneath the caption. Without a fixed size the art is a square of the available width.
class CoverArt : public QWidget {
    Q_OBJECT
public:
    enum class Shown { fallback, loading, image };

    // `loader` may be null: then no image is ever fetched.
    explicit CoverArt(CoverImageLoader *loader, QWidget *parent = nullptr);

    void setGradient(CoverGradient gradient);
    // A fixed side in logical pixels, or none for a square of the available width.
    void setSide(std::optional<int> side);
    void setRadius(qreal radius);
    void setCaption(const QString &caption);
    // Blank addresses count as none; only https addresses are fetched.
    void setImageUrl(const QString &imageUrl);

    Shown shown() const { return m_shown; }
    // The caption as drawn.
    QString displayedCaption() const { return m_caption.toUpper(); }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return !m_side; }
    int heightForWidth(int width) const override { return m_side ? *m_side : width; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void startLoading();

    CoverImageLoader *m_loader;
    CoverGradient m_gradient = CoverGradient::cafe;
    std::optional<int> m_side;
    qreal m_radius = 8;
    QString m_caption;
    QString m_imageUrl;
    QImage m_image;
    Shown m_shown = Shown::fallback;
    std::uint64_t m_loadGeneration = 0;
};

} // namespace qavi
