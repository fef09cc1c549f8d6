/*
 * Builds the settings cards for crossfade, audio quality, launch at login and language. They share
 * one pattern: a user action starts an asynchronous write through the controller, and sync()
 * copies the controller's value back into the widgets, both when the controller signals a change
 * and when the card has to undo what a click displayed. Controllers are referenced, not owned, so
 * a guard pointer is tested before they are used. A card can also be deleted while its write is
 * still running, which is why the coroutines that return to the card hold it through a QPointer.
 */
#include "features/settings/presentation/settings_cards.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/platform/app_lifecycle.h"
#include "features/settings/data/os_autostart_controller.h"
#include "features/settings/data/playback_settings.h"
#include "features/settings/domain/os_autostart.h"
#include "features/settings/presentation/settings_style.h"
#include "features/settings/presentation/snack_bar.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace qavi {

namespace {

// A card whose first row is a title with a switch at the right.
QCheckBox *titleWithSwitch(QFrame *card, QVBoxLayout *layout, const QString &title, const QString &switchName)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    // The stretch of 1 gives the title all spare width, which pushes the switch to the right edge.
    row->addWidget(makeSettingsLabel(QStringLiteral("cardTitle"), title, card), 1);
    auto *toggle = new SettingsSwitch(card);
    toggle->setObjectName(switchName);
    // The visible title is a separate label, so the switch is given the same text for screen
    // readers.
    toggle->setAccessibleName(title);
    toggle->setCursor(Qt::PointingHandCursor);
    row->addWidget(toggle, 0, Qt::AlignTop);
    layout->addLayout(row);
    return toggle;
}

QVBoxLayout *cardLayout(QFrame *card)
{
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(8);
    return layout;
}

} // namespace

// ---- Crossfade ----

CrossfadeSettingCard::CrossfadeSettingCard(CrossfadeController &controller, bool supported,
                                           const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent), m_controller(&controller), m_alive(&controller.enabled()), m_l10n(l10n)
{
    // m_controller is a plain pointer and cannot tell when its target is gone. m_alive watches the
    // controller's notifier instead and turns null when that is destroyed, so the methods test it
    // before they touch m_controller.
    setObjectName(QStringLiteral("CrossfadeSettingCard"));
    setProperty("card", true);
    auto *layout = cardLayout(this);
    m_switch = titleWithSwitch(this, layout, l10n.pick(u"Crossfade", u"Chuyển tiếp mượt"),
                               QStringLiteral("CrossfadeSwitch"));
    // Only the switch is disabled; sync() still shows the stored choice on it.
    m_switch->setEnabled(supported);
    m_note = makeSettingsLabel(
        QStringLiteral("note"),
        supported ? l10n.pick(u"Overlaps the end of a track with the start of the next one for 3 seconds.",
                              u"Hoà trộn 3 giây giữa cuối bài đang phát và đầu bài kế tiếp.")
                  : l10n.pick(u"Crossfade is not available on this device yet. Your choice is kept and applies "
                              u"where it is supported.",
                              u"Thiết bị này chưa hỗ trợ chuyển tiếp mượt. Lựa chọn của bạn vẫn được giữ và sẽ áp "
                              u"dụng ở nơi có hỗ trợ."),
        this);
    layout->addWidget(m_note);
    connect(&controller.enabled(), &ValueNotifierBase::changed, this, &CrossfadeSettingCard::sync);
    connect(m_switch, &QCheckBox::toggled, this, &CrossfadeSettingCard::onToggled);
    sync();
}

void CrossfadeSettingCard::sync()
{
    if (!m_alive)
        return;
    // setChecked() would emit toggled when the state differs, and onToggled() would then write the
    // value straight back to the controller. The blocker limits onToggled() to changes that do not
    // come from here.
    const QSignalBlocker blocker(m_switch);
    m_switch->setChecked(m_controller->enabled().value());
}

