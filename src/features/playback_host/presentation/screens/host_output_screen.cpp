/*
 * Lets the user move one player to another audio output, redrawing the page from stored fields as
 * they change. Snapshots, language changes, the user's choices and finished tasks update those
 * fields and call rebuild(), which replaces the body and keeps the frame around it where it can.
 * Listing, sound test and rebind run as coroutines that hold the page weakly and write their
 * outcome back to it. The outputs are first read when the player is seen paused, and that listing
 * is kept across snapshots. A successful save leads to the player's channels; a failed one leaves
 * the page open with a message.
 */
#include "features/playback_host/presentation/screens/host_output_screen.h"

#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/presentation/widgets/host_focus_place.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "features/player/domain/player_navigation.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace qavi {

namespace {
const QString kTag = QStringLiteral("playback_host.output");
} // namespace

// The page's asynchronous steps; each looks again whether the page is still open when it resumes.
class HostOutputScreenTasks {
public:
    // `reading` is the value m_reading had when this listing started. Were reading 2 begun while 1
    // is still out, 1 would no longer match m_reading when it answers, and its older endpoints
    // would be dropped instead of replacing the newer ones. An empty optional means the listing
    // failed; an empty list means it worked and found nothing, and counts as loaded.
    static Task<> readOutputs(QPointer<HostOutputScreen> page, HostPresentationPort *port, int reading)
    {
        auto listing = listEndpointsOrNone(*port);
        const std::optional<QList<HostAudioEndpoint>> listed = co_await std::move(listing);
        if (!page || page->m_reading != reading)
            co_return;
        page->m_inventory = listed ? HostOutputScreen::Inventory::loaded : HostOutputScreen::Inventory::failed;
        page->m_endpoints = listed.value_or(QList<HostAudioEndpoint>());
        page->rebuild();
    }

    // The id and the token are taken by value, so they stay valid while the task is suspended,
    // even if the selection changes or the page is deleted.
    static Task<> test(QPointer<HostOutputScreen> page, HostPresentationPort *port, QString deviceId, QString token)
    {
        bool passed = true;
        try {
            // The player's own output is offered too, and may be tested.
            Task<void> chime = port->playListenTest(token, HostOutputScreen::kListenTestDuration, deviceId);
            co_await std::move(chime);
        } catch (...) {
            // The failure is kept as a flag and handled below, after the check that the page still
            // exists. If the page has closed meanwhile, the failure is dropped with it.
            passed = false;
        }
        if (!page)
            co_return;
        if (passed) {
            if (page->m_selection != token)
                co_return;
            page->m_testing = false;
            page->m_tested = true;
        } else {
            page->m_testing = false;
            page->m_failed = true;
        }
        page->rebuild();
    }

    // Binds the player to the output behind `token`. Runs after save() has set m_committing, which
    // keeps a second save from starting while this one is out.
    static Task<> save(QPointer<HostOutputScreen> page, HostPresentationPort *port, QString deviceId, QString token)
    {
        bool saved = true;
        try {
            Task<void> rebind = port->rebindOutput(deviceId, token);
            co_await std::move(rebind);
        } catch (...) {
            saved = false;
        }
        if (!page)
            co_return;
        // m_committing stays true on success, so a snapshot that arrives before the page is left
        // cannot enable Save or Cancel again.
        if (saved) {
            if (page->m_context.go)
                page->m_context.go(page->channels());
            co_return;
        }
        // The selection and the test result are left as they were, so the user can press Save
        // again for the same output.
        page->m_committing = false;
        page->m_failed = true;
        page->rebuild();
    }
};

HostOutputScreen::HostOutputScreen(HostScreenContext context, QString deviceId, QWidget *parent,
                                   HostFrame::Confirm confirmExit)
    : QWidget(parent), m_context(std::move(context)), m_deviceId(std::move(deviceId)),
      m_confirmExit(std::move(confirmExit))
{
    setObjectName(QStringLiteral("HostOutputScreen"));
    setStyleSheet(hostPageStyleSheet() + hostFormStyleSheet());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_context.locale)
        connect(m_context.locale, &LocaleController::changed, this, [this] {
            // A flag rather than a redraw on the spot, because rebuild() may be put off by an open
            // popup or by a pass already running. It stays set until rebuildNow() takes it.
            m_renewFrame = true;
            rebuild();
        });
    // With a port the first drawing comes from present(), once a snapshot is delivered. Without
    // one no snapshot will come, so the page is drawn here and shows the waiting sign.
    if (m_context.port)
        m_context.port->watchSnapshots(this, [this](const HostPresentationSnapshot &s) { present(s); });
    else
        rebuild();
}

