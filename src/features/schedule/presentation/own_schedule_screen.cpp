/*
 * Shows the paired device's own schedule, or a busy bar while there is no device id to show it
 * for. A change of language or of paired device throws the content page away and builds it anew,
 * with a section that supplies the editor. Copies from the own schedule service flow into that
 * editor whenever the service changes and after each build. A refresh by button or key asks both
 * the service and the editor, and reports the editor's outcome in a snack bar.
 */
#include "features/schedule/presentation/own_schedule_screen.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/theme/app_theme.h"
#include "core/widgets/action_snack_bar.h"
#include "features/schedule/data/own_schedule.h"
#include "features/schedule/data/schedule_editor_family.h"
#include "features/schedule/presentation/schedule_section.h"
#include "features/schedule/presentation/schedule_style.h"
#include "features/schedule/presentation/schedule_texts.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace qavi {

OwnScheduleScreen::OwnScheduleScreen(ScheduleScreenServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("OwnScheduleScreen"));
    setStyleSheet(scheduleStyleSheet());
    // Lets the screen take keyboard focus, which keyPressEvent depends on.
    setFocusPolicy(Qt::StrongFocus);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    outer->addWidget(m_pages);
    m_progress = new QWidget(m_pages);
    auto *progress = new QVBoxLayout(m_progress);
    auto *busy = new QProgressBar(m_progress);
    // An equal minimum and maximum of 0 puts the Qt bar into its endless busy state.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(120, 4);
    busy->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                       "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                            .arg(AppTheme::kBorderDim.name(), AppTheme::kPrimary.name()));
    progress->addWidget(busy, 0, Qt::AlignCenter);
    // Added once and kept for the screen's lifetime; rebuild replaces only the content page.
    m_pages->addWidget(m_progress);

    if (m_services.locale)
        connect(m_services.locale, &LocaleController::changed, this, &OwnScheduleScreen::rebuild);
    if (m_services.pairedDeviceId)
        connect(m_services.pairedDeviceId, &ValueNotifierBase::changed, this, &OwnScheduleScreen::rebuild);
    if (m_services.ownSchedule)
        connect(m_services.ownSchedule, &OwnSchedule::changed, this, &OwnScheduleScreen::offerServerCopy);
    rebuild();
}

OwnScheduleScreen::~OwnScheduleScreen() = default;

bool OwnScheduleScreen::showsProgressOnly() const
{
    return m_pages->currentWidget() == m_progress;
}

