/*
 * Supplies the panels of the player setup flow, with the texts and the form style sheet they
 * share. The panels hold no setup logic: each is built from a state or input passed in, and
 * reports what the user does through callbacks, on which the caller is expected to come back with
 * a newer state. HostLocationStep can take such a state in place through setState(), while the
 * other steps read theirs during construction. Looks are chosen by the dynamic properties "role"
 * and "tone", which the selectors in hostFormStyleSheet() match. Where a callback reaches the
 * controller, it goes through a QPointer.
 */
#include "features/playback_host/presentation/widgets/host_setup_panels.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/widgets/content_bounds.h"
#include "features/playback_host/presentation/host_setup_controller.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QPointer>
#include <QStandardItemModel>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>

namespace qavi {

namespace {

// Grey for icons that are not active: the lock, the arrows of the summary, a usage mode that is
// not selected and an output that cannot be chosen.
const QColor kMutedGlyph{0x8E, 0x94, 0x9E};

// Takes the colour by value, so that setting the alpha leaves the caller's constant alone. The
// result has the form #AARRGGBB, which Qt style sheets accept: alpha 30 gives a string that starts
// with #1E, about 12 percent opaque.
QString tintOf(QColor colour, int alpha)
{
    colour.setAlpha(alpha);
    return colour.name(QColor::HexArgb);
}

// A field's label above it.
QLabel *fieldLabel(const QString &text, QWidget *buddy, QWidget *parent)
{
    auto *label = makeHostLabel(QStringLiteral("fieldLabel"), text, parent);
    // The buddy ties the label to its field for assistive tools and mnemonics. It has to exist
    // already, which is why callers create the field before the label that stands above it.
    label->setBuddy(buddy);
    return label;
}

// The end of a line: the buttons pushed to the end.
QBoxLayout *endRow(QBoxLayout *column)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 0);
    row->addStretch(1);
    column->addLayout(row);
    // The stretch is already in the row, so whatever the caller adds lands at the right edge. The
    // column owns the row from addLayout on.
    return row;
}

} // namespace

// Turns an issue into the sentence shown to the user. The switch has no default, so that a
// compiler can warn when a new enumerator is not handled. `unknown`, like a value outside the
// enumeration, leaves the switch and gets the general text at the end, so the result is never
// empty for want of a case.
QString hostSetupIssueText(const AppLocalizations &l10n, HostSetupIssue issue)
{
    switch (issue) {
    case HostSetupIssue::authenticationDenied:
        return l10n.pick(u"Sign-in was denied. Check the account and its setup permission.",
                         u"Đăng nhập bị từ chối. Kiểm tra tài khoản và quyền thiết lập.");
    case HostSetupIssue::networkUnavailable:
        return l10n.pick(u"Network error. Nothing was changed.", u"Lỗi mạng. Không có gì thay đổi.");
    case HostSetupIssue::rateLimited:
        return l10n.pick(u"Too many setup attempts. Wait up to 10 minutes, then try again.",
                         u"Quá nhiều lần thử thiết lập. Hãy chờ tối đa 10 phút rồi thử lại.");
    case HostSetupIssue::quotaExceeded:
        return l10n.pick(u"This zone is full. Choose another zone, or remove a player first.",
                         u"Khu vực này đã đầy. Hãy chọn khu vực khác hoặc xóa bớt một bộ phát.");
    case HostSetupIssue::outputUnavailable:
        return l10n.pick(u"That output is gone or in use. Choose another one.",
                         u"Ngõ ra đó không còn hoặc đang được dùng. Hãy chọn ngõ ra khác.");
    case HostSetupIssue::recoveryRequired:
        return l10n.pick(u"Finish the unfinished setup first.", u"Hãy hoàn tất lần thiết lập còn dở trước.");
    case HostSetupIssue::customerMismatch:
        return l10n.pick(u"This account belongs to a different customer. Existing players were not changed.",
                         u"Tài khoản này thuộc khách hàng khác. Các bộ phát hiện có không bị thay đổi.");
    case HostSetupIssue::unsupported:
        return l10n.pick(u"This server cannot complete this setup. Contact support.",
                         u"Máy chủ không thực hiện được thiết lập này. Hãy liên hệ hỗ trợ.");
    case HostSetupIssue::pairingExpired:
        return l10n.pick(u"This pairing code expired. Request a new code.",
                         u"Mã ghép nối đã hết hạn. Hãy yêu cầu mã mới.");
    case HostSetupIssue::selectUsageMode:
        return l10n.pick(u"Choose one-player or multiple-player mode.", u"Chọn chế độ một bộ phát hoặc nhiều bộ phát.");
    case HostSetupIssue::selectLocation:
        return l10n.pick(u"Choose an authorized branch and zone.", u"Chọn chi nhánh và khu vực được cấp quyền.");
    case HostSetupIssue::enterDeviceName:
        return l10n.pick(u"Enter a player name.", u"Nhập tên bộ phát.");
    case HostSetupIssue::singleRequiresOneDevice:
        return l10n.pick(u"Single mode is available only when exactly one player remains configured.",
                         u"Chế độ một bộ phát chỉ khả dụng khi còn đúng một bộ phát được cấu hình.");
    case HostSetupIssue::unknown:
        break;
    }
    return l10n.pick(u"Setup failed. Try again, or contact support if it keeps failing.",
                     u"Thiết lập thất bại. Hãy thử lại, hoặc liên hệ hỗ trợ nếu vẫn lỗi.");
}

