#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace qavi {

// A quiet message centred in the available space, in grey, with an optional text button below it.
class MutedMessage : public QWidget {
    Q_OBJECT
public:
    explicit MutedMessage(const QString &message, QWidget *parent = nullptr);

    void setMessage(const QString &message);
    // Shows a text button labelled `label` that calls `action`; an empty action removes it.
    void setAction(const QString &label, std::function<void()> action);

    QString message() const;
    // The button, or null when there is no action.
    QPushButton *actionButton() const { return m_action; }

private:
    QLabel *m_message;
    QPushButton *m_action = nullptr;
};

} // namespace qavi
