#pragma once

// The host window's content as the program builds it (the root view with its router over a host
// whose answers a test scripts), the players and snapshots the host page tests use, and how those
// tests find a page's controls and reach them with the keys.

#include "app/host/host_root_view.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "features/playback_host/presentation/host_setup_controller.h"
#include "features/playback_host/presentation/screens/host_remove_device_screen.h"
#include "features/playback_host/presentation/screens/host_setup_screen.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "runtime_scope_rig.h"

#include "../../features/playback_host/host_snapshot_fixtures.h"
#include "../../features/playback_host/presentation/host_setup_controller_port.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

namespace qavi::test {

inline const QString kBar = QStringLiteral("dev-bar");
inline const QString kPatio = QStringLiteral("dev-patio");
inline const QString kAddPlayer = QStringLiteral("/host/setup?purpose=add");

inline QString removalOf(const QString &deviceId)
{
    return u"/host/devices/" + deviceId + u"/remove";
}

inline HostDeviceView bar()
{
    return hostRow(kBar, QStringLiteral("Bar"), QStringLiteral("Lounge"), QStringLiteral("Bar speakers"));
}

inline HostDeviceView patio(bool isPlaying = true, QString title = QStringLiteral("Morning Jazz · Café Lounge"))
{
    HostDeviceView row = hostRow(kPatio, QStringLiteral("Patio"), QStringLiteral("Garden"),
                                 QStringLiteral("Patio amplifier"));
    return isPlaying ? playing(row, std::move(title)) : row;
}

inline HostPresentationSnapshot multi(QList<HostDeviceView> rows)
{
    return hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, std::move(rows));
}

// In one-player mode "/host" opens the selected player's own screens; its players are still
// starting here, so those pages wait on the start-up continuation.
inline HostPresentationSnapshot single(QList<HostDeviceView> rows, std::optional<QString> selected)
{
    for (HostDeviceView &row : rows)
        row.runtime = DeviceRuntimeStartingView{};
    return hostSnapshot(HostSurfaceRunning{}, UsageMode::single, std::move(rows), std::move(selected));
}

inline HostAuthorization account()
{
    HostAuthorization authorization;
    authorization.authorizationId = QStringLiteral("account-1");
    authorization.customerName = QStringLiteral("Saigon Coffee Co.");
    authorization.locations = {
        HostLocationOption{QStringLiteral("zone-1"), QStringLiteral("branch-1"),
                           QStringLiteral("Saigon Riverside Flagship, District 1"), QStringLiteral("zone-1"),
                           QStringLiteral("Rooftop Garden Terrace and Cocktail Lounge"), 2, 6, std::nullopt},
        HostLocationOption{QStringLiteral("zone-2"), QStringLiteral("branch-1"), QStringLiteral("District 1"),
                           QStringLiteral("zone-2"), QStringLiteral("Lobby"), 1, 4, std::nullopt},
    };
    return authorization;
}

// `count` zones of the customer, each with its registered and allowed players.
inline QList<HostZoneQuota> zoneQuotas(int count)
{
    QList<HostZoneQuota> quotas;
    for (int i = 1; i <= count; ++i)
        quotas << HostZoneQuota{u"Zone " + QString::number(i), QStringLiteral("District 1"), 1 + i % 3, 4};
    return quotas;
}

inline QList<HostAudioEndpoint> outputs()
{
    HostAudioEndpoint taken;
    taken.selectionToken = QStringLiteral("output-selection-1");
    taken.label = QStringLiteral("Bar speakers");
    taken.ownerDeviceId = kBar;
    taken.ownerDeviceName = QStringLiteral("Bar");
    HostAudioEndpoint free;
    free.selectionToken = QStringLiteral("output-selection-2");
    free.label = QStringLiteral("USB Audio Speakers");
    free.detail = QStringLiteral("USB");
    HostAudioEndpoint hdmi;
    hdmi.selectionToken = QStringLiteral("output-selection-3");
    hdmi.label = QStringLiteral("HDMI Audio");
    return {taken, free, hdmi};
}

inline QString stepOf(const HostSetupScreen *screen)
{
    return screen && screen->controller() ? hostSetupStepName(screen->controller()->state().step)
                                          : QStringLiteral("(no flow)");
}

