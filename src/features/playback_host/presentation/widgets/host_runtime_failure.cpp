/*
 * Builds the two surfaces that stand in for a player's page while its player is not running: one
 * that can retry, and one that only leads back to the player list. Both get their frame from
 * buildFailureLayout, add their own buttons to the row it returns, close that row with a stretch
 * and then announce the message. In the retry surface, refresh() derives the buttons and the
 * detail line from m_retrying and m_retryFailed, so a change to either flag has to be followed by
 * a call to it. The retry runs as a spawned task that may outlast the widget.
 */
#include "features/playback_host/presentation/widgets/host_runtime_failure.h"

#include "core/async/spawn.h"
#include "core/widgets/qavi_scaffold.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Pointers into the widget tree below the surface, handed back so that a constructor can add its
// own parts. Qt's parent ownership deletes what they point to; nothing is freed through this
// struct.
struct FailureLayout {
    QVBoxLayout *column;
    QHBoxLayout *buttons;
    QLabel *message;
};

// The failure layout of both surfaces, inside the app's scaffold: the icon in the warning colour,
// the message, room for a detail, the buttons centred below.
FailureLayout buildFailureLayout(QWidget &surface, HostGlyph glyph, const QString &message)
{
    surface.setStyleSheet(hostPageStyleSheet());
    auto *page = new QWidget;
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    auto *block = new QWidget(page);
    block->setObjectName(QStringLiteral("HostFailureBlock"));
    block->setMaximumWidth(520);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(makeHostGlyphLabel(glyph, HostColours::kWarning, 56, block), 0, Qt::AlignHCenter);
    auto *text = makeHostLabel(QStringLiteral("message"), message, block, true);
    text->setObjectName(QStringLiteral("HostFailureMessage"));
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // Half of the centring: the caller adds its buttons and then a second stretch. Without that
    // closing stretch the buttons would sit at the right edge.
    buttons->addStretch(1);
    column->addSpacing(6);
    column->addLayout(buttons);
    // Centred at most 520 wide; not aligned inside the column, so that the wrapped texts get their
    // height for the width they have.
    auto *row = new QHBoxLayout;
    // With weights 1, 10 and 1 the block gets about ten twelfths of the width until its cap
    // applies: roughly 300 of 360, but 520 of 1000, where the two stretches share the rest.
    row->addStretch(1);
    row->addWidget(block, 10);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    auto *layout = new QVBoxLayout(&surface);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QaviScaffold(page, nullptr, &surface));
    return {column, buttons, text};
}

// Assistive tools read the block out when it appears, as they would an alert.
void announce(QWidget &surface, const QString &text)
{
    // The name comes first because the alert event carries no text of its own: a screen reader
    // that receives it asks the surface for its name.
    surface.setAccessibleName(text);
    QAccessibleEvent event(&surface, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

} // namespace

SingleModeRuntimeFailure::SingleModeRuntimeFailure(HostScreenContext context, QString deviceId, bool concernsOutput,
                                                   bool retryFailed, std::function<void()> onChangeOutput,
                                                   QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_deviceId(std::move(deviceId)), m_retryFailed(retryFailed)
{
    setObjectName(QStringLiteral("SingleModeRuntimeFailure"));
    // Read from the member, because the initialiser list has already moved the parameter `context`
    // away.
    const AppLocalizations l10n = m_context.l10n();
    const QString message =
        concernsOutput
            ? l10n.pick(u"Music can't play because the audio output isn't available. Check that the speakers or "
                        u"sound card are connected, then try again.",
                        u"Chưa phát nhạc được vì ngõ ra âm thanh không khả dụng. Hãy kiểm tra loa hoặc card âm "
                        u"thanh đã được kết nối rồi thử lại.")
            : l10n.pick(u"Music couldn't start on this computer. Try again.",
                        u"Chưa thể bắt đầu phát nhạc trên máy tính này. Hãy thử lại.");
    const FailureLayout layout =
        buildFailureLayout(*this, concernsOutput ? HostGlyph::volumeOff : HostGlyph::musicOff, message);
    m_message = layout.message;
    m_detail = makeHostLabel(QStringLiteral("detailWarning"),
                             l10n.pick(u"That didn't work. Check the audio output, then try again.",
                                       u"Chưa thành công. Hãy kiểm tra ngõ ra âm thanh rồi thử lại."),
                             m_message->parentWidget(), true);
    m_detail->setObjectName(QStringLiteral("HostFailureDetail"));
    m_detail->setAlignment(Qt::AlignCenter);
    // The column holds the icon at 0, the message at 1, the spacing at 2 and the button row at 3,
    // so index 2 puts the detail directly below the message. A change to the order in
    // buildFailureLayout has to be matched here.
    layout.column->insertWidget(2, m_detail);
    m_retry = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Try again", u"Thử lại"), m_message->parentWidget(),
                             HostGlyph::refresh);
    m_retry->setObjectName(QStringLiteral("HostFailureRetry"));
    connect(m_retry, &QPushButton::clicked, this, &SingleModeRuntimeFailure::retry);
    layout.buttons->addWidget(m_retry);
    if (concernsOutput) {
        m_changeOutput = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Change audio output", u"Đổi ngõ ra âm thanh"),
                                        m_message->parentWidget(), HostGlyph::speaker);
        m_changeOutput->setObjectName(QStringLiteral("HostFailureChangeOutput"));
        connect(m_changeOutput, &QPushButton::clicked, this, [change = std::move(onChangeOutput)] {
            if (change)
                change();
        });
        layout.buttons->addWidget(m_changeOutput);
    }
    layout.buttons->addStretch(1);
    // Dereferences m_detail and m_retry, so it can run only once both exist. It also applies the
    // retryFailed given to the constructor: a surface built after a failed retry shows the detail
    // from the start.
    refresh();
    announce(*this, message);
}

