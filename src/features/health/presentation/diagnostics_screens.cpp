/*
 * Asks for consent before diagnostics leave the device and shows how an upload is going. A support
 * request raised through the gate and a tap on the card both end in askToSendDiagnostics, which
 * opens the confirm dialog and turns the way it ends into one bool. The gate then answers its
 * request controller, while the card starts the upload and redraws whenever the status changes.
 * Both widgets ask from a spawned coroutine and hold their controllers through QPointer, so after
 * the answer arrives the widget and its controller have to be checked again before use.
 */
#include "features/health/presentation/diagnostics_screens.h"

#include "core/async/promise.h"
#include "core/async/spawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace qavi {

// Wording for the question that DiagnosticsGate raises. The braces fill the struct by position
// (title, body, confirm label, cancel label), and all four are strings, so reordering the fields
// would swap texts without a compile error.
DiagnosticsDialogTexts DiagnosticsDialogTexts::supportRequest(const AppLocalizations &l10n)
{
    return {
        l10n.pick(u"QAVI support has requested a diagnostics report", u"Bộ phận hỗ trợ QAVI đề nghị gửi báo cáo chẩn đoán"),
        l10n.pick(u"QAVI technical support is asking this device to check API/TLS, gateway, audio CDN, cache/disk, and "
                  u"decoder health, then send those structured results with compressed, redacted technical logs. If this "
                  u"device is offline after approval, the queued report may be sent when it reconnects. No audio, password, "
                  u"token, local file path, or music download link is included. If you decline, nothing is sent.",
                  u"Bộ phận hỗ trợ kỹ thuật của QAVI đề nghị thiết bị này kiểm tra API/TLS, gateway, CDN âm thanh, bộ nhớ "
                  u"đệm/ổ đĩa và bộ giải mã, sau đó gửi kết quả có cấu trúc cùng nhật ký kỹ thuật đã nén và che dữ liệu nhạy "
                  u"cảm. Nếu thiết bị ngoại tuyến sau khi bạn đồng ý, báo cáo đang chờ có thể được gửi khi kết nối lại. Báo "
                  u"cáo không chứa âm thanh, mật khẩu, token, đường dẫn tệp cục bộ hay đường dẫn tải nhạc. Nếu bạn từ chối, "
                  u"thiết bị không gửi gì cả."),
        l10n.pick(u"Allow and send", u"Cho phép và gửi"),
        l10n.pick(u"Don't send", u"Không gửi"),
    };
}

// Wording for a send started from SendDiagnosticsCard. One approval also covers a later send from
// the queue, which is the case the card's "queued" note describes.
DiagnosticsDialogTexts DiagnosticsDialogTexts::userRequest(const AppLocalizations &l10n)
{
    return {
        l10n.pick(u"Send an error report to QAVI?", u"Gửi báo cáo lỗi cho QAVI?"),
        l10n.pick(u"The app checks API/TLS, gateway, audio CDN, cache/disk, and decoder health, then sends those structured "
                  u"results with compressed, redacted technical logs. If this device is offline, this approval also allows "
                  u"the queued report to be sent when it reconnects. No audio, password, token, local file path, or music "
                  u"download link is included.",
                  u"Ứng dụng sẽ kiểm tra API/TLS, gateway, CDN âm thanh, bộ nhớ đệm/ổ đĩa và bộ giải mã, sau đó gửi kết quả "
                  u"có cấu trúc cùng nhật ký kỹ thuật đã nén và che dữ liệu nhạy cảm. Nếu thiết bị đang ngoại tuyến, sự đồng "
                  u"ý này cũng cho phép gửi báo cáo đang chờ khi kết nối lại. Báo cáo không chứa âm thanh, mật khẩu, token, "
                  u"đường dẫn tệp cục bộ hay đường dẫn tải nhạc."),
        l10n.pick(u"Send report", u"Gửi báo cáo"),
        l10n.pick(u"Cancel", u"Huỷ"),
    };
}

