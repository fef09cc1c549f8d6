/*
 * Wraps a host page in a header bar and puts a question between "Exit app" and the host's exit
 * call. Both exit buttons lead to requestExit(), which hands a copy of the stored snapshot to the
 * confirm callback and starts the port's exit task only after a yes. By default that callback
 * picks the playing rows out of the snapshot, builds a dialog from them and waits in its event
 * loop. Since the frame can be replaced during that wait, the flow works on local copies.
 * setSnapshot() keeps the stored snapshot, and so the next question, up to date.
 */
#include "features/playback_host/presentation/widgets/host_frame.h"

#include "core/async/spawn.h"
#include "core/platform/platform_identity.h"
#include "core/theme/app_theme.h"
#include "core/theme/breakpoints.h"
#include "core/widgets/dialog_paragraph.h"
#include "core/widgets/qavi_scaffold.h"
#include "core/widgets/qavi_wordmark.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Copies the rows flagged as playing, in the snapshot's order. The dialog's count and its list
// both come from this one result, so they agree.
QList<HostDeviceView> playingRows(const HostPresentationSnapshot &snapshot)
{
    QList<HostDeviceView> rows;
    for (const auto &row : snapshot.devices()) {
        if (row.playing)
            rows << row;
    }
    return rows;
}

} // namespace

std::unique_ptr<QDialog> buildHostExitConfirmation(QWidget *parent, const AppLocalizations &l10n,
                                                   const HostPresentationSnapshot &snapshot)
{
    const QList<HostDeviceView> playing = playingRows(snapshot);
    // Null means there is nothing to ask, which showHostExitConfirmation() turns into an immediate
    // yes.
    if (playing.isEmpty())
        return nullptr;
    const QString count = QString::number(playing.size());
    auto dialog = std::make_unique<QDialog>(parent);
    dialog->setObjectName(QStringLiteral("HostExitConfirmation"));
    // The wording stays plural for one player too, as everywhere the count is shown.
    dialog->setWindowTitle(l10n.pick(u"Exit and stop ", u"Thoát và dừng ") + count +
                           l10n.pick(u" players?", u" bộ phát?"));
    // The dialog hangs off the window when asked through showHostExitConfirmation(), outside the
    // reach of the sheet a frame sets for its own children, so it carries the page's sheet itself.
    dialog->setStyleSheet(hostPageStyleSheet() + QStringLiteral("QDialog { background: ") +
                          AppTheme::kSurfaceRaised.name() + u"; }");
    auto *layout = new QVBoxLayout(dialog.get());
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto *title = makeHostLabel(QStringLiteral("headline"), dialog->windowTitle(), dialog.get(), true);
    title->setObjectName(QStringLiteral("HostExitTitle"));
    layout->addWidget(title);
    layout->addWidget(new DialogParagraph(l10n.pick(u"This stops the music. Minimize the window instead to keep it "
                                                    u"playing.",
                                                    u"Thao tác này sẽ dừng nhạc. Thu nhỏ cửa sổ để nhạc vẫn phát."),
                                          dialog.get()));
    for (const auto &row : playing) {
        auto *line = makeHostLabel(QStringLiteral("message"), u"• " + row.deviceName + u" — " + row.zoneName,
                                   dialog.get(), true);
        line->setObjectName(QStringLiteral("HostExitPlayer"));
        layout->addWidget(line);
    }
    layout->addSpacing(6);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *keep = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Keep app open", u"Tiếp tục mở ứng dụng"),
                                dialog.get());
    keep->setObjectName(QStringLiteral("HostExitKeepOpen"));
    auto *exit = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Exit and stop ", u"Thoát và dừng ") + count,
                                dialog.get());
    exit->setObjectName(QStringLiteral("HostExitConfirm"));
    // An auto-default button becomes the dialog's default as soon as it gets the focus. Turning
    // that off leaves "Keep app open" as the default even when the user tabs to this button.
    exit->setAutoDefault(false);
    buttons->addWidget(keep);
    buttons->addWidget(exit);
    layout->addLayout(buttons);
    QObject::connect(keep, &QPushButton::clicked, dialog.get(), &QDialog::reject);
    QObject::connect(exit, &QPushButton::clicked, dialog.get(), &QDialog::accept);
    dialog->setMinimumWidth(440);
    keep->setDefault(true);
    keep->setFocus();
    return dialog;
}

// Blocks in a nested event loop until the dialog is answered or destroyed, so other events,
// including ones that delete the caller's widgets, are handled before it returns.
bool showHostExitConfirmation(QWidget *parent, const AppLocalizations &l10n, const HostPresentationSnapshot &snapshot)
{
    // The question belongs to the window, not to the page that asked: while it waits for an
    // answer a snapshot may replace that page (a removal finishing, the guard moving on), and
    // the question stays and still answers.
    QWidget *window = parent ? parent->window() : nullptr;
    std::unique_ptr<QDialog> owned = buildHostExitConfirmation(window, l10n, snapshot);
    if (!owned)
        return true;
    // One owner: the window once there is one (it may also end while the question is open),
    // else this function.
    const QPointer<QDialog> dialog = owned.get();
    if (window)
        owned.release();
    const int answer = dialog->exec();
    // The dialog may have been destroyed with its window during exec(); the QPointer is null then
    // and the result is a no.
    const bool agreed = dialog && answer == QDialog::Accepted;
    // A dialog owned by the window has to be deleted explicitly, or each question asked would stay
    // behind as a hidden child until the window goes. Without a window, `owned` still holds it and
    // deletes it on return.
    if (dialog && window)
        dialog->deleteLater();
    return agreed;
}