void OwnScheduleScreen::rebuild()
{
    // The labels get their text when they are built, so a new language needs new widgets.
    m_l10n = m_services.locale ? m_services.locale->localizations() : AppLocalizations(AppLanguage::en);
    std::optional<QString> deviceId = m_services.pairedDeviceId ? m_services.pairedDeviceId->value() : std::nullopt;
    if (deviceId && deviceId->isEmpty())
        deviceId.reset();
    if (m_content) {
        m_pages->removeWidget(m_content);
        // removeWidget does not delete the page. Deletion is deferred because a rebuild can be
        // started by a signal while the old widgets are still in use. The pointers into the page
        // are cleared with it, as offerServerCopy and refresh test m_section.
        m_content->deleteLater();
        m_content = nullptr;
        m_section = nullptr;
        m_refresh = nullptr;
        m_scroll = nullptr;
    }
    m_deviceId = deviceId;
    if (!m_deviceId || !m_services.editors) {
        m_pages->setCurrentWidget(m_progress);
        return;
    }

    m_content = new QWidget(m_pages);
    auto *contentLayout = new QVBoxLayout(m_content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(m_content);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    contentLayout->addWidget(m_scroll);

    // Created without a parent; the scroll area takes ownership in setWidget below.
    auto *page = new QWidget;
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(20, 28, 20, 40);
    auto *column = new QWidget(page);
    column->setMaximumWidth(kMaxWidth);
    centre->addStretch(1);
    // The large stretch gives the column nearly all the width until it reaches kMaxWidth; the
    // space beyond that is shared by the two sides, which centres it.
    centre->addWidget(column, 100);
    centre->addStretch(1);
    auto *rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(20);

    auto *title = new QHBoxLayout;
    title->addWidget(makeScheduleLabel(QStringLiteral("screenTitle"), ScheduleTexts::playSchedule(m_l10n), column), 1);
    m_refresh = new QToolButton(column);
    m_refresh->setProperty("role", QStringLiteral("icon"));
    m_refresh->setIcon(scheduleGlyphIcon(ScheduleGlyph::refresh, AppTheme::kTextLight, 22));
    m_refresh->setIconSize(QSize(22, 22));
    m_refresh->setToolTip(m_l10n.pick(u"Refresh", u"Làm mới"));
    m_refresh->setAccessibleName(m_refresh->toolTip());
    m_refresh->setCursor(Qt::PointingHandCursor);
    connect(m_refresh, &QToolButton::clicked, this, [this] { spawn(refresh(), QStringLiteral("schedule.screen")); });
    title->addWidget(m_refresh);
    rows->addLayout(title);

    m_section = new ScheduleSection(*m_deviceId, m_services, m_l10n, column);
    rows->addWidget(m_section);
    rows->addStretch(1);
    m_scroll->setWidget(page);
    m_pages->addWidget(m_content);
    m_pages->setCurrentWidget(m_content);
    // A copy that arrived before this section existed would otherwise wait for the next change
    // signal.
    offerServerCopy();
}

void OwnScheduleScreen::offerServerCopy()
{
    if (!m_services.ownSchedule || !m_section)
        return;
    if (std::optional<DeviceSchedule> schedule = m_services.ownSchedule->current())
        m_section->editor()->syncFromServerCopy(*schedule);
}

// Reloads only a clean draft. With unsaved changes it leaves the draft alone and offers a reload
// that the user has to choose.
Task<> OwnScheduleScreen::refresh()
{
    if (!m_section)
        co_return;
    // The screen may be destroyed during the wait, so after it members are reached through this
    // pointer only.
    QPointer<OwnScheduleScreen> self(this);
    // Not awaited: its result arrives through the changed signal and offerServerCopy, and the
    // outcome below speaks for the editor alone.
    if (m_services.ownSchedule)
        spawn(m_services.ownSchedule->refresh(), QStringLiteral("schedule.ownSchedule"));
    // The local reference keeps the editor alive during the wait even if a rebuild drops the
    // section.
    std::shared_ptr<ScheduleEditor> editor = m_section->editor();
    const ScheduleRefreshOutcome outcome = co_await editor->refreshIfClean();
    if (!self || !self->window())
        co_return;
    const AppLocalizations l10n = self->m_l10n;
    switch (outcome) {
    case ScheduleRefreshOutcome::failed:
        ActionSnackBar::show(self, ScheduleTexts::loadFailed(l10n));
        break;
    case ScheduleRefreshOutcome::dirtyDraft: {
        // Held weakly so that an open bar does not keep an abandoned draft alive; once the editor
        // is gone, the action does nothing.
        std::weak_ptr<ScheduleEditor> weak = editor;
        ActionSnackBar::show(self,
                             l10n.pick(u"You have unsaved changes — reloading will discard them.",
                                       u"Bạn có thay đổi chưa lưu — tải lại sẽ bỏ những thay đổi này."),
                             ScheduleTexts::reload(l10n), [weak] {
                                 if (auto live = weak.lock())
                                     spawn(live->reload(), QStringLiteral("schedule.screen"));
                             });
        break;
    }
    case ScheduleRefreshOutcome::refreshed:
        break;
    }
}

void OwnScheduleScreen::keyPressEvent(QKeyEvent *event)
{
    // F5 is tested by itself because the platform's refresh shortcut can be another key, such as
    // Command+R on macOS.
    if (event->key() == Qt::Key_F5 || event->matches(QKeySequence::Refresh)) {
        spawn(refresh(), QStringLiteral("schedule.screen"));
        return;
    }
    QWidget::keyPressEvent(event);
}

void OwnScheduleScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QLinearGradient background(0, 0, 0, height());
    background.setColorAt(0, AppTheme::kBackgroundTop);
    background.setColorAt(1, AppTheme::kBackgroundBottom);
    painter.fillRect(rect(), background);
}

} // namespace qavi