// The dismissible flag is only stored here and takes effect in reject(). The two buttons work
// whatever its value.
DiagnosticsConfirmDialog::DiagnosticsConfirmDialog(DiagnosticsDialogTexts texts, PrivacyLinkFactory privacyLink,
                                                   bool dismissible, QWidget *parent)
    : QDialog(parent), m_dismissible(dismissible)
{
    setObjectName(QStringLiteral("DiagnosticsConfirmDialog"));
    setWindowTitle(texts.title);
    setMinimumWidth(420);
    setMaximumWidth(520);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);

    auto *title = new QLabel(texts.title, this);
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    // Starts from the label's own font so that family and other attributes are kept and only size
    // and weight change. A 16 px font gives 16 * 1.3 = 20.8, rounded to 21 px.
    QFont titleFont = title->font();
    // The theme sets its fonts in pixels, where the point size reads -1.
    if (titleFont.pixelSize() > 0)
        titleFont.setPixelSize(qRound(titleFont.pixelSize() * 1.3));
    else
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    // Created without a parent because the scroll area takes ownership in setWidget() below.
    auto *body = new QWidget;
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(12);
    auto *text = new QLabel(texts.body, body);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    // The link under the text is optional twice over: an empty factory is not called, since
    // calling an empty std::function throws, and a factory that returns null adds nothing.
    bodyLayout->addWidget(text);
    if (privacyLink)
        if (QWidget *link = privacyLink(body))
            bodyLayout->addWidget(link, 0, Qt::AlignLeft);
    // Takes up the spare height when the text is shorter than the viewport, so text and link stay
    // at the top.
    bodyLayout->addStretch(1);
    auto *scroll = new QScrollArea(this);
    scroll->setWidget(body);
    // Lets the body follow the viewport's width. With word wrap on and the horizontal bar off,
    // long text then grows downwards and scrolls vertically.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(180);
    // The stretch gives extra height to the scroll area. The buttons sit outside it and stay in
    // view however long the text is.
    layout->addWidget(scroll, 1);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    m_cancel = new QPushButton(texts.cancelLabel, this);
    m_cancel->setObjectName(QStringLiteral("DiagnosticsCancel"));
    m_cancel->setFlat(true);
    // Push buttons in a dialog are auto-default unless told otherwise, and focus on this one would
    // then take the default role from the confirm button.
    m_cancel->setAutoDefault(false);
    m_confirm = new QPushButton(texts.confirmLabel, this);
    m_confirm->setObjectName(QStringLiteral("DiagnosticsConfirm"));
    m_confirm->setDefault(true);
    // The colours are palette roles, so the filled button follows the active theme.
    m_confirm->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text); border: none;"
        " border-radius: 6px; padding: 8px 18px; }"));
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { padding: 8px 12px; }"));
    actions->addWidget(m_cancel);
    actions->addWidget(m_confirm);
    layout->addLayout(actions);
    // Calls the base class directly, so Cancel closes the dialog even when reject() would ignore
    // the request. The flag is raised first, which lets through any reject() that arrives while
    // the dialog is closing.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_buttonPressed = true;
        QDialog::reject();
    });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        m_buttonPressed = true;
        accept();
    });
}

// QDialog sends Escape and the window's close event through this virtual method, so doing nothing
// keeps the dialog open. A reject() call from code is ignored in the same way until a button has
// been pressed.
void DiagnosticsConfirmDialog::reject()
{
    if (m_dismissible || m_buttonPressed)
        QDialog::reject();
}

// The dialog's signals settle a promise that the coroutine waits on. After a confirmation both
// handlers run, finished with true and then destroyed with false, so the result relies on the
// first value being the one that counts.
Task<bool> askToSendDiagnostics(QWidget *parent, DiagnosticsDialogTexts texts, PrivacyLinkFactory privacyLink,
                                bool barrierDismissible)
{
    auto *dialog = new DiagnosticsConfirmDialog(std::move(texts), std::move(privacyLink), barrierDismissible, parent);
    // Without this the closed dialog would live on as a child of the parent, one more for each
    // question asked.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Shared because both signal handlers need it and either may be the first to run.
    auto answer = std::make_shared<Promise<bool>>();
    QObject::connect(dialog, &QDialog::finished, dialog, [answer](int result) { answer->setValue(result == QDialog::Accepted); });
    // A dialog that goes away unanswered counts as not confirmed.
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer->setValue(false); });
    // Returns at once instead of running a nested event loop as exec() would, so the handlers are
    // connected beforehand and the wait happens in the co_await below.
    dialog->open();
    const auto future = answer->future();
    // Leaves the handlers as the owners of the promise, so it goes away with the dialog's
    // connections. The future has to be taken before this, as the pointer is null afterwards.
    answer.reset();
    co_return co_await future;
}

