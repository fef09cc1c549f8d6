#pragma once

#include <QWidget>

#include <optional>

namespace qavi {

// A playback position bar: a faint track with the played part filled in the accent colour and,
// optionally, a 12 px thumb. When seekable, a press and every horizontal drag report the
// fraction under the pointer.
class SeekBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kThumbSize = 12;

    explicit SeekBar(QWidget *parent = nullptr);

    void setProgress(double progress);
    void setTrackHeight(int trackHeight);
    void setShowThumb(bool showThumb);
    void setSeekable(bool seekable);

    // `progress` clamped to 0..1.
    static double clampedProgress(double progress);
    // The thumb's left edge for `progress` on a bar `width` wide: p × W − 6, within 0..W − 12.
    static double thumbLeft(double progress, double width);
    // The fraction at local x on a bar `width` wide (clamped to 0..1); none when the bar has no width.
    static std::optional<double> fractionAt(double x, double width);

    QSize sizeHint() const override;

Q_SIGNALS:
    void seekRequested(double fraction);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void report(double x);
    int barHeight() const { return m_showThumb ? kThumbSize : m_trackHeight; }

    double m_progress = 0;
    int m_trackHeight = 4;
    bool m_showThumb = false;
    bool m_seekable = false;
};

} // namespace qavi