// Returns the style sheet for the setup forms. Selectors such as QFrame[tone="teal"] test dynamic
// properties, and Qt evaluates those when it polishes a widget: a role set before the first show
// simply works, but one changed later needs an unpolish and polish, as HostLocationStep::present()
// does. A type selector also covers subclasses, so QFrame[tone=...] reaches HostTintedBox and
// would reach a QLabel with the same tone.
QString hostFormStyleSheet()
{
    const QString sheet = QStringLiteral(R"(
QLabel[role="stepTitle"] { color: @text; font-size: 26px; font-weight: 700; }
QLabel[role="fieldLabel"] { color: @light; font-size: 12px; font-weight: 600; }
QLabel[role="hint"] { color: @muted; font-size: 12px; }
QLabel[role="body"] { color: @light; font-size: 14px; }
QLabel[role="muted"] { color: @muted; font-size: 13px; }
QLabel[role="warningText"] { color: @error; font-size: 13px; font-weight: 600; }
QLabel[role="pairingCode"] { color: @primary; font-size: 40px; font-weight: 800; letter-spacing: 8px; }
QLabel[role="summaryLabel"] { color: @muted; font-size: 11px; font-weight: 600; }
QLabel[role="summaryValue"] { color: @text; font-size: 14px; font-weight: 600; }
QLabel[role="sectionTitle"] { color: @primary; font-size: 12px; font-weight: 700; letter-spacing: 1px; }
QLabel[role="tileTitle"] { color: @text; font-size: 14px; font-weight: 600; }
QLabel[role="tileSub"] { color: @muted; font-size: 12px; }
QLabel[role="modeTitle"] { color: @text; font-size: 17px; font-weight: 700; }
QLabel[role="progressLabel"] { color: @muted; font-size: 11px; font-weight: 600; }
QLabel[role="progressLabelCurrent"] { color: @text; font-size: 11px; font-weight: 700; }
QFrame[role="progressDone"] { background: @primary; border: none; border-radius: 2px; }
QFrame[role="progressTodo"] { background: @border; border: none; border-radius: 2px; }
QFrame[role="card"] { background: @raised; border: 1px solid @border; border-radius: 14px; }
QFrame[role="section"] { background: @sectionTint; border: 1px solid @border; border-radius: 14px; }
QFrame[tone="error"] { background: @errorTint; border: 1px solid @errorEdge; border-radius: 12px; }
QFrame[tone="teal"] { background: @okTint; border: 1px solid @okEdge; border-radius: 12px; }
QFrame[tone="neutral"] { background: @neutralTint; border: 1px solid @border; border-radius: 12px; }
QFrame[tone="success"] { background: @okTint; border: 1px solid @okEdge; border-radius: 12px; }
QLineEdit[role="field"] { background: @surface; color: @text; border: 1px solid @border; border-radius: 10px;
                          padding: 9px 10px; font-size: 14px; selection-background-color: @primary; }
QLineEdit[role="field"]:focus { border-color: @primary; }
QLineEdit[role="field"]:read-only { color: @light; background: @raised; }
QComboBox { background: @surface; color: @text; border: 1px solid @border; border-radius: 10px;
            padding: 9px 10px; font-size: 14px; }
QComboBox:focus { border-color: @primary; }
QComboBox:disabled { color: @muted; }
QComboBox::drop-down { border: none; width: 26px; }
QComboBox QAbstractItemView { background: @raised; color: @text; border: 1px solid @border;
                              selection-background-color: @hover; outline: none; }
QCheckBox { color: @text; font-size: 14px; spacing: 10px; }
QCheckBox:disabled { color: @muted; }
QCheckBox::indicator:unchecked { width: 14px; height: 14px; border: 2px solid @light; border-radius: 3px; background: @surface; }
QCheckBox::indicator:unchecked:disabled { border-color: @border; }
QPushButton[role="modeOption"] { text-align: left; background: transparent; border: 1px solid @border;
                                 border-radius: 12px; padding: 0; }
QPushButton[role="modeOption"]:checked { border: 2px solid @primary; background: @primaryTint; }
QPushButton[role="modeOption"]:focus { border-color: @primary; }
QPushButton[role="danger"] { background: @error; color: @ink; border: none; border-radius: 10px;
                             padding: 9px 16px; font-size: 13px; font-weight: 700; }
QPushButton[role="danger"]:disabled { background: @border; color: @muted; }
)");
    // Only the tints computed for these forms are listed; the plain tokens in the sheet, such as
    // @text and @border, are left to withColourTokens. Some names begin with another one, as
    // @errorTint does with @error, so a replacement has to take the longer name first or it would
    // leave a colour followed by "Tint".
    return AppTheme::withColourTokens(sheet, {
                                                 {"@primaryTint", tintOf(AppTheme::kPrimary, 30)},
                                                 {"@okTint", tintOf(HostColours::kSuccess, 30)},
                                                 {"@okEdge", tintOf(HostColours::kSuccess, 90)},
                                                 {"@errorTint", tintOf(HostColours::kWarning, 31)},
                                                 {"@errorEdge", tintOf(HostColours::kWarning, 90)},
                                                 {"@neutralTint", tintOf(AppTheme::kText, 10)},
                                                 {"@sectionTint", tintOf(AppTheme::kSurfaceRaised, 170)},
                                                 {"@hover", tintOf(AppTheme::kText, 20)},
                                             });
}

// Gives a panel its vertical layout without outer margins, so that the container alone decides the
// distance to the edge. The panel must not have a layout yet, because Qt does not replace an
// existing one. Constructing the layout on the panel also makes the panel its owner, and widgets
// added to it become the panel's children.
QBoxLayout *makeHostPanelColumn(QWidget *panel, int spacing)
{
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// ---- HostTintedBox ----

HostTintedBox::HostTintedBox(const QString &tone, HostGlyph glyph, const QColor &glyphColour, const QString &text,
                             bool live, QWidget *parent)
    : QFrame(parent), m_live(live)
{
    // Picks the background and border in hostFormStyleSheet(). Set here, before the box is first
    // shown, it is in place when the style sheet is first applied.
    setProperty("tone", tone);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    // Aligned to the top so that the icon stays beside the first line when the text wraps.
    row->addWidget(makeHostGlyphLabel(glyph, glyphColour, 22, this), 0, Qt::AlignTop);
    m_text = makeHostLabel(QStringLiteral("noticeText"), text, this, true);
    row->addWidget(m_text, 1);
    setAccessibleName(text);
    setAccessibleDescription(text);
}

// Raises the alert for live boxes when they appear, after the base class has handled the event. Qt
// sends a show event each time the widget is shown, so a live box that is hidden and shown again
// is announced again. Boxes built with live set to false stay silent and are read only when the
// user reaches them.
void HostTintedBox::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    if (m_live) {
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

// ---- Welcome ----

HostWelcomeStep::HostWelcomeStep(const AppLocalizations &l10n, std::function<void()> signIn,
                                 std::function<void()> pair, std::function<void()> severalPlayers, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("HostWelcomeStep"));
    auto *column = makeHostPanelColumn(this);
    column->addWidget(makeHostLabel(
        QStringLiteral("body"),
        l10n.pick(u"Set up one player. Choose multiple players if this computer needs several separate outputs.",
                  u"Thiết lập một bộ phát. Chọn nhiều bộ phát nếu máy tính này cần nhiều ngõ ra riêng."),
        this, true));
    column->addWidget(makeHostLabel(QStringLiteral("muted"),
                                    l10n.pick(u"The first setup locks this computer to one customer. This cannot be "
                                              u"changed.",
                                              u"Lần thiết lập đầu tiên sẽ khóa máy tính này vào một khách hàng và "
                                              u"không đổi được."),
                                    this, true));
    m_signIn = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Sign in to set up", u"Đăng nhập để thiết lập"),
                              this, HostGlyph::signIn);
    m_signIn->setObjectName(QStringLiteral("HostWelcomeSignIn"));
    m_pair = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Pair with a code", u"Ghép nối bằng mã"), this,
                            HostGlyph::pin);
    m_pair->setObjectName(QStringLiteral("HostWelcomePair"));
    m_several = makeHostButton(QStringLiteral("outlined"),
                               l10n.pick(u"Set up multiple players", u"Thiết lập nhiều bộ phát"), this,
                               HostGlyph::speakerGroup);
    m_several->setObjectName(QStringLiteral("HostWelcomeSeveral"));
    // Each callback is connected with this step as its context object, so the connection ends with
    // the step. The callbacks take no argument, so the checked flag of clicked() is dropped.
    connect(m_signIn, &QPushButton::clicked, this, std::move(signIn));
    connect(m_pair, &QPushButton::clicked, this, std::move(pair));
    connect(m_several, &QPushButton::clicked, this, std::move(severalPlayers));
    // A plain QBoxLayout instead of a QHBoxLayout, because resizeEvent() switches its direction
    // while the buttons stay in it.
    m_buttons = new QBoxLayout(QBoxLayout::LeftToRight);
    m_buttons->setSpacing(10);
    m_buttons->addWidget(m_signIn);
    m_buttons->addWidget(m_pair);
    m_buttons->addWidget(m_several);
    m_buttons->addStretch(1);
    column->addSpacing(6);
    column->addLayout(m_buttons);
}

