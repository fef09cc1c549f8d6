#pragma once

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;

namespace qavi {

// A message at the bottom of the window of `anchor` ("ActionSnackBar"), plain text. Without an
// action it goes by itself after a few seconds; with one it stays until its action or its close
// button is pressed (the action closes it too). A newer message replaces an older one, which then
// counts as closed. closed() is emitted once, however it goes.
class ActionSnackBar : public QFrame {
    Q_OBJECT
public:
    static constexpr int kVisibleMs = 4000;

    static ActionSnackBar *show(QWidget *anchor, const QString &text, const QString &actionLabel = {},
                                std::function<void()> action = {});
    // The message shown in the window of `anchor`, or null.
    static ActionSnackBar *current(QWidget *anchor);

    QString text() const;
    // Null without an action.
    QPushButton *actionButton() const { return m_action; }
    QPushButton *closeButton() const { return m_close; }
    bool staysUntilDismissed() const { return m_action != nullptr; }

    // Closes the message (without running its action).
    void dismiss();

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ActionSnackBar(const QString &text, const QString &actionLabel, std::function<void()> action, QWidget *window);
    void place();

    QLabel *m_text;
    QPushButton *m_action = nullptr;
    QPushButton *m_close = nullptr;
    std::function<void()> m_run;
    bool m_closed = false;
};

} // namespace qavi
