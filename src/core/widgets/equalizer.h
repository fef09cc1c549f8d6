#pragma once

#include <QVariantAnimation>
#include <QWidget>

namespace qavi {

// The animated bars beside a playing track: `barCount` bars, 3 px wide with 2 px between them,
// bottom-aligned in `height`, moving with a period of 900 ms while playing and resting at 30 %
// of the height otherwise. Runs only while playing and shown.
class Equalizer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 900;

    explicit Equalizer(int barCount = 4, int height = 14, QWidget *parent = nullptr);

    void setPlaying(bool playing);
    bool isPlaying() const { return m_playing; }
    bool isAnimating() const { return m_animation.state() == QAbstractAnimation::Running; }

    // The height of bar `index` at animation value `t` in [0, 1).
    static double barHeight(double height, int index, double t, bool playing);
    QList<double> barHeights() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void syncAnimation();

    int m_barCount;
    int m_height;
    bool m_playing = false;
    QVariantAnimation m_animation;
};

} // namespace qavi
