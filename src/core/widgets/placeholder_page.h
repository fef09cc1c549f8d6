#pragma once

#include <QWidget>

namespace qavi {

// A page that only shows its name: stands in for screens that are not built yet.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPage(const QString &name, QWidget *parent = nullptr);
};

} // namespace qavi
