#pragma once

#include "features/schedule/domain/device_schedule.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QPointer>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace qavi {

class ScheduleElidedLabel;

// The name under which a slot's channel is shown, and whether the service no longer knows it.
struct ScheduleChannelDisplay {
    QString name;
    bool missing = false;
    bool operator==(const ScheduleChannelDisplay &) const = default;
};

// The menu of a slot card: "Play now" (not while the channel is missing) and "Delete".
class ScheduleCardMenu : public QFrame {
    Q_OBJECT
public:
    ScheduleCardMenu(const AppLocalizations &l10n, bool canPlay, QWidget *parent);
    QPushButton *playNowButton() const { return m_playNow; }
    QPushButton *deleteButton() const { return m_delete; }

Q_SIGNALS:
    void playNow();
    void deleteRequested();

private:
    QPushButton *m_playNow;
    QPushButton *m_delete;
};

// One slot of the weekly schedule: its times (with a moon and a line of its own when it runs past
// midnight), its weekdays as chips, the schedule it came from, its channel, and a menu. A click
// edits; swiping it from the right edge to the left asks to delete it. The card never removes
// itself: it goes when the draft loses its entry.
class ScheduleEntryCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kSwipeDeleteDistance = 96;

    ScheduleEntryCard(ScheduleEntry entry, const AppLocalizations &l10n, QWidget *parent = nullptr);

    const ScheduleEntry &entry() const { return m_entry; }
    void setChannel(const ScheduleChannelDisplay &channel);
    const ScheduleChannelDisplay &channel() const { return m_channel; }

    // Opens the card's menu under its menu button and returns it (it closes on its own).
    ScheduleCardMenu *openMenu();

    // Parts, for tests and screenshots.
    QLabel *timesLabel() const { return m_times; }
    QWidget *moonIcon() const { return m_moon; }
    QLabel *overnightLabel() const { return m_overnight; }
    QList<QLabel *> dayChips() const { return m_chips; }
    ScheduleElidedLabel *sourceLabel() const { return m_source; }
    ScheduleElidedLabel *channelLabel() const { return m_channelText; }
    QToolButton *menuButton() const { return m_menuButton; }
    int swipeOffset() const { return m_swipe; }

Q_SIGNALS:
    void editRequested();
    void deleteRequested();
    void runNowRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void elideTexts();

    ScheduleEntry m_entry;
    AppLocalizations m_l10n;
    ScheduleChannelDisplay m_channel;
    QFrame *m_face;
    QLabel *m_times;
    QWidget *m_moon;
    QLabel *m_overnight;
    QList<QLabel *> m_chips;
    ScheduleElidedLabel *m_source;
    ScheduleElidedLabel *m_channelText;
    QToolButton *m_menuButton;
    QPointer<ScheduleCardMenu> m_menu;
    std::optional<int> m_pressX;
    int m_swipe = 0;
    bool m_dragged = false;
};

} // namespace qavi
