#pragma once

#include <QString>

#include <QCheckBox>

class QFrame;
class QLabel;
class QWidget;

namespace qavi {

// The look of the settings screen and of its cards wherever they are shown; colours come from
// the theme by role. Widgets pick their part through the "role" property.
QString settingsStyleSheet();

// A rounded card of the settings screen (property card=true), laid out by the caller.
QFrame *makeSettingsCard(const QString &objectName, QWidget *parent);

// A plain-text label with a role of the style sheet ("cardTitle", "note", "muted", "warning",
// "rowLabel", "rowValue", "caption", "screenTitle").
QLabel *makeSettingsLabel(const QString &role, const QString &text, QWidget *parent, bool wrap = true);

// Gives `widget` another role and restyles it.
void setSettingsRole(QWidget *widget, const QString &role);

// An on/off switch: a rounded track with a round knob, gold when on. A check box underneath, so
// it toggles, is focusable and reads the same to assistive tools.
class SettingsSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit SettingsSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
};

} // namespace qavi