void HostWelcomeStep::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The three buttons go under each other once they no longer fit side by side.
    const int needed = m_signIn->sizeHint().width() + m_pair->sizeHint().width() + m_several->sizeHint().width() + 20;
    m_buttons->setDirection(event->size().width() >= needed ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// ---- HostElidingComboBox ----

namespace {

// Shortens the option's text to what fits the edit field of the box, with an ellipsis at the end.
// shownText() and paintEvent() both go through it, so the text reported for a selected item is the
// text painted.
QString elidedFace(const QComboBox &box, const QStyleOptionComboBox &option)
{
    const QRect field =
        box.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &box);
    int width = field.width();
    // The label shares the field with the icon and a gap of 4: a field of 200 with an icon of 16
    // leaves 180 for the text. In a very narrow box this can go below zero, hence the qMax in the
    // next step.
    if (!option.currentIcon.isNull())
        width -= option.iconSize.width() + 4;
    return box.fontMetrics().elidedText(option.currentText, Qt::ElideRight, qMax(0, width));
}

} // namespace

// Builds a fresh style option, so the answer fits the present size, font and selection. The
// placeholder is not part of it, since paintEvent() puts that in on its own copy of the option.
QString HostElidingComboBox::shownText() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return elidedFace(*this, option);
}

// Paints the box in two steps, the frame with its arrow first and the label over it, so that the
// label's text can be swapped for the shortened one in between. Only the painted option changes;
// the item's own text stays whole for currentText() and the list.
void HostElidingComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // With nothing selected the placeholder takes the place of the text, in the palette's
    // placeholder colour. This has to come before elidedFace(), so that a long placeholder is
    // shortened as well.
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = placeholderText();
    }
    option.currentText = elidedFace(*this, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

// ---- Sign-in ----

HostCredentialsStep::HostCredentialsStep(const AppLocalizations &l10n, bool signInAgain,
                                         std::function<void(const QString &, const QString &)> submit,
                                         QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("HostCredentialsStep"));
    auto *column = makeHostPanelColumn(this, 8);
    column->addWidget(makeHostLabel(
        QStringLiteral("body"),
        signInAgain ? l10n.pick(u"Sign in again to continue. Canceling changes nothing.",
                                u"Đăng nhập lại để tiếp tục. Nếu hủy, không có gì thay đổi.")
                    : l10n.pick(u"Use an QAVI account with access to this location.",
                                u"Dùng tài khoản QAVI có quyền tại địa điểm này."),
        this, true));
    column->addSpacing(6);
    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("HostEmailField"));
    m_email->setProperty("role", QStringLiteral("field"));
    // Hints for input methods and on-screen keyboards: no automatic capitals and no word
    // prediction. They do not validate, so any text can still be sent.
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    m_email->setAccessibleName(QStringLiteral("Email"));
    column->addWidget(fieldLabel(QStringLiteral("Email"), m_email, this));
    column->addWidget(m_email);
    column->addSpacing(4);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("HostPasswordField"));
    m_password->setProperty("role", QStringLiteral("field"));
    // The echo mode hides the characters on screen, while the hints below ask the input method not
    // to predict or remember them.
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    const QString passwordLabel = l10n.pick(u"Password", u"Mật khẩu");
    m_password->setAccessibleName(passwordLabel);
    column->addWidget(fieldLabel(passwordLabel, m_password, this));
    column->addWidget(m_password);
    m_continue = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Continue", u"Tiếp tục"), this);
    m_continue->setObjectName(QStringLiteral("HostCredentialsContinue"));
    endRow(column)->addWidget(m_continue);

    // The texts go as typed: the caller decides what to trim and when to ignore a press.
    const auto send = [this, submit = std::move(submit)] {
        if (submit)
            submit(m_email->text(), m_password->text());
    };
    // Enter in the email field moves on to the password instead of submitting. setFocus has
    // several overloads, and qOverload<>() picks the one without arguments.
    connect(m_email, &QLineEdit::returnPressed, m_password, qOverload<>(&QWidget::setFocus));
    connect(m_password, &QLineEdit::returnPressed, this, send);
    connect(m_continue, &QPushButton::clicked, this, send);
}

// ---- Pairing ----

HostPairingStep::HostPairingStep(const AppLocalizations &l10n, const HostSetupState &state,
                                 std::function<void(bool)> onsite, std::function<void()> newCode, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("HostPairingStep"));
    auto *column = makeHostPanelColumn(this);
    // Without a challenge there is no code to show, and the step stays an empty panel with only
    // its layout. The parts below are not created in that case, so code that uses them has to
    // allow for it.
    if (!state.pairingChallenge)
        return;
    column->addWidget(makeHostLabel(QStringLiteral("body"),
                                    l10n.pick(u"Enter this code in the QAVI dashboard. Once it is approved, you "
                                              u"finish setup here.",
                                              u"Nhập mã này trên bảng điều khiển QAVI. Sau khi được duyệt, bạn hoàn "
                                              u"tất thiết lập tại đây."),
                                    this, true));
    m_code = makeHostLabel(QStringLiteral("pairingCode"), state.pairingChallenge->code, this);
    m_code->setObjectName(QStringLiteral("HostPairingCode"));
    m_code->setAlignment(Qt::AlignCenter);
    // Lets the user select and copy the code with the mouse or the keyboard; a label does not
    // allow this by default.
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_code->setAccessibleName(l10n.pick(u"Pairing code ", u"Mã ghép nối ") + state.pairingChallenge->code);
    column->addWidget(m_code);
    // The presence of an authorization is what separates "approved" from "waiting"; the customer's
    // name comes from it.
    m_status = makeHostLabel(QStringLiteral("muted"),
                             state.authorization
                                 ? l10n.pick(u"Approved for ", u"Đã phê duyệt cho ") +
                                       state.authorization->customerName + u'.'
                                 : l10n.pick(u"Waiting for an authorized dashboard approval…",
                                             u"Đang chờ bảng điều khiển được cấp quyền phê duyệt…"),
                             this, true);
    m_status->setObjectName(QStringLiteral("HostPairingStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    column->addWidget(m_status);
    // The confirmation is offered only after the approval, since it refers to the approved
    // location.
    if (state.authorization) {
        m_onsite = new QCheckBox(l10n.pick(u"I am onsite at the approved location",
                                           u"Tôi đang có mặt tại địa điểm được phê duyệt"),
                                 this);
        m_onsite->setObjectName(QStringLiteral("HostPairingOnsite"));
        // Set before the signal is connected, so that restoring the earlier answer is not reported
        // to the callback as a new one.
        m_onsite->setChecked(state.pairingOnsiteConfirmed);
        connect(m_onsite, &QCheckBox::toggled, this, [onsite = std::move(onsite)](bool checked) {
            if (onsite)
                onsite(checked);
        });
        column->addWidget(m_onsite);
        auto *subtitle = makeHostLabel(QStringLiteral("hint"),
                                       l10n.pick(u"Confirm this before testing the speaker and finishing setup.",
                                                 u"Cần xác nhận trước khi kiểm tra loa và hoàn tất thiết lập."),
                                       this, true);
        // Indented by 30 so that the hint lines up roughly with the check box's text instead of
        // its indicator.
        subtitle->setContentsMargins(30, 0, 0, 0);
        column->addWidget(subtitle);
    }
    // Tested apart from the approval: an expired code stays on screen, and the button to replace
    // it is added below.
    if (state.issue == HostSetupIssue::pairingExpired) {
        m_newCode = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Get a new code", u"Lấy mã mới"), this,
                                   HostGlyph::refresh);
        m_newCode->setObjectName(QStringLiteral("HostPairingNewCode"));
        connect(m_newCode, &QPushButton::clicked, this, std::move(newCode));
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(m_newCode);
        row->addStretch(1);
        column->addLayout(row);
    }
}

