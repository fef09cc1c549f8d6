/*
 * Shows one device's schedule and lets the user change and save it. ScheduleSection obtains the
 * device's shared editor and switches between loading, failure, read-only and editing pages as its
 * state changes; the editing page is a ScheduleEditorBody on the same editor. User actions go to
 * the editor, and its changed signal brings the result back through sync(), so the widgets mirror
 * the draft instead of holding one. Adding, editing, deleting and saving are coroutines that wait
 * on a sheet, a dialog or the editor, and they look things up again afterwards because the draft
 * may have moved or the widget gone.
 */
#include "features/schedule/presentation/schedule_section.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/widgets/action_snack_bar.h"
#include "core/widgets/muted_message.h"
#include "features/schedule/data/schedule_editor_family.h"
#include "features/schedule/domain/schedule_channel_library.h"
#include "features/schedule/presentation/schedule_overlay.h"
#include "features/schedule/presentation/schedule_style.h"
#include "features/schedule/presentation/schedule_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace qavi {

namespace {

QProgressBar *makeBusy(QWidget *parent, int width)
{
    auto *busy = new QProgressBar(parent);
    // An empty range puts Qt's progress bar in its indeterminate state, so no value ever has to be
    // set.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(width, 4);
    busy->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                       "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                            .arg(AppTheme::kBorderDim.name(), AppTheme::kPrimary.name()));
    return busy;
}

} // namespace

// ---- switch ----

ScheduleSwitch::ScheduleSwitch(QWidget *parent) : QCheckBox(parent)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ScheduleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset keeps the 1.2 px outline from being cut off at the widget's edge.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    const bool on = isChecked();
    painter.setPen(QPen(hasFocus() ? AppTheme::kText : (on ? AppTheme::kPrimary : AppTheme::kBorderDim), 1.2));
    painter.setBrush(on ? AppTheme::kPrimary : AppTheme::kSurface);
    painter.drawRoundedRect(track, radius, radius);
    // The knob keeps 3 px of distance from the track. In a 44 by 24 widget the track is 42 by 22
    // and the knob 16 wide, at x 24 when on (43 - 3 - 16) and at x 4 when off.
    const qreal diameter = track.height() - 6;
    const qreal x = on ? track.right() - 3 - diameter : track.left() + 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? AppTheme::kBackgroundBottom : AppTheme::kTextLight);
    painter.drawEllipse(QRectF(x, track.top() + 3, diameter, diameter));
}

// ---- notice and banner ----

ScheduleReadOnlyNotice::ScheduleReadOnlyNotice(const QString &title, const QString &message, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("ScheduleReadOnlyNotice"));
    setProperty("notice", true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(16);
    auto *badge = new QFrame(this);
    badge->setFixedSize(44, 44);
    // A radius of half the 44 px side turns the square frame into a circle.
    badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 22px; border: none;").arg(AppTheme::kSurface.name()));
    auto *badgeLayout = new QVBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->addWidget(new ScheduleGlyphView(ScheduleGlyph::lock, AppTheme::kPrimary, 22, badge), 0, Qt::AlignCenter);
    row->addWidget(badge, 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    column->addWidget(makeScheduleLabel(QStringLiteral("cardTitle"), title, this));
    m_message = makeScheduleLabel(QStringLiteral("note"), message, this);
    column->addWidget(m_message);
    row->addLayout(column, 1);
}

QString ScheduleReadOnlyNotice::message() const
{
    return m_message->text();
}

ScheduleUpdatedElsewhereBanner::ScheduleUpdatedElsewhereBanner(const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("ScheduleUpdatedElsewhereBanner"));
    setProperty("banner", true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 8, 10);
    row->setSpacing(10);
    row->addWidget(new ScheduleGlyphView(ScheduleGlyph::sync, AppTheme::kPrimary, 20, this));
    row->addWidget(makeScheduleLabel(QStringLiteral("note"),
                                     l10n.pick(u"This schedule was updated from somewhere else.",
                                               u"Lịch đã được cập nhật từ nơi khác"),
                                     this),
                   1);
    m_reload = new QPushButton(ScheduleTexts::reload(l10n), this);
    m_reload->setProperty("role", QStringLiteral("text"));
    m_reload->setCursor(Qt::PointingHandCursor);
    // The banner only passes the wish on; whoever owns it decides what reloading means.
    connect(m_reload, &QPushButton::clicked, this, &ScheduleUpdatedElsewhereBanner::reloadRequested);
    row->addWidget(m_reload);
}