void CrossfadeSettingCard::onToggled(bool on)
{
    if (!m_alive)
        return;
    // The lambda captures nothing and takes all it needs as parameters. Coroutine parameters live
    // in the coroutine's frame, while captures would belong to the temporary lambda object and be
    // gone after the first suspension.
    spawn(
        [](QPointer<CrossfadeSettingCard> self, Task<> write) -> Task<> {
            bool failed = false;
            try {
                co_await std::move(write);
            } catch (const CrossfadePreferenceFailure &) {
                failed = true;
            }
            // The card may have been destroyed during the wait, so `self` is tested again here.
            // sync() puts the switch back on the controller's value without relying on a change
            // signal: a switch flipped on, whose write failed with the value still off, returns to
            // off.
            if (failed && self) {
                self->sync();
                SnackBar::show(self, self->m_l10n.pick(u"Could not save the crossfade setting.",
                                                       u"Không lưu được cài đặt chuyển tiếp mượt."));
            }
        }(QPointer<CrossfadeSettingCard>(this), m_controller->setEnabled(on)),
        QStringLiteral("settings.crossfade"));
}

// ---- Quality ----

AudioQualityCard::AudioQualityCard(AudioQualityController &controller, QualityCardKind kind,
                                   const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent), m_controller(&controller), m_alive(&controller.quality())
{
    setObjectName(kind == QualityCardKind::streaming ? QStringLiteral("StreamQualityCard")
                                                     : QStringLiteral("DownloadQualityCard"));
    setProperty("card", true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(2);
    const bool streaming = kind == QualityCardKind::streaming;
    const QString labels[] = {
        streaming ? l10n.pick(u"128 kbps · ~1 MB per minute", u"128 kbps · ~1 MB mỗi phút")
                  : l10n.pick(u"128 kbps · ~3 MB per track", u"128 kbps · ~3 MB mỗi bài"),
        streaming ? l10n.pick(u"320 kbps · ~2.4 MB per minute", u"320 kbps · ~2,4 MB mỗi phút")
                  : l10n.pick(u"320 kbps · ~7 MB per track", u"320 kbps · ~7 MB mỗi bài"),
        streaming ? l10n.pick(u"Lossless · ~10 MB per minute", u"Lossless · ~10 MB mỗi phút")
                  : l10n.pick(u"Lossless · ~30 MB per track", u"Lossless · ~30 MB mỗi bài"),
    };
    // The order must match `labels` above and the array in sync(), because all three are tied
    // together by index alone.
    const AudioQuality qualities[] = {AudioQuality::mp3_128, AudioQuality::mp3_320, AudioQuality::lossless};
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    for (int i = 0; i < 3; ++i) {
        auto *option = new QRadioButton(labels[i], this);
        option->setCursor(Qt::PointingHandCursor);
        group->addButton(option, i);
        layout->addWidget(option);
        m_options << option;
        const AudioQuality quality = qualities[i];
        // Connected to clicked, not toggled: the setChecked() calls in sync() emit toggled but
        // never clicked, so syncing starts no write and needs no signal blocker.
        connect(option, &QRadioButton::clicked, this, [this, quality] {
            if (!m_alive)
                return;
            // Not awaited: the mark moves once the choice is stored, and stays otherwise.
            spawn(
                [](Task<> write) -> Task<> {
                    // Every exception ends here, so a failed write does not reach spawn() and the
                    // user is told nothing.
                    try {
                        co_await std::move(write);
                    } catch (...) {
                    }
                }(m_controller->setQuality(quality)),
                QStringLiteral("settings.quality"));
            // Qt has already checked the clicked option by now. Reading the controller back puts
            // the mark on whatever it reports at this moment; if the new value arrives later, the
            // changed signal moves the mark then.
            sync();
        });
    }
    connect(&controller.quality(), &ValueNotifierBase::changed, this, &AudioQualityCard::sync);
    sync();
}

void AudioQualityCard::sync()
{
    if (!m_alive)
        return;
    // The group is exclusive, so its checked button ignores setChecked(false) and is released only
    // when another one is checked. Going from 128 to lossless, the first pass leaves 128 marked,
    // the second changes nothing, and the third checks lossless, which unchecks 128.
    const AudioQuality current = m_controller->current();
    const AudioQuality qualities[] = {AudioQuality::mp3_128, AudioQuality::mp3_320, AudioQuality::lossless};
    for (int i = 0; i < 3; ++i)
        m_options[i]->setChecked(qualities[i] == current);
}

// ---- Launch at login ----

OsAutostartSettingCard::OsAutostartSettingCard(OsAutostartController &controller, AppLifecycle *lifecycle,
                                               const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent), m_controller(&controller), m_alive(&controller.view()), m_l10n(l10n)
{
    setObjectName(QStringLiteral("OsAutostartSettingCard"));
    setProperty("card", true);
    auto *layout = cardLayout(this);
    m_switch = titleWithSwitch(this, layout, l10n.pick(u"Launch at login", u"Tự mở khi đăng nhập máy"),
                               QStringLiteral("OsAutostartSwitch"));
    auto *noteRow = new QHBoxLayout;
    m_note = makeSettingsLabel(QStringLiteral("note"), QString(), this);
    m_open = new QPushButton(l10n.pick(u"Open startup settings", u"Mở cài đặt khởi động"), this);
    // The role is a dynamic property, a hook that style sheet selectors can match.
    m_open->setProperty("role", QStringLiteral("text"));
    noteRow->addWidget(m_note, 1);
    noteRow->addWidget(m_open, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addLayout(noteRow);

    // The note starts out empty and gets its text from the sync() at the end of the constructor,
    // so a new state needs handling only there.
    connect(&controller.view(), &ValueNotifierBase::changed, this, &OsAutostartSettingCard::sync);
    connect(m_switch, &QCheckBox::toggled, this, &OsAutostartSettingCard::onToggled);
    connect(m_open, &QPushButton::clicked, this, [this] {
        if (m_alive)
            spawn(m_controller->openSystemLoginItems(), QStringLiteral("settings.autostart"));
    });
    if (lifecycle) {
        // Passing `this` as the context drops the connection when the card is deleted, so a later
        // resume cannot call into a dead card.
        connect(lifecycle, &AppLifecycle::resumed, this, [this] {
            if (m_alive)
                spawn(m_controller->refresh(), QStringLiteral("settings.autostart"));
        });
    }
    sync();
}

void OsAutostartSettingCard::sync()
{
    if (!m_alive)
        return;
    const OsAutostartView &view = m_controller->view().value();
    // Empty while no state is known. The switch is then off and disabled, the settings button is
    // hidden, and the note falls through to the general description.
    const std::optional<OsAutostartState> &value = view.value;
    const QSignalBlocker blocker(m_switch);
    // Every status except disabled shows as on, including requiresApproval: the user has asked for
    // autostart even though the system still holds it back.
    m_switch->setChecked(value && value->status != OsAutostartStatus::disabled);
    m_switch->setEnabled(value && !value->capability.reason);
    // Holds only when no capability reason is set. With requiresApproval and no reason, the switch
    // is on and usable, the note explains the block and the settings button is visible.
    const bool blocked = value && !value->capability.reason && value->status == OsAutostartStatus::requiresApproval;
    if (value && value->capability.reason == OsAutostartUnavailableReason::autostartFolderUnwritable) {
        m_note->setText(m_l10n.pick(
            u"Launch at login is not available: the desktop's autostart folder cannot be written.",
            u"Không thể tự mở khi đăng nhập: không ghi được vào thư mục khởi động của máy."));
        // Each branch sets the role along with the text, because the label is reused: after the
        // blocked state it would otherwise keep the rowValue role.
        setSettingsRole(m_note, QStringLiteral("note"));
    } else if (blocked) {
        m_note->setText(m_l10n.pick(u"The system is blocking Qavi BGM from launching at login. Allow it in the "
                                    u"system's login or startup settings.",
                                    u"Hệ thống đang chặn Qavi BGM tự mở khi đăng nhập. Hãy cho phép trong cài đặt "
                                    u"khởi động của hệ điều hành."));
        setSettingsRole(m_note, QStringLiteral("rowValue"));
    } else {
        m_note->setText(m_l10n.pick(u"Opens Qavi BGM automatically when you sign in to this computer, so music "
                                    u"comes back after a restart.",
                                    u"Tự động mở Qavi BGM khi bạn đăng nhập vào máy này, để nhạc phát lại sau khi "
                                    u"khởi động lại."));
        setSettingsRole(m_note, QStringLiteral("note"));
    }
    // Follows the status alone, regardless of any capability reason, unlike the note chosen above.
    m_open->setVisible(value && value->status == OsAutostartStatus::requiresApproval);
}

void OsAutostartSettingCard::onToggled(bool on)
{
    if (!m_alive)
        return;
    // Same shape as the crossfade write: parameters instead of captures, and a guarded `self`
    // after the wait. Only OsAutostartFailure is turned into a message; any other exception passes
    // on to spawn().
    spawn(
        [](QPointer<OsAutostartSettingCard> self, Task<> change) -> Task<> {
            bool failed = false;
            try {
                co_await std::move(change);
            } catch (const OsAutostartFailure &) {
                failed = true;
            }
            if (failed && self) {
                self->sync();
                SnackBar::show(self, self->m_l10n.pick(u"Could not change the launch-at-login setting.",
                                                       u"Không thay đổi được cài đặt tự mở khi đăng nhập."));
            }
        }(QPointer<OsAutostartSettingCard>(this), m_controller->setEnabled(on)),
        QStringLiteral("settings.autostart"));
}

// ---- Language ----

LanguageSettingCard::LanguageSettingCard(LocaleController &locale, QWidget *parent)
    : QFrame(parent), m_locale(&locale)
{
    setObjectName(QStringLiteral("LanguageSettingCard"));
    setProperty("card", true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    m_vi = new QPushButton(QStringLiteral("Tiếng Việt"), this);
    m_en = new QPushButton(QStringLiteral("English"), this);
    for (QPushButton *button : {m_vi, m_en}) {
        button->setProperty("role", QStringLiteral("languageOption"));
        // The two buttons are in no exclusive group, so a click toggles just the one pressed and
        // sync() has to set both.
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        layout->addWidget(button, 1);
    }
    connect(m_vi, &QPushButton::clicked, this, [this] { choose(AppLanguage::vi); });
    connect(m_en, &QPushButton::clicked, this, [this] { choose(AppLanguage::en); });
    connect(&locale, &LocaleController::changed, this, &LanguageSettingCard::sync);
    sync();
}

void LanguageSettingCard::sync()
{
    // LocaleController is itself watched by a QPointer, so no separate guard is needed as in the
    // other cards.
    if (!m_locale)
        return;
    m_vi->setChecked(m_locale->language() == AppLanguage::vi);
    m_en->setChecked(m_locale->language() == AppLanguage::en);
}

void LanguageSettingCard::choose(AppLanguage language)
{
    if (!m_locale)
        return;
    spawn(
        [](QPointer<LanguageSettingCard> self, QPointer<LocaleController> locale, AppLanguage language) -> Task<> {
            try {
                // The call sits inside the try along with the wait, so an exception thrown before
                // a task is even returned is handled too.
                auto setting = locale->setLanguage(language);
                co_await std::move(setting);
            } catch (const std::exception &) {
                // The language stays as it was; the highlight goes back below.
            }
            // Runs after success as well as failure. Pressing the language already in use unchecks
            // its button, and sync() checks it again even if the controller signals no change.
            if (self)
                self->sync();
        }(this, m_locale, language),
        QStringLiteral("settings.language"));
}

} // namespace qavi
