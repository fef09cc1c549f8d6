/*
 * Builds the window that asks the venue to allow or decline a support request, and turns the
 * answer into a dialog result. The constructor reads the session once to lay out a title,
 * scrolling details and two buttons; it keeps no reference, so later changes to the session do not
 * show here. Both buttons end in done(), whose finished signal carries the answer to the gate.
 * Keys that would dismiss the window are swallowed.
 */
#include "features/support/presentation/support_session_request_dialog.h"

#include "core/theme/app_theme.h"
#include "features/support/presentation/support_session_copy.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qavi {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent, bool bold = false)
{
    auto *label = new QLabel(parent);
    // Texts from the service are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}

} // namespace

QString SupportSessionRequestDialog::expiryText(UtcTime expiresAt, const AppLocalizations &l10n)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(expiresAt.time_since_epoch()).count();
    // Converted to local time before the date is taken, so the day can move as well: 23:30 UTC on
    // a machine at UTC+7 shows the next day and 06:30.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime();
    // Follows the app's language rather than the system's, so the date matches the wording around
    // it.
    const QLocale locale(l10n.isVietnamese() ? QLocale::Vietnamese : QLocale::English,
                         l10n.isVietnamese() ? QLocale::Vietnam : QLocale::UnitedStates);
    return locale.toString(local.date(), QLocale::LongFormat) + u' ' + locale.toString(local.time(), u"HH:mm");
}

SupportSessionRequestDialog::SupportSessionRequestDialog(const SupportSession &session, const AppLocalizations &l10n,
                                                         QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("supportSessionRequestDialog"));
    setWindowTitle(l10n.pick(u"QAVI support wants temporary access", u"Bộ phận hỗ trợ QAVI muốn truy cập tạm thời"));
    setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }")
                      .arg(AppTheme::kSurfaceRaised.name(), AppTheme::kText.name()));
    auto *outer = new QVBoxLayout(this);
    // Reads the window title back, so setWindowTitle must have run before this.
    auto *title = plainLabel(windowTitle(), this, true);
    // The heading is 1.3 times the label's size and stays bold, because it starts from the bold
    // label's font: 14 px gives 18.2, rounded to 18 since pixel sizes are whole, and 10 pt gives
    // 13.
    QFont titleFont = title->font();
    // The theme sets its fonts in pixels, where the point size reads -1.
    if (titleFont.pixelSize() > 0)
        titleFont.setPixelSize(qRound(titleFont.pixelSize() * 1.3));
    else
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    outer->addWidget(title);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The viewport and the body inside it are both made transparent, so the dialog's own
    // background shows behind the text.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *body = new QWidget(scroll);
    auto *column = new QVBoxLayout(body);
    // One bold caption with its value below. Both go through plainLabel, so tags in a requester's
    // name or note appear literally.
    const auto detail = [&](const QString &label, const QString &value) {
        column->addWidget(plainLabel(label, body, true));
        column->addWidget(plainLabel(value, body));
    };
    using namespace SupportSessionCopy;
    detail(l10n.pick(u"Requester", u"Người yêu cầu"), session.requesterDisplayName);
    detail(l10n.pick(u"Reason", u"Lý do"), reasonCategory(l10n, session.reasonCategory) + u" — " + session.note);
    detail(l10n.pick(u"Requested access", u"Quyền được yêu cầu"), scopeLabels(l10n, session.requestedScopes));
    for (const auto scope : session.requestedScopes.inOrder())
        column->addWidget(plainLabel(scopeLabel(l10n, scope) + u": " + scopeDescription(l10n, scope), body));
    detail(l10n.pick(u"Requested duration", u"Thời lượng yêu cầu"), duration(session.requestedDuration));
    detail(l10n.pick(u"Request expires", u"Yêu cầu hết hạn"), expiryText(session.expiresAt, l10n));
    auto *note = plainLabel(
        l10n.pick(u"Playback control can briefly change what plays. When support ends, the app restores the previous "
                  u"playback state where possible. This approval is temporary and is not saved as a standing "
                  u"permission.",
                  u"Quyền điều khiển phát nhạc có thể tạm thời thay đổi nội dung đang phát. Khi hỗ trợ kết thúc, ứng "
                  u"dụng sẽ khôi phục trạng thái phát trước đó nếu có thể. Sự cho phép này chỉ tạm thời và không được "
                  u"lưu thành quyền thường trực."),
        body);
    // A label's own style sheet wins over the dialog's QLabel rule, which would give this note the
    // normal text colour.
    note->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::kTextLight.name()));
    column->addWidget(note);
    // Takes up the spare height, so short details stay at the top instead of spreading out.
    column->addStretch();
    scroll->setWidget(body);
    // Only the scroll area stretches: a long note scrolls while the title and the buttons stay in
    // view.
    outer->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_decline = new QPushButton(l10n.pick(u"Decline", u"Từ chối"), this);
    m_decline->setFlat(true);
    m_decline->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: 6px 16px; }").arg(AppTheme::kText.name()));
    m_allow = new QPushButton(l10n.pick(u"Allow", u"Cho phép"), this);
    m_allow->setDefault(true);
    m_allow->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #000; padding: 6px 16px; border-radius: 4px; }")
                               .arg(AppTheme::kPrimary.name()));
    buttons->addWidget(m_decline);
    buttons->addWidget(m_allow);
    outer->addLayout(buttons);
    // Calls done() directly, because reject() is overridden to do nothing and would leave the
    // dialog open.
    connect(m_decline, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(m_allow, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
    resize(480, 560);
}

void SupportSessionRequestDialog::keyPressEvent(QKeyEvent *event)
{
    // Escape and back never close the question.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        event->accept();
        return;
    }
    // Other keys keep QDialog's handling, such as Enter pressing the default button.
    QDialog::keyPressEvent(event);
}

} // namespace qavi