// The snapshot has to be stored before the body runs, because the header's label text is read from
// it through computerText().
HostFrame::HostFrame(HostScreenContext context, const HostPresentationSnapshot &snapshot, QWidget *content,
                     bool showSettings, QWidget *parent, Confirm confirm)
    : QWidget(parent), m_context(std::move(context)), m_snapshot(snapshot), m_confirm(std::move(confirm)),
      m_content(content)
{
    setObjectName(QStringLiteral("HostFrame"));
    setStyleSheet(hostPageStyleSheet());
    const AppLocalizations l10n = m_context.l10n();

    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QFrame(page);
    header->setObjectName(QStringLiteral("HostHeaderBar"));
    header->setProperty("role", QStringLiteral("headerBar"));
    auto *bar = new QHBoxLayout(header);
    bar->setContentsMargins(20, 10, 14, 10);
    bar->setSpacing(14);
    bar->addWidget(new QaviWordmark(30, header), 0, Qt::AlignVCenter);
    auto *rule = new QFrame(header);
    rule->setFixedSize(1, 22);
    rule->setStyleSheet(QStringLiteral("background: ") + AppTheme::kBorderDim.name() + u";");
    bar->addWidget(rule, 0, Qt::AlignVCenter);
    m_computerName = new HostElidedLabel(QStringLiteral("computerName"), computerText(), header);
    m_computerName->setObjectName(QStringLiteral("HostComputerName"));
    // The stretch of 1 gives the name the spare width, which pushes the buttons to the far end of
    // the bar.
    bar->addWidget(m_computerName, 1, Qt::AlignVCenter);
    if (showSettings) {
        m_settings = makeHostIconButton(HostGlyph::settings, l10n.pick(u"Computer settings", u"Cài đặt máy tính"),
                                        header);
        m_settings->setObjectName(QStringLiteral("HostComputerSettings"));
        connect(m_settings, &QToolButton::clicked, this, [this] {
            // `go` may be unset; the button then does nothing.
            if (m_context.go)
                m_context.go(QStringLiteral("/host/settings"));
        });
        bar->addWidget(m_settings, 0, Qt::AlignVCenter);
    }
    const QString exitText = l10n.pick(u"Exit app", u"Thoát ứng dụng");
    m_exitIcon = makeHostIconButton(HostGlyph::logOut, exitText, header);
    m_exitIcon->setObjectName(QStringLiteral("HostExitIcon"));
    m_exit = makeHostButton(QStringLiteral("text"), exitText, header, HostGlyph::logOut);
    m_exit->setObjectName(QStringLiteral("HostExitApp"));
    connect(m_exitIcon, &QToolButton::clicked, this, &HostFrame::requestExit);
    connect(m_exit, &QPushButton::clicked, this, &HostFrame::requestExit);
    bar->addWidget(m_exitIcon, 0, Qt::AlignVCenter);
    bar->addWidget(m_exit, 0, Qt::AlignVCenter);
    column->addWidget(header);
    // Null content leaves just the header on the page. Otherwise the page becomes its parent and
    // destroys it along with itself.
    if (m_content) {
        m_content->setParent(page);
        column->addWidget(m_content, 1);
    }

    m_scaffold = new QaviScaffold(page, nullptr, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scaffold);
    // Comes after both exit buttons exist, since fitHeader() uses them unchecked; until this call
    // neither of them has been hidden.
    fitHeader();
}

// Refreshes the header's text and what the next exit question will list. The content widget is not
// told, so whoever built it has to update it separately.
void HostFrame::setSnapshot(const HostPresentationSnapshot &snapshot)
{
    m_snapshot = snapshot;
    m_computerName->setFullText(computerText());
}

void HostFrame::requestExit()
{
    // The question works on the snapshot of the moment it was asked. While it is open the page,
    // and this frame with it, may be replaced: nothing of the frame is read after the answer.
    const HostPresentationSnapshot asked = m_snapshot;
    HostPresentationPort *port = m_context.port;
    // The callback is copied too: if the frame is destroyed while the question is open, m_confirm
    // goes with it, and a function must not be destroyed while it is running.
    const Confirm confirm = m_confirm;
    // The question is asked even without a port; a yes then leads nowhere. The port is borrowed,
    // so it has to outlive the open question.
    if (!confirm(this, m_context.l10n(), asked) || !port)
        return;
    spawn(port->requestExit(), QStringLiteral("playback_host.exit"));
}

void HostFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitHeader();
}

// Both visibilities come from one flag, so the two exit buttons are never shown together or hidden
// together.
void HostFrame::fitHeader()
{
    const bool compact = isCompact(breakpointOf(this));
    m_exitIcon->setVisible(compact);
    m_exit->setVisible(!compact);
}

// For a computer named "Den" this gives "Den · " followed by the platform's name.
QString HostFrame::computerText() const
{
    return m_snapshot.computerName() + u" · " + QString::fromLatin1(platform::kPlatformName);
}

} // namespace qavi
