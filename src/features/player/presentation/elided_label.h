#pragma once

#include <QLabel>

namespace qavi {

// One line of plain text that ends with an ellipsis when it does not fit; the whole text is
// its tooltip, shown as plain text. It never asks for more width than it gets.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_full;
};

} // namespace qavi
