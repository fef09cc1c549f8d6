// The recovery page's panel: what needs recovering; after a failed try that may pass, why it failed
// and what setting the setup aside instead would leave; for an unfinished setup that can only be set
// aside, what it left.

#include "features/playback_host/presentation/widgets/host_setup_panels.h"

#include "core/theme/app_theme.h"
#include "l10n/app_localizations.h"

#include <QBoxLayout>
#include <QLabel>

namespace qavi {

namespace {

// Puts a name in curly double quotes for use inside a sentence, with the same marks in both
// languages. Lobby comes back as seven characters, and an empty name as the two marks alone, so
// the result is never empty.
QString quotedName(const QString &name)
{
    return u"\u201C" + name + u"\u201D";
}

// What an unfinished setup that can only be set aside left, and what setting it aside does.
QString leftoverText(const AppLocalizations &l10n, const HostSetupLeftover &leftover)
{
    // The tests run from the most specific reason to the least, and the first match wins. The last
    // branch is reached only with a draft that is neither damaged nor none and with a record
    // present. Fixed texts go through pick, English first and Vietnamese second. Texts with a name
    // inside branch on isVietnamese instead, where the Vietnamese comes first, so take care with
    // the order when editing.
    QString found;
    // Tested before the draft and the record: once the player is gone at the service, their state
    // no longer matters to the reader.
    if (leftover.registered && leftover.registered->removedAtService) {
        // The one reason: nothing of it is left at the service to finish, remove or take over.
        const QString name = quotedName(leftover.registered->name);
        // The explicit QString gives both arms of the conditional the same type, whatever type the
        // chain of + yields.
        found = l10n.isVietnamese()
                    ? QString(u"Dịch vụ không còn bộ phát " + name
                              + u" mà lần thiết lập còn dở đã tạo, nên không thể hoàn tất lần thiết lập đó.")
                    : QString(u"The service no longer has the player " + name
                              + u" that the unfinished setup made, so that setup cannot be finished.");
    } else if (leftover.draft == HostSetupLeftover::Draft::damaged)
        found = l10n.pick(u"The record of the unfinished setup is damaged, so that setup cannot be finished.",
                          u"Bản ghi của lần thiết lập còn dở bị hỏng nên không thể hoàn tất.");
    else if (leftover.draft == HostSetupLeftover::Draft::none)
        found = l10n.pick(u"An unfinished setup left its registration on this computer, but not the details of "
                          u"the player, so that setup cannot be finished.",
                          u"Lần thiết lập còn dở chỉ để lại phần đăng ký trên máy này, không còn thông tin bộ "
                          u"phát, nên không thể hoàn tất.");
    else if (!leftover.record)
        found = l10n.pick(u"An unfinished setup left the details of the player on this computer, but not its "
                          u"registration, so that setup cannot be finished.",
                          u"Lần thiết lập còn dở chỉ để lại thông tin bộ phát trên máy này, không còn phần đăng "
                          u"ký, nên không thể hoàn tất.");
    else
        found = l10n.pick(u"The unfinished setup could not be finished with the service.",
                          u"Không thể hoàn tất lần thiết lập còn dở với dịch vụ.");
    // Every branch above ends with a full stop and no space, so the separating space is added
    // here, once for all of them.
    return found + u' '
        + l10n.pick(u"Set it aside to add the player again.", u"Hãy gác lại để thêm lại bộ phát.");
}

// The player the service already made for it, so that staff can remove it in the dashboard.
QString registeredLeftoverText(const AppLocalizations &l10n, const HostLeftoverPlayer &player)
{
    const QString name = quotedName(player.name);
    // An empty zone means that no zone name is known. A known one has at least its two quotation
    // marks, so isEmpty() below tells the two cases apart.
    const QString zone = player.zoneName ? quotedName(*player.zoneName) : QString();
    if (l10n.isVietnamese())
        return u"Dịch vụ đã tạo bộ phát " + name + (zone.isEmpty() ? QString() : QString(u" tại khu vực " + zone))
            + u". Nếu không cần, hãy xoá bộ phát này trên bảng điều khiển QAVI. Thiết lập lại với đúng tên và "
              u"khu vực này sẽ dùng tiếp bộ phát đó.";
    // With the player Lobby in the zone Ground floor the first sentence ends in the quoted Lobby,
    // the word in and the quoted zone. Without a zone it stops after the player's name, and the
    // full stop that opens the next piece closes it either way.
    return u"The service already created the player " + name + (zone.isEmpty() ? QString() : QString(u" in " + zone))
        + u". If you do not need it, remove it in the QAVI dashboard. Setting up this name in this zone again "
          u"takes it over.";
}

// Why the last try at the unfinished setup failed, when trying again may finish it.
QString retryText(const AppLocalizations &l10n, HostRecoveryRetry retry)
{
    // There is no default, so a compiler that checks switches over enums can point out a value
    // added later. Until such a value gets its own case, it falls through to the general text
    // after the switch.
    switch (retry) {
    case HostRecoveryRetry::refused:
        return l10n.pick(u"The service turned this try down, but did not say that the player was removed. This "
                         u"usually passes by itself. Try again in a moment.",
                         u"Dịch vụ đã từ chối lần thử này nhưng không cho biết bộ phát đã bị xoá. Việc này thường "
                         u"tự hết. Hãy thử lại sau giây lát.");
    case HostRecoveryRetry::unreachable:
        return l10n.pick(u"The service could not be reached. Check the internet connection on this computer, "
                         u"then try again.",
                         u"Không kết nối được với dịch vụ. Hãy kiểm tra kết nối internet trên máy này rồi thử lại.");
    case HostRecoveryRetry::outputMissing:
        return l10n.pick(u"The audio output chosen for this player is not connected. Connect it, then try again.",
                         u"Ngõ ra âm thanh đã chọn cho bộ phát này chưa được kết nối. Hãy kết nối rồi thử lại.");
    // Nothing more exact is known for this value, so it shares the general text below, which also
    // gives the function a result on every path.
    case HostRecoveryRetry::failed:
        break;
    }
    return l10n.pick(u"This try did not finish. Try again in a moment, or contact support if it keeps failing.",
                     u"Lần thử này chưa hoàn tất. Hãy thử lại sau giây lát, hoặc liên hệ hỗ trợ nếu vẫn lỗi.");
}

// What setting aside a setup that may still be finished leaves behind, said before it is chosen.
QString setAsideWarningText(const AppLocalizations &l10n, const std::optional<HostLeftoverPlayer> &player)
{
    // Without a known player it is open whether the service made one, so this text speaks of that
    // only as a possibility and names nothing. With a player, the texts below state it as a fact.
    if (!player)
        return l10n.pick(u"If you set this setup aside instead, you add the player again. Should the service have "
                         u"made it already, a setup under the same name and zone takes it over.",
                         u"Nếu gác lại thiết lập này, bạn sẽ thêm lại bộ phát. Nếu dịch vụ đã tạo bộ phát đó, "
                         u"thiết lập lại với đúng tên và khu vực sẽ dùng tiếp bộ phát đó.");
    const QString name = quotedName(player->name);
    // As in registeredLeftoverText, an empty zone stands for an unknown one and drops the words
    // about the zone from the sentence.
    const QString zone = player->zoneName ? quotedName(*player->zoneName) : QString();
    if (l10n.isVietnamese())
        return u"Nếu gác lại thiết lập này, bộ phát " + name + u" mà dịch vụ đã tạo"
            + (zone.isEmpty() ? QString() : QString(u" tại khu vực " + zone))
            + u" vẫn còn đăng ký trên dịch vụ. Nếu không cần, hãy xoá bộ phát này trên bảng điều khiển QAVI. "
              u"Thiết lập lại với đúng tên và khu vực này sẽ dùng tiếp bộ phát đó.";
    return u"If you set this setup aside instead, the player " + name + u" that the service already created"
        + (zone.isEmpty() ? QString() : QString(u" in " + zone))
        + u" stays registered there. If you do not need it, remove it in the QAVI dashboard. Setting up this "
          u"name in this zone again takes it over.";
}

// That setting aside loses nothing.
QWidget *keptNotice(const QString &text, QWidget *parent)
{
    auto *notice = new HostTintedBox(QStringLiteral("teal"), HostGlyph::check, HostColours::kSuccess, text, false,
                                     parent);
    // The object names in this panel are how style sheets and findChild can reach its parts, so
    // renaming one breaks whatever looks it up.
    notice->setObjectName(QStringLiteral("HostRecoveryKeptNotice"));
    return notice;
}

} // namespace

// Builds the panel once from the flags, top to bottom: the progress glyph while resuming, the main
// text, then the boxes about a leftover. Nothing here updates the texts afterwards, so other flags
// or another language need a new panel.
QWidget *makeHostRecoveryStep(const AppLocalizations &l10n, HostRecoveryFlags flags, QWidget *parent)
{
    // The parent owns the panel through Qt's object tree. With a null parent, the caller has to
    // delete it.
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("HostRecoveryStep"));
    auto *column = makeHostPanelColumn(panel);
    // The glyph depends on resuming alone, while the text below tests stalled first. With both
    // set, the glyph stands above the stalled text.
    if (flags.resuming) {
        auto *busy = makeHostGlyphLabel(HostGlyph::busy, AppTheme::kPrimary, 28, panel);
        busy->setObjectName(QStringLiteral("HostRecoveryProgress"));
        // Without an alignment the layout would stretch the glyph's widget over the full width of
        // the column.
        column->addWidget(busy, 0, Qt::AlignLeft);
    }
    QString text;
    // Several flags may be set at once, and the first match decides the text: an upgrade and a
    // leftover together give the upgrade text. A leftover that can be retried has no branch of its
    // own. It takes the last text, that the setup continues, and the boxes below add why the last
    // try failed.
    if (flags.stalled)
        text = l10n.pick(u"The upgrade of the existing player could not finish. Check the internet connection on "
                         u"this computer and try again. Schedules, queue and downloads stay as they are.",
                         u"Chưa hoàn tất được nâng cấp bộ phát hiện có. Hãy kiểm tra kết nối internet trên máy này "
                         u"rồi thử lại. Lịch, hàng đợi và nhạc đã tải vẫn giữ nguyên.");
    else if (flags.resuming)
        text = l10n.pick(u"Finishing the upgrade of the existing player. This needs the internet and continues on "
                         u"its own as soon as the connection is back. Schedules, queue and downloads stay as they "
                         u"are.",
                         u"Đang hoàn tất nâng cấp bộ phát hiện có. Bước này cần internet và sẽ tự tiếp tục ngay khi "
                         u"có kết nối. Lịch, hàng đợi và nhạc đã tải vẫn giữ nguyên.");
    else if (flags.upgrade)
        text = l10n.pick(u"Verify the existing player and confirm its output. Schedules, queue and downloads stay "
                         u"as they are.",
                         u"Xác thực bộ phát hiện có và xác nhận ngõ ra. Lịch, hàng đợi và nhạc đã tải vẫn giữ "
                         u"nguyên.");
    else if (flags.manifest)
        text = l10n.pick(u"The saved setup on this computer could not be read. The app rebuilds it from what is "
                         u"still on this computer. You do not need to register again.",
                         u"Không đọc được cài đặt đã lưu trên máy này. Ứng dụng sẽ dựng lại từ những gì còn trên "
                         u"máy. Không cần đăng ký lại.");
    else if (flags.leftover && !flags.leftover->retry)
        text = leftoverText(l10n, *flags.leftover);
    else
        text = l10n.pick(u"The app continues the unfinished setup. It does not create a new player.",
                         u"Ứng dụng sẽ tiếp tục lần thiết lập còn dở. Không tạo bộ phát mới.");
    // A setup that can only be set aside is the one thing the page speaks of.
    const bool onlySetAside = flags.leftover && !flags.leftover->retry;
    // The sentence put in front says the earlier setup must be finished first. For a setup that
    // can only be set aside this would contradict the text that it cannot be finished, so it is
    // left out there.
    if (flags.heldUpPlayer && !onlySetAside) {
        // Why the page the staff were on gave way to this one.
        const QString name = quotedName(*flags.heldUpPlayer);
        // The reason goes before the text already chosen, not in its place, so the reader learns
        // first why the page changed and then what happens next.
        text = (l10n.isVietnamese()
                    ? QString(u"Một lần thiết lập trước đó trên máy này chưa xong. Cần hoàn tất lần đó trước khi "
                              u"thiết lập " + name + u".")
                    : QString(u"An earlier setup on this computer was not finished. It must be finished before "
                              + name + u" can be set up."))
            + u' ' + text;
    }
    auto *label = makeHostLabel(QStringLiteral("body"), text, panel, true);
    label->setObjectName(QStringLiteral("HostRecoveryText"));
    column->addWidget(label);
    // A retry value means that trying again may succeed, so the panel shows two boxes: first the
    // reason for the failure, then what choosing to set aside would leave.
    if (flags.leftover && flags.leftover->retry) {
        auto *failed = new HostTintedBox(QStringLiteral("error"), HostGlyph::warning, HostColours::kWarning,
                                         retryText(l10n, *flags.leftover->retry), true, panel);
        failed->setObjectName(QStringLiteral("HostRecoveryFailure"));
        column->addWidget(failed);
        // The registered player is passed on as an optional, since setAsideWarningText has a
        // wording for either case.
        auto *warning = new HostTintedBox(QStringLiteral("neutral"), HostGlyph::warning, HostColours::kWarning,
                                          setAsideWarningText(l10n, flags.leftover->registered), false, panel);
        warning->setObjectName(QStringLiteral("HostRecoverySetAsideWarning"));
        column->addWidget(warning);
        // Returning here keeps the boxes below for setups that can only be set aside. They test
        // only for a leftover, so without this return a known player would be described twice and
        // the kept notice would appear as well.
        return panel;
    }
    // A player removed at the service is skipped: leftoverText has already said that it is gone,
    // and asking staff to remove it in the dashboard would make no sense.
    if (flags.leftover && flags.leftover->registered && !flags.leftover->registered->removedAtService) {
        auto *registered = new HostTintedBox(QStringLiteral("neutral"), HostGlyph::warning, HostColours::kWarning,
                                             registeredLeftoverText(l10n, *flags.leftover->registered), false, panel);
        registered->setObjectName(QStringLiteral("HostRecoveryRegisteredPlayer"));
        column->addWidget(registered);
    }
    // Shown for every leftover that gets this far, with or without a registered player.
    if (flags.leftover)
        column->addWidget(keptNotice(l10n.pick(u"A copy of everything it left stays on this computer for "
                                                       u"support.",
                                                       u"Một bản sao của mọi thứ còn lại vẫn được giữ trên máy này "
                                                       u"cho bộ phận hỗ trợ."),
                                             panel));
    // For example, a leftover with no retry, no draft and a registered player still at the service
    // gives three parts: the text, the box naming the player and the kept notice. With no leftover
    // at all, the text stands without any box.
    return panel;
}

} // namespace qavi
