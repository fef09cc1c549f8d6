#pragma once

#include <QWidget>

namespace qavi {

// The tone of a status pill: playing (the theme's teal), accent (gold), neutral (grey), error (coral).
enum class PillStatus { playing, accent, neutral, error };

// A small fully rounded pill tinted with its tone: a dot and a short label in that tone.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    StatusPill(PillStatus status, const QString &label, QWidget *parent = nullptr);

    void setStatus(PillStatus status);
    void setLabel(const QString &label);
    const QString &label() const { return m_label; }

    static QColor toneOf(PillStatus status);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PillStatus m_status;
    QString m_label;
};

} // namespace qavi
