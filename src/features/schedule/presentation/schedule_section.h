#pragma once

#include "core/async/task.h"
#include "features/schedule/data/schedule_editor.h"
#include "features/schedule/presentation/schedule_entry_card.h"
#include "features/schedule/presentation/schedule_screen_services.h"
#include "l10n/app_localizations.h"

#include <QCheckBox>
#include <QFrame>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace qavi {

class MutedMessage;

// The on/off switch of the schedule: a rounded track with a round knob, gold when on; a check box
// underneath so it toggles, takes focus and reads the same to assistive tools.
class ScheduleSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit ScheduleSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(46, 26); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// The lock, the title and the text that stand in for the editor of a device the user may not manage.
class ScheduleReadOnlyNotice : public QFrame {
    Q_OBJECT
public:
    ScheduleReadOnlyNotice(const QString &title, const QString &message, QWidget *parent = nullptr);
    QString message() const;

private:
    QLabel *m_message;
};

// "This schedule was updated from somewhere else." with a reload button.
class ScheduleUpdatedElsewhereBanner : public QFrame {
    Q_OBJECT
public:
    ScheduleUpdatedElsewhereBanner(const AppLocalizations &l10n, QWidget *parent = nullptr);
    QPushButton *reloadButton() const { return m_reload; }

Q_SIGNALS:
    void reloadRequested();

private:
    QPushButton *m_reload;
};

// The editable schedule: the updated-elsewhere banner, the switch, the zone line, one card per
// slot, "Add slot", the error line and "Save". Every change goes through the editor.
class ScheduleEditorBody : public QWidget {
    Q_OBJECT
public:
    ScheduleEditorBody(std::shared_ptr<ScheduleEditor> editor, const ScheduleScreenServices &services,
                       const AppLocalizations &l10n, QWidget *parent = nullptr);
    ~ScheduleEditorBody() override;

    // Shows the editor's current data.
    void sync();

    // The steps the controls start; public so that tests drive them as a user would.
    Task<> addOrEdit(std::optional<int> index = std::nullopt);
    Task<> deleteAt(int index);
    Task<> save();

    QString errorLine() const;
    // Parts, for tests and screenshots.
    ScheduleUpdatedElsewhereBanner *banner() const { return m_banner; }
    ScheduleSwitch *enabledSwitch() const { return m_switch; }
    QLabel *zoneLabel() const { return m_zone; }
    QLabel *emptyLabel() const { return m_empty; }
    QList<ScheduleEntryCard *> cards() const { return m_cards; }
    QPushButton *addButton() const { return m_add; }
    QPushButton *saveButton() const { return m_save; }
    QLabel *errorLabel() const { return m_error; }
    QWidget *savingIndicator() const { return m_saving; }

private:
    void setError(const QString &text);
    void rebuildCards(const QList<ScheduleEntry> &entries);
    void resolveChannels();
    ScheduleChannelDisplay resolveChannel(const QString &channelId);

    std::shared_ptr<ScheduleEditor> m_editor;
    const ScheduleScreenServices &m_services;
    AppLocalizations m_l10n;
    QList<ScheduleEntry> m_shownEntries;
    bool m_cardsBuilt = false;
    QHash<QString, std::shared_ptr<ChannelMetaValue>> m_metas;
    QMetaObject::Connection m_libraryWatch;

    ScheduleUpdatedElsewhereBanner *m_banner;
    ScheduleSwitch *m_switch;
    QLabel *m_zone;
    QLabel *m_empty;
    QVBoxLayout *m_cardColumn;
    QList<ScheduleEntryCard *> m_cards;
    QPushButton *m_add;
    QLabel *m_error;
    QPushButton *m_save;
    QWidget *m_saving;
};

// The schedule of one device by the state of its editor: a progress indicator while it loads, the
// load-failure message, the read-only notice, or the editor body.
class ScheduleSection : public QWidget {
    Q_OBJECT
public:
    enum class Shown { loading, failed, readOnly, editor };

    ScheduleSection(QString deviceId, const ScheduleScreenServices &services, const AppLocalizations &l10n,
                    QWidget *parent = nullptr);
    ~ScheduleSection() override;

    Shown shown() const { return m_shown; }
    const std::shared_ptr<ScheduleEditor> &editor() const { return m_editor; }
    ScheduleEditorBody *body() const { return m_body; }
    ScheduleReadOnlyNotice *readOnlyNotice() const { return m_notice; }
    MutedMessage *failureMessage() const { return m_failure; }

private:
    void sync();

    QString m_deviceId;
    const ScheduleScreenServices &m_services;
    AppLocalizations m_l10n;
    std::shared_ptr<ScheduleEditor> m_editor;
    Shown m_shown = Shown::loading;
    QStackedLayout *m_stack;
    QWidget *m_loading;
    MutedMessage *m_failure;
    ScheduleReadOnlyNotice *m_notice;
    ScheduleEditorBody *m_body = nullptr;
};

} // namespace qavi