// The layout takes over the child and adds no margins, so the wrapped content fills the gate. A
// null child gives an empty gate that still asks.
DiagnosticsGate::DiagnosticsGate(DiagnosticsRequestController &requests, const AppLocalizations &l10n, QWidget *child,
                                 PrivacyLinkFactory privacyLink, QWidget *parent)
    : QWidget(parent), m_requests(&requests), m_l10n(l10n), m_privacyLink(std::move(privacyLink))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    // Covers a prompt that begins while the gate exists; showEvent() covers one that is already
    // waiting when the gate appears.
    connect(&requests, &DiagnosticsRequestController::promptChanged, this, [this](DiagnosticsRequestPrompt prompt) {
        if (prompt == DiagnosticsRequestPrompt::awaitingConfirm)
            ask();
    });
}

// Reads the current prompt instead of relying on a new signal, which picks up a request that began
// before the gate was built or while it was hidden.
void DiagnosticsGate::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_requests && m_requests->prompt() == DiagnosticsRequestPrompt::awaitingConfirm)
        ask();
}

// The signal and the show event can both report the same prompt. m_asking stays true from the
// first call until the dialog is answered, and further calls return early.
void DiagnosticsGate::ask()
{
    if (m_asking)
        return;
    // Set before the timer is started, so a second call in the same pass of the event loop cannot
    // queue another dialog.
    m_asking = true;
    QPointer<DiagnosticsGate> self(this);
    // Waits for control to return to the event loop, so the dialog is not opened from inside a
    // show event or a signal emission. Visibility is tested then, because the gate may have been
    // hidden in between.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        if (!self->isVisible()) {
            // Asked again when the shell is next shown; the prompt stays.
            self->m_asking = false;
            return;
        }
        // The pointer is a parameter, not a capture: parameters are copied into the coroutine
        // frame, while captures live in the lambda object, which is gone once this statement ends.
        spawn([](QPointer<DiagnosticsGate> gate) -> Task<> {
            // The last argument makes the dialog non-dismissible, so the user has to press one of
            // the buttons. If the gate is destroyed first, its child dialog goes too and the
            // answer is false.
            const bool confirmed = co_await askToSendDiagnostics(gate, DiagnosticsDialogTexts::supportRequest(gate->m_l10n),
                                                                 gate->m_privacyLink, false);
            if (!gate)
                co_return;
            // Lowered before accept() is awaited, so a prompt that arrives while the accept is
            // still running can be asked.
            gate->m_asking = false;
            if (!gate->m_requests)
                co_return;
            if (confirmed)
                co_await gate->m_requests->accept();
            else
                gate->m_requests->decline();
        }(self),
              QStringLiteral("reporting.diagnostics"));
    });
}

// The button and the note are created without text. The refresh() at the end fills them from the
// controller's current status, so a card built during an upload starts out right.
SendDiagnosticsCard::SendDiagnosticsCard(DiagnosticsUploadController &upload, const AppLocalizations &l10n,
                                         PrivacyLinkFactory privacyLink, QWidget *parent)
    : QFrame(parent), m_upload(&upload), m_l10n(l10n), m_privacyLink(std::move(privacyLink))
{
    setObjectName(QStringLiteral("SendDiagnosticsCard"));
    setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);
    auto *row = new QHBoxLayout;
    m_title = new QLabel(l10n.pick(u"Send error report", u"Gửi báo cáo lỗi"), this);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_send = new QPushButton(this);
    m_send->setObjectName(QStringLiteral("SendDiagnosticsButton"));
    row->addWidget(m_title, 1);
    row->addWidget(m_send);
    layout->addLayout(row);
    m_note = new QLabel(this);
    m_note->setTextFormat(Qt::PlainText);
    m_note->setWordWrap(true);
    // Scaled like the dialog title, but down: 16 px * 0.9 = 14.4, rounded to 14 px.
    QFont noteFont = m_note->font();
    // The theme sets its fonts in pixels, where the point size reads -1.
    if (noteFont.pixelSize() > 0)
        noteFont.setPixelSize(qRound(noteFont.pixelSize() * 0.9));
    else
        noteFont.setPointSizeF(noteFont.pointSizeF() * 0.9);
    m_note->setFont(noteFont);
    layout->addWidget(m_note);
    connect(&upload, &DiagnosticsUploadController::statusChanged, this, &SendDiagnosticsCard::refresh);
    connect(m_send, &QPushButton::clicked, this, &SendDiagnosticsCard::confirmAndSend);
    refresh();
}

