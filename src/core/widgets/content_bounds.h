#pragma once

#include <QWidget>

#include <optional>

namespace qavi {

// Keeps its child within a maximum width, centred horizontally: `maxWidth`, or the content width
// of the window's breakpoint when none. Unbounded, the child gets the full width.
class ContentBounds : public QWidget {
    Q_OBJECT
public:
    explicit ContentBounds(QWidget *child, std::optional<int> maxWidth = std::nullopt, QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }

    // The child's box within `available`.
    static QRect boundedRect(const QRect &available, std::optional<int> maxWidth);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    void place();

    QWidget *m_child;
    std::optional<int> m_maxWidth;
};

} // namespace qavi
