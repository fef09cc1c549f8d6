#pragma once

#include "core/async/task.h"
#include "features/channels/domain/browse_records.h"
#include "features/schedule/domain/device_schedule.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QMetaObject>
#include <QTime>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;

namespace qavi {

class ScheduleChannelLibrary;
class ScheduleElidedLabel;
class ScheduleGlyphView;

// Opens a channel chooser over `anchor` with the given channel marked as selected; completes with
// the chosen library playlist, or none when it was closed.
using ScheduleChannelPicker = std::function<Task<std::optional<Playlist>>(QWidget *anchor, QString selectedId)>;
// Opens a time chooser over `anchor` set to `initial`; completes with the picked time or none.
using ScheduleTimePicker = std::function<Task<std::optional<QTime>>(QWidget *anchor, QString title, QTime initial)>;

// What the entry form and its picker use; all borrowed.
struct ScheduleFormServices {
    AppLocalizations l10n{AppLanguage::en};
    // The library the built-in picker lists; the form asks it to fetch again when it opens.
    ScheduleChannelLibrary *library = nullptr;
    // Empty: the built-in library channel picker over `library`.
    ScheduleChannelPicker pickChannel;
    // Empty: the built-in time chooser.
    ScheduleTimePicker pickTime;
    // Goes to the library route of the current device (the picker's call to action).
    std::function<void()> goToLibrary;
};

// What the form opens with: the entry being edited, or for a new slot an optional preset channel
// and time window.
struct ScheduleFormArgs {
    std::optional<ScheduleEntry> initial;
    std::optional<QString> initialChannelId;
    std::optional<QString> initialChannelName;
    std::optional<int> initialStartMinute;
    std::optional<int> initialEndMinute;
};

// A label above a time (two-digit hour and minute); a click asks for another time.
class ScheduleTimeField : public QFrame {
    Q_OBJECT
public:
    ScheduleTimeField(const QString &label, QWidget *parent = nullptr);
    void setTime(QTime time);
    QString timeText() const;
    QString label() const;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QLabel *m_label;
    QLabel *m_time;
};

// The composition of one schedule slot: weekdays, start and end, channel. Returns the entry through
// submitted(); validates nothing against other slots and saves nothing.
class ScheduleEntryForm : public QWidget {
    Q_OBJECT
public:
    ScheduleEntryForm(ScheduleFormServices services, ScheduleFormArgs args, QWidget *parent = nullptr);

    int dowMask() const { return m_dowMask; }
    int startMinute() const { return m_start.hour() * 60 + m_start.minute(); }
    int endMinute() const { return m_end.hour() * 60 + m_end.minute(); }
    bool isOvernight() const { return endMinute() < startMinute(); }
    bool isValid() const { return m_dowMask != 0 && !m_channelId.isEmpty() && startMinute() != endMinute(); }
    const QString &channelId() const { return m_channelId; }
    const QString &channelName() const { return m_channelName; }
    bool isEditing() const { return m_editing; }

    void toggleDay(int day);
    void setStart(QTime time);
    void setEnd(QTime time);
    void setChannel(const QString &id, const QString &name);
    // Opens the channel picker; a chosen playlist becomes the slot's channel.
    void pickChannel();
    // Submits when valid.
    void submit();

    // Parts, for tests and screenshots.
    QLabel *titleLabel() const { return m_title; }
    QWidget *overnightRow() const { return m_overnight; }
    QPushButton *dayButton(int day) const { return m_days[day]; }
    ScheduleElidedLabel *channelLabel() const { return m_channelText; }
    QFrame *channelRow() const { return m_channelRow; }
    QPushButton *submitButton() const { return m_submit; }
    ScheduleTimeField *startField() const { return m_startField; }
    ScheduleTimeField *endField() const { return m_endField; }

Q_SIGNALS:
    void submitted(const qavi::ScheduleEntry &entry);

private:
    Task<> pickTime(bool start);
    Task<> runPicker();
    void sync();

    ScheduleFormServices m_services;
    bool m_editing = false;
    int m_dowMask = 0;
    QTime m_start;
    QTime m_end;
    QString m_channelId;
    QString m_channelName;

    QLabel *m_title;
    ScheduleTimeField *m_startField;
    ScheduleTimeField *m_endField;
    QWidget *m_overnight;
    QPushButton *m_days[7] = {};
    QFrame *m_channelRow;
    ScheduleElidedLabel *m_channelText;
    QPushButton *m_submit;
};

// The library's playlists to choose a slot's channel from: a title, then by the state of the list
// a progress indicator, a failure message, a call to go to the library, or one row per playlist
// (playlists without tracks marked "Empty" and not choosable; the selected one in bold with an
// equaliser).
class LibraryChannelPicker : public QWidget {
    Q_OBJECT
public:
    enum class Shown { loading, failed, empty, list };

    LibraryChannelPicker(ScheduleChannelLibrary &library, AppLocalizations l10n, QString selectedId,
                         QWidget *parent = nullptr);

    Shown shown() const { return m_shown; }
    // The rows in list order, for tests: each a clickable frame named "PickerRow".
    QList<QFrame *> rows() const { return m_rows; }
    QPushButton *goToLibraryButton() const { return m_goToLibrary; }

Q_SIGNALS:
    void chosen(const qavi::Playlist &playlist);
    void goToLibraryRequested();

private:
    void rebuild();

    ScheduleChannelLibrary &m_library;
    AppLocalizations m_l10n;
    QString m_selectedId;
    Shown m_shown = Shown::loading;
    QVBoxLayout *m_body;
    QWidget *m_content = nullptr;
    QList<QFrame *> m_rows;
    QPushButton *m_goToLibrary = nullptr;
    QMetaObject::Connection m_watch;
};

// Opens the entry form as a sheet from the bottom over the window of `anchor`; completes with the
// composed entry, or none when the sheet was closed without submitting.
Task<std::optional<ScheduleEntry>> showScheduleEntryFormSheet(QWidget *anchor, ScheduleFormServices services,
                                                              ScheduleFormArgs args = {});
// Opens the built-in library channel picker as a sheet of 70 % of the window's height.
Task<std::optional<Playlist>> showLibraryChannelPicker(QWidget *anchor, ScheduleFormServices services,
                                                       QString selectedId);
// The built-in time chooser: a small dialog with hour and minute.
Task<std::optional<QTime>> showScheduleTimePicker(QWidget *anchor, AppLocalizations l10n, QString title,
                                                  QTime initial);

} // namespace qavi
