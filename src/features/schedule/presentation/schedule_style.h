#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QRectF>
#include <QString>
#include <QWidget>

class QLabel;
class QPainter;

namespace qavi {

// The look of the schedule screens; colours come from the theme by role. Widgets pick their part
// through the "role" property.
QString scheduleStyleSheet();

// A plain-text label with a role of the style sheet ("screenTitle", "cardTitle", "slotTimes",
// "note", "muted", "error", "caption", "channel", "source", "zone", "sheetTitle", "fieldLabel",
// "fieldValue").
QLabel *makeScheduleLabel(const QString &role, const QString &text, QWidget *parent, bool wrap = true);

// The icons of the schedule screens, drawn as vector shapes.
enum class ScheduleGlyph { lock, moon, sync, plus, more, trash, queue, chevron, refresh, equalizer, clock };

void paintScheduleGlyph(QPainter &painter, const QRectF &box, ScheduleGlyph glyph, const QColor &color);
QIcon scheduleGlyphIcon(ScheduleGlyph glyph, const QColor &color, int size = 20);

// A one-line label that cuts its text with an ellipsis to its current width; the whole text is
// its tooltip.
class ScheduleElidedLabel : public QLabel {
    Q_OBJECT
public:
    ScheduleElidedLabel(const QString &role, QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();
    QString m_full;
};

// One glyph at a fixed size, for rows and cards.
class ScheduleGlyphView : public QWidget {
    Q_OBJECT
public:
    ScheduleGlyphView(ScheduleGlyph glyph, const QColor &color, int size, QWidget *parent = nullptr);
    ScheduleGlyph glyph() const { return m_glyph; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ScheduleGlyph m_glyph;
    QColor m_color;
};

} // namespace qavi
