#pragma once

#include <QWidget>

namespace qavi {

// A page that only shows its name (and optionally a detail line): stands in for screens that are
// not built yet. Its object name is the name.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPage(const QString &name, QWidget *parent = nullptr);
    PlaceholderPage(const QString &name, const QString &detail, QWidget *parent = nullptr);
};

} // namespace qavi
