#pragma once

#include "features/player/domain/audio_quality.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QList>
#include <QPointer>

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace qavi {

class AppLifecycle;
class AudioQualityController;
class CrossfadeController;
class LocaleController;
class OsAutostartController;
class ValueNotifierBase;

// Crossfade on or off. The switch follows the controller (so a rolled-back write flips it back)
// and says so in a snack bar. Without support on this device the switch is disabled and the
// choice is kept.
class CrossfadeSettingCard : public QFrame {
    Q_OBJECT
public:
    CrossfadeSettingCard(CrossfadeController &controller, bool supported, const AppLocalizations &l10n,
                         QWidget *parent = nullptr);
    QCheckBox *toggle() const { return m_switch; }
    QLabel *note() const { return m_note; }

private:
    void sync();
    void onToggled(bool on);

    CrossfadeController *m_controller;
    QPointer<const ValueNotifierBase> m_alive;
    AppLocalizations m_l10n;
    QCheckBox *m_switch;
    QLabel *m_note;
};

enum class QualityCardKind { streaming, downloads };

// Three qualities to choose from; a choice is stored without waiting and a failure shows nothing
// (the mark stays on the stored value).
class AudioQualityCard : public QFrame {
    Q_OBJECT
public:
    AudioQualityCard(AudioQualityController &controller, QualityCardKind kind, const AppLocalizations &l10n,
                     QWidget *parent = nullptr);
    QList<QRadioButton *> options() const { return m_options; }

private:
    void sync();

    AudioQualityController *m_controller;
    QPointer<const ValueNotifierBase> m_alive;
    QList<QRadioButton *> m_options;
};

// Launch at login: a switch over the desktop's autostart entry, a note by the state, and a
// refresh whenever the app comes back to the foreground.
class OsAutostartSettingCard : public QFrame {
    Q_OBJECT
public:
    // `lifecycle` may be null (no refresh on resume).
    OsAutostartSettingCard(OsAutostartController &controller, AppLifecycle *lifecycle, const AppLocalizations &l10n,
                           QWidget *parent = nullptr);
    QCheckBox *toggle() const { return m_switch; }
    QLabel *note() const { return m_note; }
    QPushButton *openSettingsButton() const { return m_open; }

private:
    void sync();
    void onToggled(bool on);

    OsAutostartController *m_controller;
    QPointer<const ValueNotifierBase> m_alive;
    AppLocalizations m_l10n;
    QCheckBox *m_switch;
    QLabel *m_note;
    QPushButton *m_open;
};

// "Tiếng Việt" and "English" side by side; the current language is highlighted.
class LanguageSettingCard : public QFrame {
    Q_OBJECT
public:
    LanguageSettingCard(LocaleController &locale, QWidget *parent = nullptr);
    QPushButton *vietnameseButton() const { return m_vi; }
    QPushButton *englishButton() const { return m_en; }

private:
    void sync();
    void choose(AppLanguage language);

    QPointer<LocaleController> m_locale;
    QPushButton *m_vi;
    QPushButton *m_en;
};

} // namespace qavi