// ---- Location and name ----

HostLocationStep::HostLocationStep(const AppLocalizations &l10n, const HostSetupState &state,
                                   std::function<void(const QString &)> selectLocation,
                                   std::function<void(const QString &)> continueWith, QWidget *parent)
    : QWidget(parent), m_l10n(l10n), m_state(state), m_select(std::move(selectLocation)),
      m_continueWith(std::move(continueWith))
{
    setObjectName(QStringLiteral("HostLocationStep"));
    auto *column = makeHostPanelColumn(this, 8);
    // Without an authorization an empty one stands in, which gives an empty list of locations and
    // no fixed values. The code below can then read its fields without testing for it each time.
    const HostAuthorization authorization = state.authorization.value_or(HostAuthorization{});
    column->addWidget(makeHostLabel(QStringLiteral("muted"),
                                    l10n.pick(u"Customer: ", u"Khách hàng: ") + authorization.customerName, this,
                                    true));
    // A player added to an existing setup does not choose the usage mode again, so it is only
    // displayed here. If the state carries none, multiple players is shown.
    if (state.purpose == HostSetupPurpose::addDevice)
        column->addWidget(makeHostReadOnlyMode(l10n, state.selectedUsageMode.value_or(UsageMode::multi), this));
    column->addSpacing(6);

    m_location = new HostElidingComboBox(this);
    m_location->setObjectName(QStringLiteral("HostLocationBox"));
    const QString boxLabel = l10n.pick(u"Branch and zone", u"Chi nhánh và khu vực");
    m_location->setAccessibleName(boxLabel);
    // Keeps the box's preferred width at 16 characters plus the icon however long the branch and
    // zone names are. A longer name is shortened when painted instead of widening the panel.
    m_location->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_location->setMinimumContentsLength(16);
    for (const auto &option : authorization.locations)
        m_location->addItem(option.branchName + u" · " + option.zoneName, option.locationId);
    // A location fixed by the authorization can be seen but not changed.
    m_location->setEnabled(!authorization.fixedLocationId.has_value());
    column->addWidget(fieldLabel(boxLabel, m_location, this));
    column->addWidget(m_location);
    m_count = makeHostLabel(QStringLiteral("muted"), QString(), this);
    m_count->setObjectName(QStringLiteral("HostLocationCount"));
    column->addWidget(m_count);
    // activated() fires only for a choice by the user, unlike currentIndexChanged(). The
    // setCurrentIndex() in present() therefore does not report back and cannot start a loop
    // between the state and the box.
    connect(m_location, &QComboBox::activated, this, [this](int index) {
        if (m_select)
            m_select(m_location->itemData(index).toString());
    });

    m_name = new QLineEdit(state.deviceName, this);
    m_name->setObjectName(QStringLiteral("HostDeviceNameField"));
    m_name->setProperty("role", QStringLiteral("field"));
    const QString nameLabel = l10n.pick(u"Player name", u"Tên bộ phát");
    m_name->setAccessibleName(nameLabel);
    // Read-only instead of disabled, so that a fixed name can still be focused, selected and
    // copied.
    m_name->setReadOnly(authorization.fixedDeviceName.has_value());
    auto *nameTitle = fieldLabel(nameLabel, m_name, this);
    column->addSpacing(6);
    column->addWidget(nameTitle);
    column->addWidget(m_name);
    m_nameHint = makeHostLabel(QStringLiteral("hint"),
                               l10n.pick(u"The dashboard selected this value. It is read-only in the app.",
                                         u"Bảng điều khiển đã chọn giá trị này. Không thể sửa trong ứng dụng."),
                               this, true);
    m_nameHint->setObjectName(QStringLiteral("HostDeviceNameHint"));
    // Follows the fixed location, whereas the read-only field above follows the fixed name; the
    // two are separate optionals in the authorization.
    m_nameHint->setVisible(authorization.fixedLocationId.has_value());
    // Comparing an empty optional with a value gives false, so a state without a chosen mode is
    // laid out like multiple players, with the name field visible.
    const bool single = state.selectedUsageMode == UsageMode::single;
    nameTitle->setVisible(!single);
    // Hidden but still in use: in single mode the button below sends this field's text, which
    // comes from state.deviceName.
    m_name->setVisible(!single);
    if (single) {
        // No name field to carry it: the hint says why the locked drop-down cannot be changed.
        column->insertWidget(column->indexOf(m_location) + 1, m_nameHint);
    } else {
        column->addWidget(m_nameHint);
    }
    connect(m_name, &QLineEdit::returnPressed, this, [this] {
        if (m_continueWith)
            m_continueWith(m_name->text());
    });

    m_continue = makeHostButton(QStringLiteral("filled"),
                                single ? l10n.pick(u"Finish setup", u"Hoàn tất thiết lập")
                                       : l10n.pick(u"Choose audio output", u"Chọn ngõ ra âm thanh"),
                                this);
    m_continue->setObjectName(QStringLiteral("HostLocationContinue"));
    connect(m_continue, &QPushButton::clicked, this, [this] {
        if (m_continueWith)
            m_continueWith(m_name->text());
    });
    endRow(column)->addWidget(m_continue);
    // Fills in what depends on the state: the selected entry, the count and the enabled button. It
    // dereferences all three, so it has to stay the last step.
    present();
}

// Takes a newer state without rebuilding the step, so that focus, cursor and typed text survive.
// The old and new names are compared before m_state is overwritten; the other order would never
// find a difference.
void HostLocationStep::setState(const HostSetupState &state)
{
    // A name filled in by a location's suggestion or a pairing approval replaces the field, but
    // never what the user typed to the same effect.
    if (state.deviceName != m_state.deviceName && state.deviceName != m_name->text())
        m_name->setText(state.deviceName);
    m_state = state;
    present();
}

