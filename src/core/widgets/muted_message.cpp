/*
 * Shows a wrapping text label held in the vertical middle by an equal stretch above and below it.
 * setAction() puts an optional flat button directly under the label, and builds a new button on
 * each call instead of changing the old one.
 */
#include "core/widgets/muted_message.h"

#include "core/theme/app_theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

MutedMessage::MutedMessage(const QString &message, QWidget *parent) : QWidget(parent), m_message(new QLabel(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    // Plain text, so a message that contains markup characters is shown literally.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    QPalette palette = m_message->palette();
    palette.setColor(QPalette::WindowText, AppTheme::kTextMuted);
    m_message->setPalette(palette);
    layout->addWidget(m_message);
    layout->addStretch(1);
    setMessage(message);
}

void MutedMessage::setMessage(const QString &message)
{
    m_message->setText(message);
}

QString MutedMessage::message() const
{
    return m_message->text();
}

void MutedMessage::setAction(const QString &label, std::function<void()> action)
{
    // Deleting the child also takes it out of the layout. The pointer is reset because an empty
    // action returns early, and actionButton() must then give null.
    delete m_action;
    m_action = nullptr;
    if (!action)
        return;
    m_action = new QPushButton(label, this);
    m_action->setFlat(true);
    m_action->setCursor(Qt::PointingHandCursor);
    QPalette palette = m_action->palette();
    palette.setColor(QPalette::ButtonText, AppTheme::kPrimary);
    m_action->setPalette(palette);
    connect(m_action, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    // The cast relies on the constructor having installed a QVBoxLayout. The layout now holds
    // stretch, label and stretch, so count() is 3 and the button goes in at index 2.
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    // Below the message, above the trailing stretch.
    layout->insertWidget(layout->count() - 1, m_action, 0, Qt::AlignHCenter);
}

} // namespace qavi
