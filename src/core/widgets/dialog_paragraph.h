#pragma once

#include <QWidget>

namespace qavi {

// One paragraph of a dialog: light grey 13 px text with a line height of 1.5, followed by a
// small gap before the next paragraph. The text is always plain.
class DialogParagraph : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGapAfter = 8;
    static constexpr double kLineHeight = 1.5;

    explicit DialogParagraph(const QString &text, QWidget *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
};

} // namespace qavi