// Brings the widgets in line with m_state and is used for the first display as well as for each
// later state. It only reads the state, so calling it again with the same one gives the same
// picture.
void HostLocationStep::present()
{
    // Both a missing selection and an id that is no longer in the list end as -1, which leaves the
    // box with nothing selected. Whatever the user just picked is overruled here if the state does
    // not hold it.
    const int index = m_state.selectedLocationId ? m_location->findData(*m_state.selectedLocationId) : -1;
    m_location->setCurrentIndex(index);
    const auto selected = m_state.selectedLocation();
    // The count belongs to one location, so it is hidden while none is selected; a text left over
    // from before is then not seen.
    m_count->setVisible(selected.has_value());
    if (selected) {
        const QString counts = QString::number(selected->registeredCount) + u'/' +
                               QString::number(selected->allowedCount);
        m_count->setText(m_l10n.isVietnamese() ? QString(u"Đã đăng ký " + counts + u" bộ phát")
                                               : QString(counts + u" players registered"));
        // With 3 of 5 the line stays muted, and with 5 of 5 it becomes a warning. The comparison
        // is >= so that a count above the limit, such as 6 of 5, also warns.
        const bool full = selected->registeredCount >= selected->allowedCount;
        m_count->setProperty("role", full ? QStringLiteral("warningText") : QStringLiteral("muted"));
        m_count->setProperty("tone", full ? QStringLiteral("warning") : QStringLiteral("muted"));
        // The style sheet has already been applied with the old role, and changing a dynamic
        // property does not make Qt evaluate the selectors again. Removing and applying the style
        // does; without these two calls the colour would stay as it was.
        m_count->style()->unpolish(m_count);
        m_count->style()->polish(m_count);
    }
    m_continue->setEnabled(!m_state.busy);
}

// ---- Usage mode ----

QString hostUsageModeName(const AppLocalizations &l10n, std::optional<UsageMode> mode)
{
    return mode == UsageMode::multi ? l10n.pick(u"Multiple players on this computer", u"Nhiều bộ phát trên máy tính này")
                                    : l10n.pick(u"One player", u"Một bộ phát");
}

// Shows the mode as a plain entry with a lock instead of a disabled selector. Title and subtitle
// are joined into one accessible name on the entry, so that assistive tools can read the two
// labels as a unit. The entry belongs to the given parent, and the caller still has to place it in
// a layout.
QWidget *makeHostReadOnlyMode(const AppLocalizations &l10n, UsageMode mode, QWidget *parent)
{
    auto *entry = new QWidget(parent);
    entry->setObjectName(QStringLiteral("HostReadOnlyMode"));
    auto *row = new QHBoxLayout(entry);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(12);
    row->addWidget(makeHostGlyphLabel(HostGlyph::lock, kMutedGlyph, 20, entry), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QString title = hostUsageModeName(l10n, mode);
    const QString subtitle = l10n.pick(u"Adding a player keeps the current explicit usage mode.",
                                       u"Thêm bộ phát không thay đổi chế độ sử dụng đã chọn.");
    texts->addWidget(makeHostLabel(QStringLiteral("tileTitle"), title, entry));
    texts->addWidget(makeHostLabel(QStringLiteral("tileSub"), subtitle, entry, true));
    row->addLayout(texts, 1);
    entry->setAccessibleName(title + u". " + subtitle);
    return entry;
}

HostUsageModeSelector::HostUsageModeSelector(const AppLocalizations &l10n, std::optional<UsageMode> selected,
                                             std::function<void(UsageMode)> select, bool singleAllowed,
                                             QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("HostUsageModeSelector"));
    auto *column = makeHostPanelColumn(this, 10);
    column->addWidget(makeHostLabel(QStringLiteral("tileTitle"),
                                    l10n.pick(u"How will this computer be used?",
                                              u"Máy tính này sẽ được sử dụng thế nào?"),
                                    this));
    // Builds one mode as a checkable button with its own layout of icon and labels, adds it to the
    // column and returns it. The lambda captures by reference and is used only within this
    // constructor; the click handler inside it outlives the constructor and so captures its values
    // by copy.
    const auto option = [&](UsageMode mode, const QString &title, const QString &subtitle, bool enabled) {
        auto *button = new QPushButton(this);
        button->setProperty("role", QStringLiteral("modeOption"));
        button->setCheckable(true);
        button->setChecked(selected == mode);
        button->setEnabled(enabled);
        button->setAccessibleName(title);
        button->setAccessibleDescription(subtitle);
        auto *row = new QHBoxLayout(button);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        // The icon is decided once from the selected mode and does not follow clicks. A different
        // selection needs a selector built with the new value.
        auto *radio = makeHostGlyphLabel(selected == mode ? HostGlyph::check : HostGlyph::speaker,
                                         selected == mode ? AppTheme::kPrimary : kMutedGlyph, 20, button);
        row->addWidget(radio, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *titleLabel = makeHostLabel(QStringLiteral("tileTitle"), title, button);
        auto *subLabel = makeHostLabel(QStringLiteral("tileSub"), subtitle, button, true);
        titleLabel->setEnabled(enabled);
        subLabel->setEnabled(enabled);
        texts->addWidget(titleLabel);
        texts->addWidget(subLabel);
        row->addLayout(texts, 1);
        // A push button computes its size from its own text and icon, which are empty here, and
        // ignores a layout placed in it. Without this minimum the labels would be squeezed into
        // the height of an empty button.
        button->setMinimumHeight(row->sizeHint().height());
        // `select` is copied and not moved, because this lambda runs once for each of the two
        // modes and a move would leave the second button with an emptied callback.
        connect(button, &QPushButton::clicked, this, [button, mode, selected, select] {
            // The look follows the caller's next state, not the click.
            button->setChecked(selected == mode);
            if (select)
                select(mode);
        });
        column->addWidget(button);
        return button;
    };
    // Only this mode can be barred. The caller passes whether it is allowed, while multiple
    // players below is always enabled.
    m_single = option(UsageMode::single, l10n.pick(u"One player", u"Một bộ phát"),
                      l10n.pick(u"Open straight into the player.", u"Mở thẳng vào trình phát."), singleAllowed);
    m_single->setObjectName(QStringLiteral("HostModeSingle"));
    m_multi = option(UsageMode::multi,
                     l10n.pick(u"Multiple players on this computer", u"Nhiều bộ phát trên máy tính này"),
                     l10n.pick(u"Open a local list of independent players, each with its own output.",
                               u"Mở danh sách bộ phát độc lập, mỗi bộ phát có ngõ ra riêng."),
                     true);
    m_multi->setObjectName(QStringLiteral("HostModeMulti"));
}

// Shows the mode selector for a computer that is already set up, with a warning when one-player
// mode is ruled out. The selector only reports the choice through `select`; nothing is applied
// here.
QWidget *makeHostModeChangeStep(const AppLocalizations &l10n, const HostSetupState &state,
                                std::function<void(UsageMode)> select, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("HostModeChangeStep"));
    auto *column = makeHostPanelColumn(panel);
    column->addWidget(makeHostLabel(QStringLiteral("body"),
                                    l10n.pick(u"Only the start screen changes. Players, schedules, queues and "
                                              u"downloads stay as they are.",
                                              u"Chỉ màn hình khởi đầu thay đổi. Bộ phát, lịch, hàng đợi và nhạc đã "
                                              u"tải vẫn giữ nguyên."),
                                    panel, true));
    column->addWidget(new HostUsageModeSelector(l10n, state.selectedUsageMode, std::move(select),
                                                state.existingDeviceCount == 1, panel));
    // The opposite of the condition passed to the selector above, so the warning appears exactly
    // when the one-player option is disabled. That covers 0 as well as 2 or more. If one condition
    // changes, the other has to follow, or a disabled option would have no explanation.
    if (state.existingDeviceCount != 1) {
        const QString count = QString::number(state.existingDeviceCount);
        auto *warning = makeHostLabel(
            QStringLiteral("warningText"),
            l10n.isVietnamese()
                ? QString(u"Chế độ một bộ phát cần đúng một bộ phát. Máy tính này đang có " + count + u".")
                : QString(u"One-player mode needs exactly one player. This computer has " + count + u"."),
            panel, true);
        warning->setObjectName(QStringLiteral("HostModeCountWarning"));
        column->addWidget(warning);
    }
    return panel;
}

