/*
 * Builds a one-row bar with a back button, two stacked text lines and a settings button, and fills
 * it from a device context. The constructor creates the widgets without texts; setContext supplies
 * the labels, tooltips and accessible names, and can be called again whenever the context or
 * language changes. The buttons are connected once and reach their callbacks through the stored
 * context, so a new context needs no reconnecting.
 */
#include "app/host/device_context_bar.h"

#include "features/playback_host/presentation/widgets/host_glyphs.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace qavi {

DeviceContextBar::DeviceContextBar(QWidget *parent) : QFrame(parent)
{
    // The style sheet selects by this name and by the output label's name, so renaming either
    // loses its styling. The output rule names an extra id, which makes it win over the general
    // label rule.
    setObjectName(QStringLiteral("DeviceContextBar"));
    setMinimumHeight(kMinimumHeight);
    setStyleSheet(QStringLiteral("#DeviceContextBar { background: #1B1F26; border-bottom: 1px solid #2C313A; }"
                                 "#DeviceContextBar QLabel { color: #E8EAED; font-size: 13px; }"
                                 "#DeviceContextBar QLabel#DeviceContextOutput { color: #A9AFB8; font-size: 12px; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    m_back = makeHostIconButton(HostGlyph::back, QString(), this);
    m_back->setObjectName(QStringLiteral("DeviceContextBack"));
    // The callback is looked up at click time, so the latest context applies; before the first
    // setContext, or with an empty callback, a click does nothing.
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (m_context.backToPlayerList)
            m_context.backToPlayerList();
    });
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::RichText);
    m_output = new QLabel(this);
    // Plain text shows any markup in an output's name literally, so setContext can pass it without
    // escaping, unlike the title.
    m_output->setTextFormat(Qt::PlainText);
    m_output->setObjectName(QStringLiteral("DeviceContextOutput"));
    texts->addWidget(m_title);
    texts->addWidget(m_output);
    m_computer = makeHostIconButton(HostGlyph::computer, QString(), this);
    m_computer->setObjectName(QStringLiteral("DeviceContextComputer"));
    connect(m_computer, &QToolButton::clicked, this, [this] {
        if (m_context.openComputerSettings)
            m_context.openComputerSettings();
    });
    row->addWidget(m_back);
    row->addLayout(texts, 1);
    row->addWidget(m_computer);
}

void DeviceContextBar::setContext(const DeviceShellContext &context, const AppLocalizations &l10n)
{
    m_context = context;
    // Only a missing label gets the fallback text; a label that is present but empty is shown as
    // empty.
    const QString output = context.outputLabel.value_or(l10n.pick(u"No output bound", u"Chưa gắn ngõ ra"));
    // The names come from the service: escaped, never markup.
    m_title->setText(context.zoneLabel.toHtmlEscaped() + u" / <b>" + context.playerLabel.toHtmlEscaped() + u"</b>");
    m_output->setText(l10n.pick(u"Output: ", u"Ngõ ra: ") + output);
    // Icon-only buttons: the tooltip is also what assistive technology reads out.
    for (const auto &[button, label] : {std::pair{m_back, l10n.pick(u"Back to the player list", u"Quay lại danh sách bộ phát")},
                                        std::pair{m_computer, l10n.pick(u"Open computer settings", u"Mở cài đặt máy tính")}}) {
        button->setToolTip(label);
        button->setAccessibleName(label);
    }
    // One arg call with all three values replaces the markers in a single pass, so a zone named
    // "%2" is kept as it is and does not take in the player's name.
    setAccessibleName(l10n.pick(u"Zone %1, player %2, output %3", u"Khu vực %1, bộ phát %2, ngõ ra %3")
                          .arg(context.zoneLabel, context.playerLabel, output));
}

} // namespace qavi
