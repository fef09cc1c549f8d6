#pragma once

#include <QWidget>

namespace qavi {

// The brand wordmark at a given height (120 or 56 logical pixels where it is used), drawn in the
// theme's colours.
class QaviWordmark : public QWidget {
    Q_OBJECT
public:
    explicit QaviWordmark(int height, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont wordFont() const;

    int m_height;
};

} // namespace qavi