// ---- DeviceBindingSummary ----

DeviceBindingSummary::DeviceBindingSummary(const AppLocalizations &l10n, const QString &zone, const QString &player,
                                           const QString &output, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("DeviceBindingSummary"));
    setProperty("role", QStringLiteral("card"));
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(16, 14, 16, 14);
    m_grid->setHorizontalSpacing(14);
    m_grid->setVerticalSpacing(12);
    const auto item = [this](const QString &label, const QString &value, const QString &name) {
        auto *box = new QWidget(this);
        box->setObjectName(name);
        auto *texts = new QVBoxLayout(box);
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(3);
        texts->addWidget(makeHostLabel(QStringLiteral("summaryLabel"), label, box));
        auto *valueLabel = makeHostLabel(QStringLiteral("summaryValue"), value, box, true);
        valueLabel->setObjectName(QStringLiteral("HostSummaryValue"));
        // At most two lines.
        valueLabel->setMaximumHeight(valueLabel->fontMetrics().lineSpacing() * 2 + 4);
        valueLabel->setToolTip(value);
        texts->addWidget(valueLabel);
        m_items << box;
    };
    item(l10n.pick(u"Zone", u"Khu vực"), zone, QStringLiteral("HostSummaryZone"));
    item(l10n.pick(u"Player", u"Bộ phát"), player, QStringLiteral("HostSummaryPlayer"));
    item(l10n.pick(u"Output", u"Ngõ ra"), output, QStringLiteral("HostSummaryOutput"));
    // One arrow for each gap between three cells. arrange() addresses them by index and relies on
    // there being two.
    for (int i = 0; i < 2; ++i)
        m_arrows << makeHostGlyphLabel(HostGlyph::arrowForward, kMutedGlyph, 18, this);
    // Gives the frame one sentence with all three values, because the arrows say nothing to a
    // screen reader.
    setAccessibleName(l10n.isVietnamese()
                          ? QString(u"Khu vực " + zone + u", bộ phát " + player + u", ngõ ra " + output)
                          : QString(u"Zone " + zone + u", player " + player + u", output " + output));
    // Sets m_row and fills the grid for the first time, since the cells are in no layout yet. The
    // first resize event corrects the form if the frame turns out narrower than kRowWidth.
    arrange(true);
}

void DeviceBindingSummary::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    const bool row = event->size().width() >= kRowWidth;
    // Rebuilds the grid only when the width crosses the limit, not on each step of a resize.
    if (row != m_row)
        arrange(row);
}

// Rebuilds the grid for one of the two forms. Everything is taken out first, because a widget must
// not be in the layout at two positions; removeWidget() neither deletes nor hides it. On the first
// call there is nothing to remove, and the calls have no effect.
void DeviceBindingSummary::arrange(bool row)
{
    m_row = row;
    for (QWidget *widget : m_items)
        m_grid->removeWidget(widget);
    for (QWidget *widget : m_arrows)
        m_grid->removeWidget(widget);
    // Column stretches belong to the grid and outlast the widgets. Left over from the row form,
    // those of columns 2 and 4 would take width away from the stacked cells in column 0.
    for (int column = 0; column < 5; ++column)
        m_grid->setColumnStretch(column, 0);
    if (row) {
        // Cells go to columns 0, 2 and 4 and share the width equally; the arrows take columns 1
        // and 3, which have no stretch and stay as narrow as their icon.
        for (int i = 0; i < 3; ++i) {
            m_grid->addWidget(m_items[i], 0, i * 2);
            m_grid->setColumnStretch(i * 2, 1);
        }
        m_grid->addWidget(m_arrows[0], 0, 1, Qt::AlignCenter);
        m_grid->addWidget(m_arrows[1], 0, 3, Qt::AlignCenter);
    } else {
        for (int i = 0; i < 3; ++i)
            m_grid->addWidget(m_items[i], i, 0);
        m_grid->setColumnStretch(0, 1);
    }
    // In the stacked form the arrows are in no layout and would otherwise stay painted at their
    // last position.
    for (QWidget *arrow : m_arrows)
        arrow->setVisible(row);
}

// ---- OutputSelectionFields ----

QString OutputSelectionFields::optionText(const AppLocalizations &l10n, const HostAudioEndpoint &endpoint,
                                          const std::optional<QString> &owner)
{
    const QString ownerName = endpoint.ownerDeviceName.value_or(QString());
    const QString status = endpoint.availableTo(owner) ? endpoint.detail
                           : l10n.isVietnamese()       ? QString(u"Đang được " + ownerName + u" sử dụng")
                                                       : QString(u"In use by " + ownerName);
    // A free output has no status to add (its detail is empty): its label alone, with no separator.
    return status.isEmpty() ? endpoint.label : endpoint.label + u" · " + status;
}