QString HostOutputScreen::channels() const
{
    return DevicePlayerRouteBuilder(m_deviceId).channels();
}

// The snapshot is stored even when the redraw has to wait for a popup, so for a while the fields
// can be newer than what the page shows. save() relies on the stored one.
void HostOutputScreen::present(const HostPresentationSnapshot &snapshot)
{
    m_snapshot = snapshot;
    rebuild();
}

void HostOutputScreen::readOutputs()
{
    if (!m_context.port)
        return;
    // Set before the task is spawned: a listing that answers at once writes loaded or failed,
    // which must not be overwritten afterwards. Leaving idle also keeps the next rebuild from
    // starting another listing.
    m_inventory = Inventory::loading;
    spawn(HostOutputScreenTasks::readOutputs(QPointer<HostOutputScreen>(this), m_context.port, ++m_reading), kTag);
}

// The test result, the acknowledgement and the error belonged to the output picked before, so a
// new pick clears them together. Otherwise output B would show as tested because A was.
void HostOutputScreen::select(const QString &token)
{
    m_selection = token;
    m_tested = false;
    m_acknowledged = false;
    m_failed = false;
    rebuild();
}

// Plays the chime on the picked output. A press without a selection or during a running test does
// nothing.
void HostOutputScreen::test()
{
    if (!m_selection || m_testing || !m_context.port)
        return;
    // The flags are set and drawn before the task starts, as it may finish at once and its result
    // has to be written last.
    m_testing = true;
    m_tested = false;
    m_acknowledged = false;
    m_failed = false;
    rebuild();
    spawn(HostOutputScreenTasks::test(QPointer<HostOutputScreen>(this), m_context.port, m_deviceId, *m_selection), kTag);
}

void HostOutputScreen::save()
{
    const HostDeviceView *row = m_snapshot ? m_snapshot->device(m_deviceId) : nullptr;
    // Repeats the conditions that enable the Save button, because the button is only as new as the
    // last rebuild, while the player may have started playing in a later snapshot. Neither
    // m_tested nor m_acknowledged is asked for, so this guard lets an untested output through.
    if (!row || row->playing || !m_selection || m_testing || m_committing || !m_context.port)
        return;
    m_committing = true;
    m_failed = false;
    rebuild();
    spawn(HostOutputScreenTasks::save(QPointer<HostOutputScreen>(this), m_context.port, m_deviceId, *m_selection),
          kTag);
}

void HostOutputScreen::rebuild()
{
    // While a popup of the column is open the redraw is handed over as a callback and this call
    // ends, so the widgets under the popup are not replaced.
    if (m_column && m_column->waitForPopup([this] { rebuild(); }))
        return;
    // A call from inside rebuildNow(), such as a listing that answers at once, must not tear down
    // the half-built page. It leaves a note, and the loop below runs another pass.
    if (m_rebuilding) {
        m_rebuildAgain = true;
        return;
    }
    m_rebuilding = true;
    do {
        // Cleared before the pass, not after, so that a request made during it is kept. Several
        // requests in one pass lead to one more pass.
        m_rebuildAgain = false;
        rebuildNow();
    } while (m_rebuildAgain);
    m_rebuilding = false;
}