// Derives the button, the note and its colour from the status alone, so it can run at any time and
// as often as needed.
void SendDiagnosticsCard::refresh()
{
    // A controller that has been destroyed is shown as a failed send.
    const auto status = m_upload ? m_upload->status() : DiagnosticsUploadStatus::failed;
    const bool sending = status == DiagnosticsUploadStatus::sending;
    // Takes no clicks while an upload runs. After sent, queued or failed the button works again,
    // so the user can send another report or retry.
    m_send->setEnabled(!sending);
    m_send->setText(sending ? m_l10n.pick(u"Sending…", u"Đang gửi…") : m_l10n.pick(u"Send", u"Gửi"));
    QString note;
    // There is no default case: a status added to the enum would leave the note empty until it
    // gets a text here.
    switch (status) {
    case DiagnosticsUploadStatus::idle:
        note = m_l10n.pick(u"Runs five technical health checks and sends their structured results with the device's "
                           u"redacted technical logs. Nothing is sent unless you tap the button.",
                           u"Chạy năm bước kiểm tra sức khỏe kỹ thuật rồi gửi kết quả có cấu trúc cùng nhật ký kỹ thuật đã "
                           u"che dữ liệu nhạy cảm. Chỉ gửi khi bạn bấm nút.");
        break;
    case DiagnosticsUploadStatus::sending: note = m_l10n.pick(u"Sending…", u"Đang gửi…"); break;
    case DiagnosticsUploadStatus::sent:
        note = m_l10n.pick(u"Sent to QAVI technical support.", u"Đã gửi cho bộ phận hỗ trợ kỹ thuật của QAVI.");
        break;
    case DiagnosticsUploadStatus::queued:
        note = m_l10n.pick(u"Saved on this device. It will be sent to QAVI technical support automatically when the "
                           u"connection allows.",
                           u"Đã lưu trên máy. Báo cáo sẽ tự động gửi cho bộ phận hỗ trợ kỹ thuật của QAVI khi kết nối cho "
                           u"phép.");
        break;
    case DiagnosticsUploadStatus::failed:
        note = m_l10n.pick(u"Could not send — check the network connection and try again.",
                           u"Không gửi được — vui lòng kiểm tra kết nối mạng và thử lại.");
        break;
    }
    m_note->setText(note);
    QPalette palette = m_note->palette();
    // Both outcomes set a colour, since the failure colour would otherwise stay on the label after
    // a later success. The number is read as red 234, green 131, blue 117, and this QColor
    // constructor ignores the alpha byte, so the colour is opaque.
    palette.setColor(QPalette::WindowText, status == DiagnosticsUploadStatus::failed ? QColor(0xEA8375)
                                                                                    : this->palette().color(QPalette::WindowText));
    m_note->setPalette(palette);
}

// Here the dialog is dismissible, so Escape or closing the window counts as a no. As in the gate,
// the card is passed as a parameter so that the coroutine frame owns the pointer.
void SendDiagnosticsCard::confirmAndSend()
{
    spawn([](QPointer<SendDiagnosticsCard> card) -> Task<> {
        const bool confirmed = co_await askToSendDiagnostics(card, DiagnosticsDialogTexts::userRequest(card->m_l10n),
                                                             card->m_privacyLink, true);
        // A yes is not enough on its own: the card or the controller may have been destroyed while
        // the dialog was open.
        if (!confirmed || !card || !card->m_upload)
            co_return;
        // Nothing touches the card after this await; it learns of progress and outcome through
        // refresh().
        co_await card->m_upload->send(DiagnosticsTrigger::user);
    }(this),
          QStringLiteral("reporting.diagnostics"));
}

} // namespace qavi