// Builds the output choice, the listening test and the confirmation from a single input. The input
// is not stored, so a changed test result or selection needs new fields. The three callbacks may
// be empty; the controls then report nothing.
OutputSelectionFields::OutputSelectionFields(const AppLocalizations &l10n, const OutputSelectionInput &input,
                                             std::function<void(const QString &)> select, std::function<void()> test,
                                             std::function<void(bool)> acknowledge, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("OutputSelectionFields"));
    auto *column = makeHostPanelColumn(this, 10);
    // An empty list means that there is nothing to show at all. Outputs used by other players do
    // not lead here: they stay in the list below and are only disabled. After this return the
    // drop-down, the test button and the check box do not exist.
    if (input.endpoints.isEmpty()) {
        m_empty = new HostTintedBox(QStringLiteral("neutral"), HostGlyph::speaker, HostColours::kWarning,
                                    l10n.pick(u"No audio output is free. Connect one, or free one from another "
                                              u"player.",
                                              u"Không có ngõ ra âm thanh nào trống. Hãy kết nối hoặc giải phóng từ "
                                              u"bộ phát khác."),
                                    true, this);
        m_empty->setObjectName(QStringLiteral("HostNoFreeOutput"));
        column->addWidget(m_empty);
        return;
    }

    m_box = new HostElidingComboBox(this);
    m_box->setObjectName(QStringLiteral("HostOutputBox"));
    const QString boxLabel = l10n.pick(u"Audio output", u"Ngõ ra âm thanh");
    m_box->setAccessibleName(boxLabel);
    m_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_box->setMinimumContentsLength(20);
    // A combo box uses a QStandardItemModel unless it is given another model. Its items are needed
    // to disable single entries, and the cast yields null for a different model, which the loop
    // tests for.
    auto *model = qobject_cast<QStandardItemModel *>(m_box->model());
    // Becomes true only if the selected token is in the list and its output is available. It
    // decides whether the test can be started.
    bool selectedUsable = false;
    for (const auto &endpoint : input.endpoints) {
        const bool available = endpoint.availableTo(input.ownerDeviceId);
        const QString text = optionText(l10n, endpoint, input.ownerDeviceId);
        // The token stored with the entry is what findData() looks for below and what the callback
        // receives; the text is for display only.
        m_box->addItem(hostGlyphIcon(HostGlyph::speaker, available ? AppTheme::kTextLight : kMutedGlyph, 18), text,
                       endpoint.selectionToken);
        const int index = m_box->count() - 1;
        m_box->setItemData(index, text, Qt::ToolTipRole);
        // Replaces the separator by a full stop for screen readers. The 3 is the length of " · ",
        // so "Speakers · In use by Bar" becomes "Speakers. In use by Bar". It has to match the
        // separator in optionText().
        m_box->setItemData(index, QString(endpoint.label + u". " + text.mid(endpoint.label.size() + 3)),
                           Qt::AccessibleTextRole);
        if (model && !available)
            model->item(index)->setEnabled(false);
        if (input.selectedToken == endpoint.selectionToken && available)
            selectedUsable = true;
    }
    // A selected output that has since been taken is still shown, because findData() finds
    // disabled entries too; the test is then blocked by selectedUsable. A token that has left the
    // list gives -1 and an empty box.
    m_box->setCurrentIndex(input.selectedToken ? m_box->findData(*input.selectedToken) : -1);
    // Locked during the test, so that the output cannot change while the chime plays on it.
    m_box->setEnabled(!input.testing);
    // Reports only choices made by the user; the setCurrentIndex() above does not trigger
    // activated().
    connect(m_box, &QComboBox::activated, this, [this, select = std::move(select)](int index) {
        if (select)
            select(m_box->itemData(index).toString());
    });
    column->addWidget(fieldLabel(boxLabel, m_box, this));
    column->addWidget(m_box);
    column->addWidget(makeHostLabel(QStringLiteral("hint"),
                                    l10n.pick(u"Only outputs that are present and unused can be selected.",
                                              u"Chỉ chọn được ngõ ra đang có và chưa bị bộ phát khác dùng."),
                                    this, true));
    column->addSpacing(4);
    column->addWidget(new HostTintedBox(QStringLiteral("neutral"), HostGlyph::speaker, AppTheme::kPrimary,
                                        l10n.pick(u"Play a short chime to check the output. This does not start "
                                                  u"your music.",
                                                  u"Phát một tiếng chuông ngắn để kiểm tra ngõ ra. Việc này không "
                                                  u"bắt đầu phát nhạc."),
                                        false, this));

    m_test = makeHostButton(QStringLiteral("filled"),
                            input.testing ? l10n.pick(u"Playing test for 2 seconds…", u"Đang phát thử trong 2 giây…")
                                          : l10n.pick(u"Play 2-second test", u"Phát thử 2 giây"),
                            this, input.testing ? HostGlyph::busy : HostGlyph::speaker);
    m_test->setObjectName(QStringLiteral("HostListenTest"));
    // Needs an output that can be used now and no test in progress, so a press during the chime
    // cannot start a second one.
    m_test->setEnabled(selectedUsable && !input.testing);
    connect(m_test, &QPushButton::clicked, this, [test = std::move(test)] {
        if (test)
            test();
    });
    auto *testRow = new QHBoxLayout;
    testRow->addWidget(m_test);
    testRow->addStretch(1);
    column->addLayout(testRow);

    m_heard = new QCheckBox(l10n.pick(u"I heard it in the correct area", u"Tôi đã nghe thấy tại đúng khu vực"), this);
    m_heard->setObjectName(QStringLiteral("HostHeardBox"));
    // An acknowledgement counts only together with a passed test: if the state still holds one
    // from before but the test has not passed, the box is empty. This comes before the connect, so
    // setting it is not reported as the user's answer.
    m_heard->setChecked(input.passed && input.acknowledged);
    // There is nothing to confirm before a test has passed, nor while another one runs.
    m_heard->setEnabled(input.passed && !input.testing);
    connect(m_heard, &QCheckBox::toggled, this, [acknowledge = std::move(acknowledge)](bool checked) {
        if (acknowledge)
            acknowledge(checked);
    });
    column->addWidget(m_heard);
    m_heardSubtitle = makeHostLabel(
        QStringLiteral("hint"),
        input.passed ? l10n.pick(u"Test finished. Tick the box if you heard it in the right area.",
                                 u"Đã phát xong. Đánh dấu nếu bạn nghe thấy ở đúng khu vực.")
                     : l10n.pick(u"Optional — you can continue without playing the chime.",
                                 u"Không bắt buộc — bạn có thể tiếp tục mà không phát thử."),
        this, true);
    m_heardSubtitle->setObjectName(QStringLiteral("HostHeardSubtitle"));
    m_heardSubtitle->setContentsMargins(30, 0, 0, 0);
    // The hint is a separate label that assistive tools would not connect with the check box, so
    // its text is attached to the box as well.
    m_heard->setAccessibleDescription(m_heardSubtitle->text());
    column->addWidget(m_heardSubtitle);
}

// Looks for the zone's name in the selected location first and then in the completed registration,
// which is what remains if no location is selected. The fallback text keeps the summary from
// showing an empty cell.
QString hostSetupZoneName(const AppLocalizations &l10n, const HostSetupState &state)
{
    if (const auto location = state.selectedLocation())
        return location->zoneName;
    if (state.completion)
        return state.completion->zoneName;
    return l10n.pick(u"Unknown zone", u"Khu vực không xác định");
}

// Builds the output step from the state and wires its controls to the controller. The panel
// changes nothing itself: selecting, testing and acknowledging all go to the controller.
QWidget *makeHostOutputStep(const AppLocalizations &l10n, const HostSetupState &state,
                            HostSetupController &controller, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("HostOutputStep"));
    auto *column = makeHostPanelColumn(panel);
    column->addWidget(makeHostLabel(
        QStringLiteral("body"),
        state.completion ? l10n.pick(u"Choose an output for this player. No new registration is needed.",
                                     u"Chọn ngõ ra cho bộ phát này. Không cần đăng ký lại.")
                         : l10n.pick(u"Choose a free audio output on this computer.",
                                     u"Chọn một ngõ ra âm thanh đang trống trên máy tính này."),
        panel, true));
    // The summary needs an output to name, so it is left out until one is selected.
    if (const auto endpoint = state.selectedEndpoint())
        column->addWidget(
            new DeviceBindingSummary(l10n, hostSetupZoneName(l10n, state), state.deviceName, endpoint->label, panel));
    // Filled by position, so the order has to match the fields of OutputSelectionInput. The last
    // three are all flags, and a mix-up among them would still compile. The third value is the
    // registered player's id, if there is one, so that availability is judged for that player.
    OutputSelectionInput input{state.endpoints,
                               state.selectedEndpointId,
                               state.completion ? std::optional<QString>(state.completion->deviceId) : std::nullopt,
                               state.testingOutput,
                               state.listenTestPassed,
                               state.listenTestAcknowledged};
    // The callbacks live in the panel's widgets and may be called after the controller is gone.
    // The QPointer turns null then, and the controls do nothing.
    QPointer<HostSetupController> owner(&controller);
    column->addWidget(new OutputSelectionFields(
        l10n, input,
        [owner](const QString &token) {
            if (owner)
                owner->selectEndpoint(token);
        },
        [owner] {
            if (owner)
                spawn(owner->runListenTest(), QStringLiteral("playback_host.setup"));
        },
        [owner](bool value) {
            if (owner)
                owner->acknowledgeListenTest(value);
        },
        panel));
    return panel;
}

