#pragma once

#include "core/async/task.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace qavi {

// A modal layer over the whole window of `anchor`: black at 55 % over everything, and one panel,
// either a sheet along the bottom edge (rounded top corners, a drag handle) or a centred dialog. A
// tap on the backdrop, Escape, or dragging a sheet down by more than 80 px closes it as dismissed.
// The overlay owns the panel; it deletes itself once closed.
class ScheduleOverlay : public QWidget {
    Q_OBJECT
public:
    enum class Placement { sheet, dialog };
    static constexpr double kBackdropOpacity = 0.55;
    static constexpr int kDragCloseDistance = 80;

    ScheduleOverlay(QWidget *anchor, QWidget *content, Placement placement, QWidget *parent = nullptr);

    // A sheet of a fixed share of the window's height (the picker: 0.7); none: as tall as its
    // content needs, up to the whole window.
    void setHeightShare(std::optional<double> share);
    void setMaxWidth(int width);

    Placement placement() const { return m_placement; }
    QWidget *panel() const { return m_panel; }
    QWidget *content() const { return m_content; }
    bool isClosed() const { return m_closed; }

    // Closes as dismissed (nothing chosen).
    void dismiss();
    // Closes after the content chose; `closed(false)`.
    void finish();

Q_SIGNALS:
    // Once: `dismissed` when closed without a result.
    void closed(bool dismissed);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    void close(bool dismissed);

    Placement m_placement;
    QWidget *m_panel;
    QPointer<QWidget> m_content;
    std::optional<double> m_heightShare;
    int m_maxWidth = 640;
    std::optional<int> m_dragStartY;
    bool m_closed = false;
};

// A centred dialog over the window of `anchor` with a title (may be empty), a text and its buttons:
// `confirmLabel`, and `cancelLabel` unless empty. Completes with true only when the confirm button
// was pressed; a cancel, a tap beside it or Escape give false. `destructive` draws the confirm
// button in the error colour.
Task<bool> showScheduleDialog(QWidget *anchor, QString title, QString text, QString confirmLabel,
                              QString cancelLabel = {}, bool destructive = false);

} // namespace qavi
