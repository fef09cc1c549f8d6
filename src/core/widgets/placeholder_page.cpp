#include "core/widgets/placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qavi {

PlaceholderPage::PlaceholderPage(const QString &name, QWidget *parent) : QWidget(parent)
{
    setObjectName(name);
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(name, this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

} // namespace qavi