// ---- Reviews ----

namespace {

// The green notice with a check mark that both review steps use. It is not live, since it is part
// of the page and not an event to be announced.
QWidget *confirmationNotice(const QString &text, QWidget *parent)
{
    auto *notice = new HostTintedBox(QStringLiteral("teal"), HostGlyph::check, HostColours::kSuccess, text, false,
                                     parent);
    notice->setObjectName(QStringLiteral("HostConfirmationNotice"));
    return notice;
}

} // namespace

// Sums up what finishing the setup will do, before it is done. It only displays: the panel has no
// button, and no callback is passed in.
QWidget *makeHostSetupReviewStep(const AppLocalizations &l10n, const HostSetupState &state, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("HostSetupReviewStep"));
    auto *column = makeHostPanelColumn(panel);
    if (state.authorization)
        column->addWidget(makeHostLabel(QStringLiteral("muted"),
                                        l10n.pick(u"Customer: ", u"Khách hàng: ") + state.authorization->customerName,
                                        panel, true));
    // A name in the state wins over the one from the registration, and the fallback is used only
    // when both are missing. For an unfinished player picked up again, the name may thus come from
    // the completion.
    const QString player = !state.deviceName.isEmpty() ? state.deviceName
                           : state.completion          ? state.completion->deviceName
                                                       : l10n.pick(u"Unknown player", u"Bộ phát không xác định");
    const auto endpoint = state.selectedEndpoint();
    const QString output = endpoint ? endpoint->label : l10n.pick(u"No output bound", u"Chưa gắn ngõ ra");
    column->addWidget(new DeviceBindingSummary(l10n, hostSetupZoneName(l10n, state), player, output, panel));
    QString notice;
    // A player that is already registered does not use up another place, so no count is shown.
    // Otherwise the notice states the present usage, such as "You are using 2 of 5", which does
    // not yet include the player being added.
    if (state.completion) {
        notice = l10n.pick(u"Finishes this player's output. It does not use another registration.",
                           u"Hoàn tất ngõ ra cho bộ phát này. Không dùng thêm lượt đăng ký nào.");
    } else {
        const auto location = state.selectedLocation();
        // Without a selected location both numbers read 0 instead of leaving a gap in the
        // sentence.
        const QString registered = QString::number(location ? location->registeredCount : 0);
        const QString allowed = QString::number(location ? location->allowedCount : 0);
        notice = l10n.isVietnamese()
                     ? QString(u"Thêm một bộ phát. Bạn đang dùng " + registered + u'/' + allowed + u'.')
                     : QString(u"Adds one player. You are using " + registered + u" of " + allowed + u'.');
    }
    column->addWidget(confirmationNotice(notice, panel));
    column->addWidget(makeHostLabel(QStringLiteral("muted"),
                                    l10n.pick(u"Finishing setup does not start music.",
                                              u"Hoàn tất thiết lập sẽ không tự phát nhạc."),
                                    panel, true));
    return panel;
}

// Shows the change of mode as "One player to Multiple players on this computer", with the existing
// mode first and the selected one second. A mode missing from the state reads as "One player", as
// hostUsageModeName() defines it.
QWidget *makeHostModeReviewStep(const AppLocalizations &l10n, const HostSetupState &state, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("HostModeReviewStep"));
    auto *column = makeHostPanelColumn(panel);
    auto *change = makeHostLabel(QStringLiteral("modeTitle"),
                                 hostUsageModeName(l10n, state.existingUsageMode) + l10n.pick(u" to ", u" thành ") +
                                     hostUsageModeName(l10n, state.selectedUsageMode),
                                 panel, true);
    change->setObjectName(QStringLiteral("HostModeChange"));
    column->addWidget(change);
    column->addWidget(confirmationNotice(l10n.pick(u"Only the start screen changes. Players, schedules, queues and "
                                                   u"downloads stay as they are.",
                                                   u"Chỉ màn hình khởi đầu thay đổi. Bộ phát, lịch, hàng đợi và nhạc "
                                                   u"đã tải vẫn giữ nguyên."),
                                         panel));
    return panel;
}

// Builds the last step, with buttons that depend on the usage mode: the player list and "Add
// player" for multiple players, a single start button otherwise. A state without a mode gets the
// single form, in which addPlayer is not used.
QWidget *makeHostCompletionStep(const AppLocalizations &l10n, const HostSetupState &state, std::function<void()> open,
                                std::function<void()> addPlayer, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("HostCompletionStep"));
    auto *column = makeHostPanelColumn(panel, 16);
    column->addWidget(makeHostGlyphLabel(HostGlyph::check, HostColours::kSuccess, 56, panel), 0, Qt::AlignLeft);
    column->addWidget(makeHostLabel(QStringLiteral("body"),
                                    l10n.pick(u"Setup is complete. Music has not started.",
                                              u"Thiết lập đã hoàn tất. Nhạc chưa được bắt đầu."),
                                    panel, true));
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    if (state.selectedUsageMode == UsageMode::multi) {
        auto *openList = makeHostButton(QStringLiteral("filled"),
                                        l10n.pick(u"Open player list", u"Mở danh sách bộ phát"), panel);
        openList->setObjectName(QStringLiteral("HostCompletionOpen"));
        // The panel is the context object, so the connection ends when either the button or the
        // panel is destroyed. `open` may be moved in both branches because only one of them runs.
        QObject::connect(openList, &QPushButton::clicked, panel, std::move(open));
        auto *add = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Add player", u"Thêm bộ phát"), panel,
                                   HostGlyph::add);
        add->setObjectName(QStringLiteral("HostCompletionAdd"));
        QObject::connect(add, &QPushButton::clicked, panel, std::move(addPlayer));
        row->addWidget(openList);
        row->addWidget(add);
    } else {
        auto *start = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Start using", u"Bắt đầu sử dụng"), panel);
        // The same object name as the list button in the other branch: a lookup by name finds the
        // button that leaves the setup whatever the mode.
        start->setObjectName(QStringLiteral("HostCompletionOpen"));
        QObject::connect(start, &QPushButton::clicked, panel, std::move(open));
        row->addWidget(start);
    }
    row->addStretch(1);
    column->addLayout(row);
    return panel;
}

} // namespace qavi