// ---- editor body ----

ScheduleEditorBody::ScheduleEditorBody(std::shared_ptr<ScheduleEditor> editor, const ScheduleScreenServices &services,
                                       const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent), m_editor(std::move(editor)), m_services(services), m_l10n(l10n)
{
    setObjectName(QStringLiteral("ScheduleEditorBody"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    m_banner = new ScheduleUpdatedElsewhereBanner(m_l10n, this);
    // The click handler cannot wait, so the reload runs as a spawned task and its outcome shows up
    // through the editor's changed signal.
    connect(m_banner, &ScheduleUpdatedElsewhereBanner::reloadRequested, this,
            [this] { spawn(m_editor->reload(), QStringLiteral("schedule.editor")); });
    column->addWidget(m_banner);

    auto *header = new QFrame(this);
    header->setProperty("card", true);
    header->setObjectName(QStringLiteral("ScheduleHeaderCard"));
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(18, 14, 18, 14);
    auto *headerText = new QVBoxLayout;
    headerText->setSpacing(2);
    headerText->addWidget(makeScheduleLabel(QStringLiteral("cardTitle"), ScheduleTexts::playSchedule(m_l10n), header));
    headerText->addWidget(makeScheduleLabel(QStringLiteral("caption"), m_l10n.pick(u"Enable schedule", u"Kích hoạt lịch"),
                                            header));
    headerRow->addLayout(headerText, 1);
    m_switch = new ScheduleSwitch(header);
    m_switch->setAccessibleName(m_l10n.pick(u"Enable schedule", u"Kích hoạt lịch"));
    // clicked() comes from the user only, not from setChecked(), so sync() can move the switch
    // without writing the value back to the editor.
    connect(m_switch, &QCheckBox::clicked, this, [this](bool on) { m_editor->setEnabled(on); });
    headerRow->addWidget(m_switch);
    column->addWidget(header);

    m_zone = makeScheduleLabel(QStringLiteral("zone"), QString(), this);
    column->addWidget(m_zone);

    m_empty = makeScheduleLabel(QStringLiteral("muted"),
                                m_l10n.pick(u"No slots yet — add one to start scheduling.",
                                            u"Chưa có khung giờ nào — thêm một khung để bắt đầu lên lịch."),
                                this);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setContentsMargins(0, 18, 0, 18);
    column->addWidget(m_empty);

    m_cardColumn = new QVBoxLayout;
    m_cardColumn->setSpacing(10);
    column->addLayout(m_cardColumn);

    m_add = new QPushButton(ScheduleTexts::addSlot(m_l10n), this);
    m_add->setProperty("role", QStringLiteral("secondary"));
    m_add->setIcon(scheduleGlyphIcon(ScheduleGlyph::plus, AppTheme::kPrimary, 18));
    m_add->setCursor(Qt::PointingHandCursor);
    // Called without an index, addOrEdit() composes a new slot.
    connect(m_add, &QPushButton::clicked, this, [this] { spawn(addOrEdit(), QStringLiteral("schedule.editor")); });
    column->addWidget(m_add);

    m_error = makeScheduleLabel(QStringLiteral("error"), QString(), this);
    m_error->setObjectName(QStringLiteral("ScheduleErrorLine"));
    m_error->hide();
    column->addWidget(m_error);

    m_save = new QPushButton(m_l10n.pick(u"Save", u"Lưu"), this);
    m_save->setProperty("role", QStringLiteral("primary"));
    m_save->setCursor(Qt::PointingHandCursor);
    connect(m_save, &QPushButton::clicked, this, [this] { spawn(save(), QStringLiteral("schedule.editor")); });
    column->addWidget(m_save);
    // The layout sits on the button itself, so the progress bar appears in the middle of it;
    // sync() blanks the button's text meanwhile.
    auto *savingRow = new QHBoxLayout(m_save);
    m_saving = makeBusy(m_save, 48);
    savingRow->addWidget(m_saving, 0, Qt::AlignCenter);
    m_saving->hide();

    // The library is optional. Its playlists may arrive or be renamed after the cards were built,
    // so each change resolves the channel names again.
    if (m_services.library)
        m_libraryWatch = connect(&m_services.library->pickerPlaylists(), &ValueNotifierBase::changed, this,
                                 &ScheduleEditorBody::resolveChannels);
    // The first sync() comes last because it writes to widgets created above; later ones follow
    // the editor's signal.
    connect(m_editor.get(), &ScheduleEditor::changed, this, &ScheduleEditorBody::sync);
    sync();
}

ScheduleEditorBody::~ScheduleEditorBody()
{
    // Ends the watch before the members are destroyed. QObject would drop the connection too, but
    // only in its own destructor, after m_cards and m_metas are gone.
    disconnect(m_libraryWatch);
}

// Brings the widgets in line with the editor's data. Without data it returns early and leaves what
// was last shown.
void ScheduleEditorBody::sync()
{
    const ScheduleEditorData *data = m_editor->data();
    if (!data)
        return;
    m_banner->setVisible(data->serverHasNewerVersion);
    {
        // Keeps the programmatic change from reaching anything connected to the switch; the block
        // ends with this scope.
        const QSignalBlocker block(m_switch);
        m_switch->setChecked(data->enabled);
    }
    // The zone is mentioned only when it differs from the device's own, where the slot times could
    // otherwise be misread.
    if (zoneTimezoneDiffersFromDevice(data->timezone)) {
        m_zone->setText(m_l10n.pick(u"Zone time (", u"Giờ tại khu vực (") + data->timezone + u')');
        m_zone->show();
    } else {
        m_zone->hide();
    }
    m_empty->setVisible(data->entries.isEmpty());
    // Cards are rebuilt only when what they show changed, so toggling the switch or saving leaves
    // them alone. The order of the tests matters: the name comparison runs only after the lists
    // proved equal, hence equally long, so one index is valid in both.
    if (!m_cardsBuilt || data->entries != m_shownEntries
        || [&] {
               // Equality ignores the source schedule name; a card shows it.
               for (int i = 0; i < data->entries.size(); ++i) {
                   if (data->entries[i].sourceScheduleName != m_shownEntries[i].sourceScheduleName)
                       return true;
               }
               return false;
           }())
        rebuildCards(data->entries);
    const bool saving = data->saving;
    // A running save blocks a second one, and an unchanged draft has nothing to save.
    m_save->setEnabled(data->dirty() && !saving);
    m_save->setText(saving ? QString() : m_l10n.pick(u"Save", u"Lưu"));
    m_saving->setVisible(saving);
}

// Replaces all cards, remembers the entries they stand for so that sync() can compare against
// them, and then fills in the channel names.
void ScheduleEditorBody::rebuildCards(const QList<ScheduleEntry> &entries)
{
    for (ScheduleEntryCard *card : std::as_const(m_cards)) {
        // Deletion is deferred so that a card still handling a signal survives it; hiding takes
        // the old card out of the layout at once.
        card->hide();
        card->deleteLater();
    }
    m_cards.clear();
    m_shownEntries = entries;
    m_cardsBuilt = true;
    for (int index = 0; index < entries.size(); ++index) {
        auto *card = new ScheduleEntryCard(entries[index], m_l10n, this);
        // The card is found by its entry when acted on, since the draft may have moved meanwhile.
        const ScheduleEntry entry = entries[index];
        // Captures a copy of the entry, not its position, and looks for it in the draft at the
        // moment of the click. An entry that is no longer there gives none, and the click then
        // does nothing. Among equal entries the first one is found.
        auto indexOf = [this, entry]() -> std::optional<int> {
            const ScheduleEditorData *data = m_editor->data();
            if (!data)
                return std::nullopt;
            const qsizetype found = data->entries.indexOf(entry);
            return found < 0 ? std::nullopt : std::optional<int>(int(found));
        };
        connect(card, &ScheduleEntryCard::editRequested, this, [this, indexOf] {
            if (auto index = indexOf())
                spawn(addOrEdit(*index), QStringLiteral("schedule.editor"));
        });
        connect(card, &ScheduleEntryCard::deleteRequested, this, [this, indexOf] {
            if (auto index = indexOf())
                spawn(deleteAt(*index), QStringLiteral("schedule.editor"));
        });
        // Running needs no position in the draft, so the captured entry is passed on as it is.
        connect(card, &ScheduleEntryCard::runNowRequested, this, [this, entry] {
            if (m_services.runNow)
                m_services.runNow(entry);
        });
        m_cardColumn->addWidget(card);
        m_cards << card;
    }
    // Metas of channels no slot shows any more are let go.
    for (auto it = m_metas.begin(); it != m_metas.end();) {
        const bool used = std::any_of(entries.begin(), entries.end(),
                                      [&](const ScheduleEntry &e) { return e.channelId == it.key(); });
        // erase() already returns the following element, so the iterator is advanced only for a
        // meta that stays. Dropping the shared pointer releases this widget's hold on it.
        it = used ? std::next(it) : m_metas.erase(it);
    }
    // The new cards have no resolved channel yet. Metas for channels seen for the first time are
    // requested from here as well, after the unused ones were removed.
    resolveChannels();
}

// Runs after a rebuild, when the library changes and when a watched meta changes. It goes over all
// cards, as several slots may share a channel.
void ScheduleEditorBody::resolveChannels()
{
    for (ScheduleEntryCard *card : std::as_const(m_cards))
        card->setChannel(resolveChannel(card->entry().channelId));
}

// Finds the name for a channel in steps: the library's playlist with that id, then the channel's
// own detail, and finally the bare id. The flag in the result is true only for a channel reported
// as not found.
ScheduleChannelDisplay ScheduleEditorBody::resolveChannel(const QString &channelId)
{
    if (m_services.library) {
        if (const auto *playlists = m_services.library->pickerPlaylists().value().valueOrPrevious()) {
            for (const Playlist &playlist : *playlists) {
                if (playlist.id == channelId)
                    return ScheduleChannelDisplay{playlist.name, false};
            }
        }
    }
    if (!m_services.channelMeta)
        return ScheduleChannelDisplay{channelId, false};
    // A meta is requested once per channel and kept in m_metas, so repeated calls neither ask
    // again nor connect twice. Keeping it also keeps it watched: when its state changes,
    // resolveChannels() runs again and replaces the provisional id with the name.
    auto found = m_metas.constFind(channelId);
    if (found == m_metas.cend()) {
        auto meta = m_services.channelMeta(channelId);
        if (!meta)
            return ScheduleChannelDisplay{channelId, false};
        connect(meta.get(), &ValueNotifierBase::changed, this, &ScheduleEditorBody::resolveChannels);
        found = m_metas.insert(channelId, std::move(meta));
    }
    const AsyncValue<ChannelDetailMeta> &state = (*found)->value();
    if (state.hasData()) {
        // A detail without a name would leave the card blank, so the id stands in.
        const QString &name = state.valueOrPrevious()->playlist.name;
        return ScheduleChannelDisplay{name.isEmpty() ? channelId : name, false};
    }
    // Only this error prefix marks the channel as gone: for an id "abc" the card reads "abc · No
    // longer available". Other errors may pass, so they fall through to the plain id without the
    // mark.
    if (state.hasError() && state.errorMessage().startsWith(u"[not_found]"))
        return ScheduleChannelDisplay{channelId + u" · " + m_l10n.pick(u"No longer available", u"Không còn khả dụng"),
                                      true};
    return ScheduleChannelDisplay{channelId, false};
}

QString ScheduleEditorBody::errorLine() const
{
    // isVisible() is also false while a parent is hidden, as on a page not currently shown, so a
    // text that is set counts on its own.
    return m_error->isVisible() || !m_error->text().isEmpty() ? m_error->text() : QString();
}

void ScheduleEditorBody::setError(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

// Adds a slot, or with an index edits the one there. The form only composes an entry; checking it
// against the other slots happens here, and the draft stays untouched unless the whole list
// passes. Saving is a separate step.
Task<> ScheduleEditorBody::addOrEdit(std::optional<int> index)
{
    // The widget can be destroyed while the form is open. The guarded pointer tells whether it
    // still exists, and the shared pointer keeps the editor alive regardless.
    QPointer<ScheduleEditorBody> self(this);
    std::shared_ptr<ScheduleEditor> editor = m_editor;
    ScheduleFormArgs args;
    if (index) {
        const ScheduleEditorData *data = editor->data();
        // The index was found before this task started and is checked again before it is used.
        if (!data || *index < 0 || *index >= data->entries.size())
            co_return;
        args.initial = data->entries[*index];
    }
    // A copy of the slot as it was opened, taken before `args` is moved into the form; it
    // identifies the slot afterwards.
    const std::optional<ScheduleEntry> opened = args.initial;
    std::optional<ScheduleEntry> entry =
        co_await showScheduleEntryFormSheet(this, m_services.formServices(m_l10n), std::move(args));
    // Must come before any use of a member, since `this` may be gone after the wait.
    if (!self || !entry)
        co_return;
    // The pointer is fetched anew, because one taken before the wait may refer to data that has
    // been replaced.
    const ScheduleEditorData *data = editor->data();
    if (!data)
        co_return;
    QList<ScheduleEntry> candidates = data->entries;
    // The draft may have been replaced while the form was open (a newer copy from the service):
    // the edit goes to the slot that was opened, wherever it is now, and to no other.
    std::optional<int> at;
    if (index) {
        // The old position is tried first, which settles the case of equal entries. If slot 1 was
        // opened and another was inserted before it meanwhile, the search below finds it at 2.
        if (*index < candidates.size() && candidates[*index] == *opened) {
            at = *index;
        } else {
            const qsizetype found = candidates.indexOf(*opened);
            // The slot being edited has disappeared from the draft, so the edit is dropped instead
            // of being added as a new slot.
            if (found < 0)
                co_return;
            at = int(found);
        }
        // The edited entry takes the old one's place in the trial list, so it is not checked
        // against its own former version.
        candidates[*at] = *entry;
    } else {
        candidates.append(*entry);
    }
    // Checks a copy of the complete list, so a rejected entry leaves only a message behind. The
    // form is already closed at this point.
    if (auto failure = validateEntries(candidates)) {
        self->setError(scheduleValidationMessage(self->m_l10n, failure->code));
        co_return;
    }
    self->setError(QString());
    // `at` is set only for an edit. It is still valid, as nothing has been awaited since it was
    // determined.
    if (at)
        editor->updateEntryAt(*at, *entry);
    else
        editor->addEntry(*entry);
}

// Asks first and then removes the slot. As with editing, the position is only a hint after the
// wait, and the entry itself decides.
Task<> ScheduleEditorBody::deleteAt(int index)
{
    QPointer<ScheduleEditorBody> self(this);
    std::shared_ptr<ScheduleEditor> editor = m_editor;
    const ScheduleEditorData *before = editor->data();
    if (!before || index < 0 || index >= before->entries.size())
        co_return;
    const ScheduleEntry entry = before->entries[index];
    // The empty text makes the dialog leave out its text label, and the last argument gives the
    // confirm button its danger role.
    const bool confirmed = co_await showScheduleDialog(this, m_l10n.pick(u"Delete this slot?", u"Xoá khung giờ này?"),
                                                       QString(), ScheduleTexts::deleteLabel(m_l10n),
                                                       ScheduleTexts::cancel(m_l10n), true);
    if (!confirmed)
        co_return;
    // The draft may have changed while the dialog was open: delete the slot that was asked about.
    const ScheduleEditorData *data = editor->data();
    if (!data)
        co_return;
    int at = index;
    // The size is compared first, so a draft that shrank is not read past its end. A slot that has
    // already vanished needs no deletion.
    if (at >= data->entries.size() || !(data->entries[at] == entry)) {
        const qsizetype found = data->entries.indexOf(entry);
        if (found < 0)
            co_return;
        at = int(found);
    }
    editor->removeEntryAt(at);
}

Task<> ScheduleEditorBody::save()
{
    QPointer<ScheduleEditorBody> self(this);
    std::shared_ptr<ScheduleEditor> editor = m_editor;
    // A message from an earlier attempt would otherwise stay visible during this one and after it
    // succeeds.
    setError(QString());
    const std::optional<ScheduleSaveErrorKind> failure = co_await editor->save();
    if (!self)
        co_return;
    // A copy, because the widget may go away during the dialog below; from there on only locals
    // are used.
    const AppLocalizations l10n = self->m_l10n;
    if (!failure) {
        ActionSnackBar::show(self, l10n.pick(u"Schedule saved", u"Đã lưu lịch phát"));
        co_return;
    }
    // A conflict cannot be solved by trying again with the same draft, so the user is offered a
    // reload. The dialog has no cancel button, but Escape or a press beside it gives false and no
    // reload is started.
    if (*failure == ScheduleSaveErrorKind::versionConflict) {
        const bool reload = co_await showScheduleDialog(self, QString(), scheduleSaveErrorMessage(l10n, *failure),
                                                        ScheduleTexts::reload(l10n));
        if (reload)
            co_await editor->reload();
        co_return;
    }
    // The remaining failures stay on the page as an error line until the next attempt or accepted
    // edit clears them.
    self->setError(scheduleSaveErrorMessage(l10n, *failure));
}

// ---- section ----

ScheduleSection::ScheduleSection(QString deviceId, const ScheduleScreenServices &services, const AppLocalizations &l10n,
                                 QWidget *parent)
    : QWidget(parent), m_deviceId(std::move(deviceId)), m_services(services), m_l10n(l10n)
{
    setObjectName(QStringLiteral("ScheduleSection"));
    // `editors` must not be null here. The editor comes from a family shared with other flows, so
    // changes made there arrive through the same signal.
    m_editor = m_services.editors->obtain(m_deviceId);
    m_stack = new QStackedLayout(this);
    m_loading = new QWidget(this);
    auto *loading = new QVBoxLayout(m_loading);
    loading->setContentsMargins(0, 48, 0, 48);
    loading->addWidget(makeBusy(m_loading, 120), 0, Qt::AlignCenter);
    m_stack->addWidget(m_loading);
    m_failure = new MutedMessage(ScheduleTexts::loadFailed(m_l10n), this);
    m_stack->addWidget(m_failure);
    m_notice = new ScheduleReadOnlyNotice(ScheduleTexts::playSchedule(m_l10n), ScheduleTexts::permissionDenied(m_l10n), this);
    // The holder's stretch keeps the notice at the top, where the stack would otherwise spread it
    // over the full height.
    auto *noticeHolder = new QWidget(this);
    auto *noticeLayout = new QVBoxLayout(noticeHolder);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    noticeLayout->addWidget(m_notice);
    noticeLayout->addStretch(1);
    m_stack->addWidget(noticeHolder);
    connect(m_editor.get(), &ScheduleEditor::changed, this, &ScheduleSection::sync);
    sync();
}

ScheduleSection::~ScheduleSection() = default;

// Picks the page by precedence: loading, then failure, then read-only, then the editor. m_shown
// and the stack's current page have to change together.
void ScheduleSection::sync()
{
    const ScheduleEditor::State &state = m_editor->state();
    if (state.isLoading()) {
        m_shown = Shown::loading;
        m_stack->setCurrentWidget(m_loading);
        return;
    }
    if (state.hasError()) {
        m_shown = Shown::failed;
        m_stack->setCurrentWidget(m_failure);
        return;
    }
    const ScheduleEditorData *data = m_editor->data();
    if (data && data->isReadOnly) {
        m_shown = Shown::readOnly;
        // The holder is the third page added in the constructor, after loading and failure, so the
        // index depends on that order.
        m_stack->setCurrentIndex(2);
        return;
    }
    m_shown = Shown::editor;
    // The body is built the first time it is needed and then kept. Going back to loading or
    // failure merely hides it, so its cards and error line are still there when it returns.
    if (!m_body) {
        m_body = new ScheduleEditorBody(m_editor, m_services, m_l10n, this);
        m_stack->addWidget(m_body);
    }
    m_stack->setCurrentWidget(m_body);
}

} // namespace qavi
