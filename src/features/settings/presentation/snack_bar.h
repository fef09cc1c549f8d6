#pragma once

#include <QLabel>

namespace qavi {

// A transient message at the bottom of the window of `anchor` ("SnackBar"): plain text, gone after
// a few seconds; a newer one replaces an older one.
class SnackBar : public QLabel {
    Q_OBJECT
public:
    static constexpr int kVisibleMs = 4000;

    static SnackBar *show(QWidget *anchor, const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    SnackBar(const QString &text, QWidget *window);
    void place();
};

} // namespace qavi
