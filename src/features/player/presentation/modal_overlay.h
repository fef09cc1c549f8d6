#pragma once

#include <QPointer>
#include <QWidget>

namespace qavi {

// A modal layer over the whole window: a dimming barrier and one panel, either centred (a dialog)
// or along the bottom edge with rounded top corners (a bottom sheet). A tap on the barrier or
// Escape closes it, when it is dismissible. It counts as a route above the screens beneath it.
class ModalOverlay : public QWidget {
    Q_OBJECT
public:
    enum class Placement { dialog, bottomSheet };

    // Covers the window of `anchor`; owns `panel`.
    ModalOverlay(QWidget *anchor, QWidget *panel, Placement placement, double barrierOpacity,
                 QSize maxPanelSize);

    QWidget *panel() const { return m_panel; }
    Placement placement() const { return m_placement; }
    void setDismissible(bool dismissible) { m_dismissible = dismissible; }
    // The panel's largest height as a share of the window height.
    void setMaxHeightShare(double share) { m_maxHeightShare = share; place(); }

    // Closes and deletes the overlay; closed() is emitted once.
    void dismiss();

Q_SIGNALS:
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    QPointer<QWidget> m_panel;
    Placement m_placement;
    double m_barrierOpacity;
    QSize m_maxPanelSize;
    double m_maxHeightShare = 1.0;
    bool m_dismissible = true;
    bool m_closed = false;
};

} // namespace qavi
