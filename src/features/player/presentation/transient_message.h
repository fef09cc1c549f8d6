#pragma once

#include <QLabel>

namespace qavi {

// A short message at the bottom of the window of `anchor`, gone after a few seconds; a newer one
// replaces an older one. Plain text only.
class TransientMessage : public QLabel {
    Q_OBJECT
public:
    static constexpr int kVisibleMs = 4000;
    static TransientMessage *show(QWidget *anchor, const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    TransientMessage(const QString &text, QWidget *window);
    void place();
};

} // namespace qavi