void SingleModeRuntimeFailure::setRetryFailed(bool retryFailed)
{
    // A mark that arrives during a retry is kept but not shown yet; the refresh() at the end of
    // the retry brings it up.
    m_retryFailed = retryFailed;
    refresh();
}

void SingleModeRuntimeFailure::retry()
{
    // One retry at a time: a second call while one runs is dropped, as is any call without a port.
    if (m_retrying || !m_context.port)
        return;
    m_retrying = true;
    refresh();
    Task<> call = m_context.port->retryBoundOutput(m_deviceId);
    // The lambda captures nothing and takes the pointer and the task as parameters, because a
    // coroutine keeps its parameters in its own frame, while captures would die with the temporary
    // lambda at the first suspension.
    spawn(
        [](QPointer<SingleModeRuntimeFailure> self, Task<> running) -> Task<> {
            try {
                co_await std::move(running);
            } catch (...) {
                // The next snapshot carries the row's failed-retry mark; nothing to add here.
            }
            // The widget may have been deleted while the call ran; the QPointer is null then.
            // Success and failure both arrive here, since the catch above swallows the exception,
            // so the buttons are released either way.
            if (self) {
                self->m_retrying = false;
                self->refresh();
            }
        }(QPointer<SingleModeRuntimeFailure>(this), std::move(call)),
        QStringLiteral("playback_host.runtime"));
}

void SingleModeRuntimeFailure::refresh()
{
    // An earlier failure is hidden while a new attempt runs. With m_retryFailed true, pressing the
    // button hides the detail, and the end of the retry shows it again unless
    // setRetryFailed(false) came in between.
    m_detail->setVisible(m_retryFailed && !m_retrying);
    m_retry->setEnabled(!m_retrying);
    if (m_changeOutput)
        m_changeOutput->setEnabled(!m_retrying);
    // While the retry runs the button shows that it is busy in place of its icon.
    m_retry->setIcon(hostGlyphIcon(m_retrying ? HostGlyph::busy : HostGlyph::refresh, QColor(0x0B, 0x0C, 0x10), 18));
    m_retry->setProperty("busy", m_retrying);
}

MultiModeRuntimeUnavailable::MultiModeRuntimeUnavailable(const AppLocalizations &l10n,
                                                         std::function<void()> onOpenPlayerList, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("MultiModeRuntimeUnavailable"));
    const QString message = l10n.pick(u"This player is not running. Go back to the player list to check it.",
                                      u"Bộ phát này chưa chạy. Hãy quay lại danh sách bộ phát để kiểm tra.");
    const FailureLayout layout = buildFailureLayout(*this, HostGlyph::speakerGroup, message);
    m_message = layout.message;
    m_open = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Open player list", u"Mở danh sách bộ phát"),
                            m_message->parentWidget(), HostGlyph::back);
    m_open->setObjectName(QStringLiteral("HostOpenPlayerList"));
    // The button stays enabled even without a callback; pressing it then does nothing.
    connect(m_open, &QPushButton::clicked, this, [open = std::move(onOpenPlayerList)] {
        if (open)
            open();
    });
    layout.buttons->addWidget(m_open);
    layout.buttons->addStretch(1);
    announce(*this, message);
}

} // namespace qavi
