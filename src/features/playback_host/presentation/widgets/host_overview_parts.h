#pragma once

#include "features/playback_host/presentation/models/host_view_models.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QFrame>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace qavi {

// A call to action in the middle of the page: the icon in the accent colour, a headline, a
// centred message and one filled button.
class HostCenteredAction : public QWidget {
    Q_OBJECT
public:
    HostCenteredAction(HostGlyph glyph, const QString &title, const QString &message, const QString &buttonLabel,
                       std::function<void()> action, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }
    QPushButton *button() const { return m_button; }

private:
    QLabel *m_title;
    QLabel *m_message;
    QPushButton *m_button;
};

// A card that says what must be repaired, with a warning icon and one text button.
class HostNotice : public QFrame {
    Q_OBJECT
public:
    HostNotice(const QString &objectName, const QString &text, const QString &buttonLabel,
               std::function<void()> action, QWidget *parent = nullptr);

    QLabel *textLabel() const { return m_text; }
    QPushButton *button() const { return m_button; }

private:
    QLabel *m_text;
    QPushButton *m_button;
};

// The top of the overview: "Players on this computer" over the customer, and three counts of the
// whole snapshot (configured, playing, problems), each read out as its label, ": " and its number.
// The counts wrap under the title on a narrow page.
class HostOverviewHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWrapWidth = 600;

    HostOverviewHeader(const AppLocalizations &l10n, QWidget *parent = nullptr);

    void setSnapshot(const HostPresentationSnapshot &snapshot);

    QLabel *customerLabel() const { return m_customer; }
    // "configured", "playing", "problems", in this order.
    QList<QWidget *> metrics() const { return {m_metrics[0], m_metrics[1], m_metrics[2]}; }
    QLabel *metricNumber(int index) const { return m_numbers[index]; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    AppLocalizations m_l10n;
    QBoxLayout *m_layout;
    QLabel *m_customer;
    QWidget *m_metrics[3];
    QLabel *m_numbers[3];
    QString m_metricLabels[3];
};

} // namespace qavi
