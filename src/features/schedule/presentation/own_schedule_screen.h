#pragma once

#include "core/async/task.h"
#include "features/schedule/data/schedule_editor.h"
#include "features/schedule/presentation/schedule_screen_services.h"
#include "l10n/app_localizations.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace qavi {

class ScheduleSection;

// The device's weekly play schedule: a progress indicator until a device is paired, then the title
// with a refresh button over the schedule section of that device. Copies of the own schedule go to
// the device's editor, which decides whether its draft takes them.
class OwnScheduleScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 720;

    explicit OwnScheduleScreen(ScheduleScreenServices services, QWidget *parent = nullptr);
    ~OwnScheduleScreen() override;

    // Refresh as the button and the refresh key start it: asks the own schedule without waiting,
    // then the editor; says so when the draft holds unsaved work or the load failed.
    Task<> refresh();

    bool showsProgressOnly() const;
    ScheduleSection *section() const { return m_section; }
    QToolButton *refreshButton() const { return m_refresh; }
    QScrollArea *scrollArea() const { return m_scroll; }
    const ScheduleScreenServices &services() const { return m_services; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void rebuild();
    void offerServerCopy();

    ScheduleScreenServices m_services;
    AppLocalizations m_l10n{AppLanguage::en};
    std::optional<QString> m_deviceId;
    QStackedWidget *m_pages;
    QWidget *m_progress;
    QScrollArea *m_scroll = nullptr;
    QToolButton *m_refresh = nullptr;
    ScheduleSection *m_section = nullptr;
    QWidget *m_content = nullptr;
};

} // namespace qavi
