#pragma once

#include <QAbstractButton>

namespace qavi {

// A selectable pill for a venue, time slot, mood or vibe. The owner decides the selection: a
// tap only emits clicked(); assistive technologies read a button with its selected state.
class TaxonomyChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit TaxonomyChip(const QString &label, bool selected = false, QWidget *parent = nullptr);

    void setSelected(bool selected) { setChecked(selected); }
    bool isSelected() const { return isChecked(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    QFont labelFont() const;
};

} // namespace qavi