// The host window's content over the scripted host: the process scope of a host, the port and
// the root view with its router.
struct HostWindow {
    explicit HostWindow(HostPresentationSnapshot first, AppLanguage language = AppLanguage::en,
                        QSize size = QSize(1100, 800))
        : port(*host.time, std::move(first))
    {
        await(host.process->localeController().setLanguage(language));
        view = std::make_unique<HostRootView>(*host.process, port);
        view->resize(size);
        view->show();
        settle();
    }
    ~HostWindow()
    {
        view.reset();
        settle();
    }

    // Lets replaced parts go and pending work run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
    AppRouter &router() const { return view->router(); }
    QString location() const { return view->router().location(); }
    QWidget *page() const { return view->routerView().currentPage(); }
    template<typename Screen>
    Screen *screen() const
    {
        return qobject_cast<Screen *>(page());
    }
    void go(const QString &location)
    {
        view->router().go(location);
        settle();
    }
    void publish(const HostPresentationSnapshot &next)
    {
        port.publish(next);
        settle();
    }
    AppLocalizations l10n() const { return host.process->localeController().localizations(); }

    RuntimeHost host;
    ScriptedHostPort port;
    std::unique_ptr<HostRootView> view;
};

inline void signIn(HostWindow &window, HostRemoveDeviceScreen &page)
{
    window.port.authenticateAnswer = account();
    page.credentials()->emailField()->setText(QStringLiteral("staff@example.com"));
    page.credentials()->passwordField()->setText(QStringLiteral("secret"));
    page.credentials()->continueButton()->click();
    window.settle();
}

inline QScrollArea *pageScroll(QWidget *page)
{
    for (auto *scroll : page->findChildren<QScrollArea *>()) {
        if (scroll->isVisibleTo(page) && scroll->objectName() != u"HostDeviceScroll")
            return scroll;
    }
    return nullptr;
}

// The shown control of `area` with the object name, else the accessible name or the text `name`.
inline QWidget *shownControl(QWidget *area, const QString &name)
{
    const QList<QWidget *> shown = area->findChildren<QWidget *>();
    for (QWidget *control : shown) {
        if (control->isVisibleTo(area) && control->objectName() == name)
            return control;
    }
    for (QWidget *control : shown) {
        const auto *button = qobject_cast<QAbstractButton *>(control);
        if (control->isVisibleTo(area) && (control->accessibleName() == name || (button && button->text() == name)))
            return control;
    }
    return nullptr;
}

// How a row names a control: its object name, else its accessible name or text.
inline QString nameOfControl(const QWidget *control)
{
    if (!control)
        return QStringLiteral("(no control)");
    if (!control->objectName().isEmpty())
        return control->objectName();
    const auto *button = qobject_cast<const QAbstractButton *>(control);
    return !control->accessibleName().isEmpty() ? control->accessibleName() : button ? button->text() : QString();
}

// What Tab moves to from `from`: the next shown, enabled control that takes the focus by Tab.
inline QWidget *nextByTab(QWidget *from)
{
    for (QWidget *next = from->nextInFocusChain(); next && next != from; next = next->nextInFocusChain()) {
        if (next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus))
            return next;
    }
    return nullptr;
}

// Tab, as a keyboard user does, until the focus is on `target`. Fails unless it got there.
inline void tabTo(QWidget &window, QWidget &target)
{
    for (int i = 0; i < 60 && QApplication::focusWidget() != &target; ++i) {
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &window, Qt::Key_Tab);
    }
    QVERIFY2(QApplication::focusWidget() == &target, qPrintable(u"Tab reached " + nameOfControl(&target)));
}

// Tab, as a keyboard user does, until the focus is on `control` of `area` (a page, or the scrolled
// part of one): the page's Back button ("Back"), the first control past it ("first control"), or
// the control of that object name, accessible name or text. Fails unless the focus got there.
inline void tabIntoPage(QWidget &window, QWidget &area, const QString &control)
{
    QWidget *target = nullptr;
    if (control == u"Back" || control == u"first control") {
        QWidget *back = shownControl(&area, QStringLiteral("HostPageBack"));
        QVERIFY2(back, "the page has its Back button");
        target = control == u"Back" ? back : nextByTab(back);
    } else {
        target = shownControl(&area, control);
    }
    QVERIFY2(target && area.isAncestorOf(target), qPrintable(u"the page shows " + control));
    tabTo(window, *target);
}

} // namespace qavi::test