void HostOutputScreen::rebuildNow()
{
    const AppLocalizations l10n = m_context.l10n();
    const HostDeviceView *row = m_snapshot ? m_snapshot->device(m_deviceId) : nullptr;
    // These point into the body that is about to go. Parts this pass does not build stay null,
    // which is what the accessors report for them.
    m_picker = nullptr;
    m_pauseCard = nullptr;
    m_pauseButton = nullptr;
    m_save = nullptr;
    m_cancel = nullptr;
    m_retry = nullptr;
    m_error = nullptr;
    // Where the keys are, read before anything of the page is hidden; given back once it is rebuilt.
    const HostFocusPlace focus(this);
    focus.release(m_body);
    // A new language: the frame is drawn again too.
    const bool renewFrame = std::exchange(m_renewFrame, false);
    if ((renewFrame || !row) && m_frame)
        focus.release(m_frame);
    // What is replaced may hold the button whose press led here.
    if (m_body) {
        m_body->hide();
        m_body->deleteLater();
        m_body = nullptr;
    }
    if (renewFrame && m_frame) {
        m_frame->hide();
        m_frame->deleteLater();
        m_frame = nullptr;
    }
    // No snapshot yet, or the player is not in it. The frame goes too, so the first pass that
    // finds the player again takes the branch that builds a new frame and column.
    if (!row) {
        if (m_frame) {
            m_frame->hide();
            m_frame->deleteLater();
            m_frame = nullptr;
        }
        m_body = makeHostWaiting(this);
        layout()->addWidget(m_body);
        return;
    }
    // The frame, its host widget and the column are built together and outlive the body. A later
    // snapshot is passed to the existing frame, and only the body is built anew.
    if (!m_frame) {
        m_host = new QWidget;
        auto *hostLayout = new QVBoxLayout(m_host);
        hostLayout->setContentsMargins(0, 0, 0, 0);
        m_column = new HostPageColumn(860, m_host);
        hostLayout->addWidget(m_column);
        m_frame = new HostFrame(m_context, *m_snapshot, m_host, true, this, m_confirmExit);
        layout()->addWidget(m_frame);
        // Shown now, not once the event loop is back, so that the rebuilt page's controls can take
        // the keys below.
        m_frame->show();
    } else {
        m_frame->setSnapshot(*m_snapshot);
    }

    // A usage mode that is not set compares unequal to multi, so the page then uses the wording
    // for a single player.
    const bool multi = m_snapshot->usageMode() == UsageMode::multi;
    QBoxLayout *column = m_column->renew();
    // Kept so that the next pass can hide and delete this body before asking the column for a new
    // one.
    m_body = m_column->body();
    QWidget *page = column->parentWidget();

    column->addWidget(makeHostPageHeader(l10n, l10n.pick(u"Change audio output", u"Đổi ngõ ra âm thanh"),
                                         [this] {
                                             if (m_context.go)
                                                 m_context.go(channels());
                                         },
                                         page));
    column->addWidget(makeHostLabel(
        QStringLiteral("body"),
        multi ? l10n.pick(u"Only this player pauses. Nothing changes until you test and save the new output.",
                          u"Chỉ bộ phát này tạm dừng. Không có gì thay đổi cho đến khi bạn kiểm tra và lưu ngõ ra "
                          u"mới.")
              : l10n.pick(u"Music pauses while you change it. Nothing changes until you test and save the new output.",
                          u"Nhạc tạm dừng trong lúc đổi. Không có gì thay đổi cho đến khi bạn kiểm tra và lưu ngõ "
                          u"ra mới."),
        page, true));
    const QString current = row->outputLabel.value_or(l10n.pick(u"No output bound", u"Chưa gắn ngõ ra"));
    if (multi) {
        column->addWidget(new DeviceBindingSummary(l10n, row->zoneName, row->deviceName, current, page));
    } else {
        auto *binding = makeHostLabel(QStringLiteral("tileTitle"), l10n.pick(u"Output", u"Ngõ ra") + u": " + current,
                                      page, true);
        binding->setObjectName(QStringLiteral("HostCurrentOutput"));
        column->addWidget(binding);
    }

    // While the player plays, the card stands in place of the picker and no listing is started. A
    // snapshot that shows the player paused brings the picker.
    if (row->playing) {
        auto *card = new QFrame(page);
        card->setObjectName(QStringLiteral("HostPauseRequired"));
        card->setProperty("role", QStringLiteral("card"));
        auto *cardRow = new QHBoxLayout(card);
        cardRow->setContentsMargins(16, 14, 16, 14);
        cardRow->setSpacing(14);
        cardRow->addWidget(makeHostGlyphLabel(HostGlyph::pause, HostColours::kWarning, 26, card), 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(3);
        const QString title = multi ? l10n.pick(u"Pause this player first", u"Tạm dừng bộ phát này trước")
                                    : l10n.pick(u"Pause the music first", u"Tạm dừng nhạc trước");
        const QString subtitle =
            multi ? l10n.pick(u"Pause it to run the sound test. Other players keep playing.",
                              u"Tạm dừng để chạy kiểm tra âm thanh. Các bộ phát khác vẫn phát.")
                  : l10n.pick(u"Pause it to run the sound test.", u"Tạm dừng để chạy kiểm tra âm thanh.");
        texts->addWidget(makeHostLabel(QStringLiteral("tileTitle"), title, card, true));
        texts->addWidget(makeHostLabel(QStringLiteral("tileSub"), subtitle, card, true));
        cardRow->addLayout(texts, 1);
        m_pauseButton = makeHostButton(QStringLiteral("filled"), l10n.pick(u"Pause", u"Tạm dừng"), card,
                                       HostGlyph::pause);
        m_pauseButton->setObjectName(QStringLiteral("HostPauseForOutput"));
        // A failed pause leaves the card; the next snapshot shows whatever the player did.
        connect(m_pauseButton, &QPushButton::clicked, this, [this] {
            if (m_context.port)
                spawn(m_context.port->togglePlayback(m_deviceId), kTag);
        });
        cardRow->addWidget(m_pauseButton, 0, Qt::AlignVCenter);
        card->setAccessibleName(title + u". " + subtitle);
        m_pauseCard = card;
        column->addWidget(card);
    } else {
        // Only the first paused pass starts a listing. Later passes reuse m_endpoints, since a new
        // listing would make the earlier selection tokens unusable, the one in m_selection
        // included. The switch reads m_inventory after this call, so a listing that answered at
        // once is shown in this same pass.
        if (m_inventory == Inventory::idle)
            readOutputs();
        switch (m_inventory) {
        case Inventory::idle:
        case Inventory::loading:
            column->addWidget(makeHostWaiting(page));
            break;
        case Inventory::failed: {
            auto *failed = new QWidget(page);
            failed->setObjectName(QStringLiteral("HostInventoryError"));
            auto *centre = new QVBoxLayout(failed);
            auto *text = makeHostLabel(QStringLiteral("body"),
                                       l10n.pick(u"Could not read the audio outputs.",
                                                 u"Không đọc được các ngõ ra âm thanh."),
                                       failed, true);
            text->setAlignment(Qt::AlignCenter);
            centre->addWidget(text);
            m_retry = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Try again", u"Thử lại"), failed,
                                     HostGlyph::refresh);
            m_retry->setObjectName(QStringLiteral("HostInventoryRetry"));
            connect(m_retry, &QPushButton::clicked, this, [this] {
                readOutputs();
                // readOutputs() draws nothing until its answer arrives, so this call replaces the
                // error with the waiting sign.
                rebuild();
            });
            centre->addWidget(m_retry, 0, Qt::AlignCenter);
            column->addWidget(failed);
            break;
        }
        case Inventory::loaded:
            // The picker is replaced on each pass, so what it must remember lives in the page's
            // fields and is handed in again here. Its three callbacks change those fields and
            // redraw.
            m_picker = new OutputSelectionFields(
                l10n,
                OutputSelectionInput{m_endpoints, m_selection, m_deviceId, m_testing, m_tested, m_acknowledged},
                [this](const QString &token) { select(token); }, [this] { test(); },
                [this](bool value) {
                    m_acknowledged = value;
                    rebuild();
                },
                page);
            column->addWidget(m_picker);
            break;
        }
    }

    // A failed sound test sets this flag as well as a failed save. Picking an output, starting a
    // test or starting a save clears it.
    if (m_failed) {
        auto *error = makeHostLabel(QStringLiteral("warningText"),
                                    l10n.pick(u"The new output was not saved. The previous binding remains unchanged.",
                                              u"Ngõ ra mới chưa được lưu. Liên kết trước đó không thay đổi."),
                                    page, true);
        error->setObjectName(QStringLiteral("HostOutputNotSaved"));
        m_error = error;
        column->addWidget(error);
    }

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    m_cancel = makeHostButton(QStringLiteral("outlined"), l10n.pick(u"Cancel", u"Huỷ"), page);
    m_cancel->setObjectName(QStringLiteral("HostOutputCancel"));
    // The page cannot be cancelled once the rebind is under way; a failed save enables the button
    // again.
    m_cancel->setEnabled(!m_committing);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_context.go)
            m_context.go(channels());
    });
    const QString saveLabel = l10n.pick(u"Save new output", u"Lưu ngõ ra mới");
    // While saving, the button shows a busy glyph without text. The accessible name below keeps
    // the label, so a screen reader can still name the button.
    m_save = makeHostButton(QStringLiteral("filled"), m_committing ? QString() : saveLabel, page,
                            m_committing ? std::optional(HostGlyph::busy) : std::nullopt);
    m_save->setObjectName(QStringLiteral("HostOutputSave"));
    m_save->setAccessibleName(saveLabel);
    m_save->setMinimumWidth(150);
    m_save->setEnabled(!row->playing && m_selection && !m_testing && !m_committing);
    connect(m_save, &QPushButton::clicked, this, &HostOutputScreen::save);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_save);
    column->addLayout(buttons);
    column->addStretch(1);
    m_column->settle();
    // The first pass that shows the player puts the keys on the first control. Later ones return
    // them to the place read at the start of the pass, so a snapshot does not move the user around
    // the page.
    if (!m_focusPlaced) {
        m_focusPlaced = true;
        focusFirstHostControl(m_body);
    } else {
        m_column->giveFocusBack(focus);
    }
}

} // namespace qavi
