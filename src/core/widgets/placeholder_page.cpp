/*
 * Builds a static page: a large name label and, if there is a detail text, a dimmer line beneath
 * it, centred vertically between two stretches.
 */
#include "core/widgets/placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qavi {

// Passes a null QString as the detail, which counts as empty, so no second label is made.
PlaceholderPage::PlaceholderPage(const QString &name, QWidget *parent) : PlaceholderPage(name, QString(), parent) {}

PlaceholderPage::PlaceholderPage(const QString &name, const QString &detail, QWidget *parent) : QWidget(parent)
{
    setObjectName(name);
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto *label = new QLabel(name, this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPixelSize(20);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    layout->addWidget(label);
    if (!detail.isEmpty()) {
        auto *detailLabel = new QLabel(detail, this);
        detailLabel->setObjectName(QStringLiteral("detail"));
        detailLabel->setTextFormat(Qt::PlainText);
        detailLabel->setAlignment(Qt::AlignCenter);
        QPalette palette = detailLabel->palette();
        // Copies the palette's own placeholder colour into WindowText, the role QLabel draws its
        // text with, so the detail looks dimmer and still comes from the palette in use.
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        detailLabel->setPalette(palette);
        layout->addWidget(detailLabel);
    }
    layout->addStretch(1);
}

} // namespace qavi
