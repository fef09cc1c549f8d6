#pragma once

#include <QVariantAnimation>
#include <QWidget>

namespace qavi {

// A small turning ring for "loading"; it turns only while shown.
class PlayerBusyRing : public QWidget {
    Q_OBJECT
public:
    explicit PlayerBusyRing(int side, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_side;
    QVariantAnimation m_spin;
};

} // namespace qavi
