/*
 * Lets the user fill in or edit one schedule slot, with a channel picker and a time picker that
 * open from the form. The form keeps the slot in its own members; an edit changes those and then
 * calls sync(), which updates the controls from them. Both pickers run as coroutines and hand
 * their result to the form's setters, provided the form still exists. The three show functions put
 * their content in an overlay and wait on a promise, which is filled by the user's choice or, when
 * the overlay closes without one, by an empty result.
 */
#include "features/schedule/presentation/schedule_entry_form_sheet.h"

#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "features/schedule/domain/schedule_channel_library.h"
#include "features/schedule/presentation/schedule_overlay.h"
#include "features/schedule/presentation/schedule_style.h"
#include "features/schedule/presentation/schedule_texts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Turns minutes since midnight into a time: 1110 becomes 18:30. An end of 1440 wraps to 00:00,
// because QTime has no hour 24 and would be invalid.
QTime timeOfDay(int minute)
{
    return QTime(minute / 60 % 24, minute % 60);
}

QProgressBar *makeBusyIndicator(QWidget *parent)
{
    auto *busy = new QProgressBar(parent);
    // Equal minimum and maximum of 0 put the bar into its endless busy animation instead of
    // showing a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(120, 4);
    busy->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                       "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                            .arg(AppTheme::kSurface.name(), AppTheme::kPrimary.name()));
    return busy;
}

// A frame that reports clicks (and Enter or Space while focused).
class ClickableRow : public QFrame {
public:
    // Takes a callback because the class has no Q_OBJECT and so cannot declare a signal. An empty
    // callback is allowed and makes the row do nothing.
    explicit ClickableRow(std::function<void()> onClick, QWidget *parent = nullptr)
        : QFrame(parent), m_onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // QWidget ignores a press by default, which would pass it on to the parent. Accepting it keeps
    // the click with this row.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    // Acts on release and only inside the row, so the user can still back out by sliding off
    // before letting go.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (isEnabled() && rect().contains(event->position().toPoint()) && m_onClick)
            m_onClick();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (isEnabled() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Space) && m_onClick) {
            m_onClick();
            return;
        }
        QFrame::keyPressEvent(event);
    }

private:
    std::function<void()> m_onClick;
};

// Shared by the form, the channel picker and the time picker, each of which appends it to the
// common schedule style. Rules find their widgets by object name and by the "selected" property,
// so those have to match what the code below sets. All six colours go into a single arg() call,
// which lets a placeholder such as %3 appear many times.
QString pickerStyle()
{
    return QStringLiteral(
               "QFrame#PickerRow { background: %1; border: 1px solid %2; border-radius: 12px; }"
               "QFrame#PickerRow:hover, QFrame#PickerRow:focus { border-color: %3; }"
               "QFrame#PickerRow[selected=\"true\"] { border-color: %3; background: %4; }"
               "QFrame#PickerRow:disabled { background: transparent; }"
               "QFrame#PickerRow QLabel { background: transparent; border: none; }"
               "QFrame#PickerRow QLabel#PickerName { color: %5; font-size: 14px; }"
               "QFrame#PickerRow:disabled QLabel#PickerName { color: %6; }"
               "QFrame#PickerRow[selected=\"true\"] QLabel#PickerName { color: %3; font-weight: 600; }"
               "QFrame#ChannelRow, QFrame#TimeField { background: %1; border: 1px solid %2; border-radius: 12px; }"
               "QFrame#ChannelRow:hover, QFrame#ChannelRow:focus, QFrame#TimeField:hover, QFrame#TimeField:focus"
               " { border-color: %3; }"
               "QFrame#ChannelRow QLabel, QFrame#TimeField QLabel { background: transparent; border: none; }"
               "QSpinBox { background: %1; color: %5; border: 1px solid %2; border-radius: 10px; padding: 8px 10px;"
               " font-size: 26px; font-weight: 700; min-width: 76px; }"
               "QSpinBox:focus { border-color: %3; }"
               "QSpinBox::up-button, QSpinBox::down-button { width: 0px; border: none; }")
        .arg(AppTheme::kSurface.name(), AppTheme::kBorderDim.name(), AppTheme::kPrimary.name(),
             QColor(0x2E, 0x2A, 0x22).name(), AppTheme::kText.name(), AppTheme::kTextMuted.name());
}

} // namespace

// ---- time field ----

ScheduleTimeField::ScheduleTimeField(const QString &label, QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("TimeField"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(2);
    auto *top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(new ScheduleGlyphView(ScheduleGlyph::clock, AppTheme::kTextMuted, 14, this));
    m_label = makeScheduleLabel(QStringLiteral("fieldLabel"), label, this, false);
    top->addWidget(m_label, 1);
    column->addLayout(top);
    m_time = makeScheduleLabel(QStringLiteral("fieldValue"), QString(), this, false);
    column->addWidget(m_time);
}

void ScheduleTimeField::setTime(QTime time)
{
    // The text is made from whole minutes since midnight, so 18:30 goes in as 1110 and seconds
    // never show.
    m_time->setText(ScheduleTexts::clock(time.hour() * 60 + time.minute()));
}

QString ScheduleTimeField::timeText() const
{
    return m_time->text();
}

QString ScheduleTimeField::label() const
{
    return m_label->text();
}

void ScheduleTimeField::mousePressEvent(QMouseEvent *event)
{
    // Keeps the press from travelling on to the parent; the click itself is reported on release.
    event->accept();
}

void ScheduleTimeField::mouseReleaseEvent(QMouseEvent *event)
{
    // A release outside the field is dropped, which lets the user cancel by sliding away.
    if (rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void ScheduleTimeField::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Space) {
        Q_EMIT clicked();
        return;
    }
    QFrame::keyPressEvent(event);
}

// ---- form ----

ScheduleEntryForm::ScheduleEntryForm(ScheduleFormServices services, ScheduleFormArgs args, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("ScheduleEntryForm"));
    setStyleSheet(scheduleStyleSheet() + pickerStyle());
    const AppLocalizations &l10n = m_services.l10n;
    // An initial entry wins over the separate initial values, which only fill in a new slot.
    // Without either, the slot runs from minute 480 to 1080, that is 08:00 to 18:00, with no day
    // and no channel chosen. The channel name comes from the arguments in both cases, since it is
    // not taken from the entry.
    m_editing = args.initial.has_value();
    m_dowMask = args.initial ? args.initial->dowMask : 0;
    m_start = timeOfDay(args.initial ? args.initial->startMinute : args.initialStartMinute.value_or(480));
    m_end = timeOfDay(args.initial ? args.initial->endMinute : args.initialEndMinute.value_or(1080));
    m_channelId = args.initial ? args.initial->channelId : args.initialChannelId.value_or(QString());
    m_channelName = args.initialChannelName.value_or(QString());

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    m_title = makeScheduleLabel(QStringLiteral("sheetTitle"),
                                m_editing ? ScheduleTexts::playSchedule(l10n) : ScheduleTexts::addSlot(l10n), this);
    column->addWidget(m_title);

    auto *times = new QHBoxLayout;
    times->setSpacing(12);
    m_startField = new ScheduleTimeField(l10n.pick(u"Start", u"Bắt đầu"), this);
    m_endField = new ScheduleTimeField(l10n.pick(u"End", u"Kết thúc"), this);
    times->addWidget(m_startField, 1);
    times->addWidget(m_endField, 1);
    column->addLayout(times);
    // The handler of a click cannot wait for the picker, so the coroutine is started with spawn()
    // and delivers its result later through setStart() or setEnd().
    connect(m_startField, &ScheduleTimeField::clicked, this,
            [this] { spawn(pickTime(true), QStringLiteral("schedule.form")); });
    connect(m_endField, &ScheduleTimeField::clicked, this,
            [this] { spawn(pickTime(false), QStringLiteral("schedule.form")); });

    m_overnight = new QWidget(this);
    auto *overnight = new QHBoxLayout(m_overnight);
    overnight->setContentsMargins(2, 0, 0, 0);
    overnight->setSpacing(6);
    overnight->addWidget(new ScheduleGlyphView(ScheduleGlyph::moon, AppTheme::kSecondary, 14, m_overnight));
    overnight->addWidget(makeScheduleLabel(QStringLiteral("overnight"), ScheduleTexts::overnightLine(l10n),
                                           m_overnight, false), 1);
    column->addWidget(m_overnight);

    auto *days = new QHBoxLayout;
    days->setSpacing(6);
    for (int day = 0; day < 7; ++day) {
        auto *chip = new QPushButton(ScheduleTexts::weekdayAbbreviation(l10n, day), this);
        chip->setCheckable(true);
        chip->setProperty("role", QStringLiteral("dayChoice"));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The button has already flipped its own check mark when clicked arrives. toggleDay()
        // changes the mask, and sync() then sets the mark from it, so the mask remains the
        // deciding state.
        connect(chip, &QPushButton::clicked, this, [this, day] { toggleDay(day); });
        m_days[day] = chip;
        days->addWidget(chip);
    }
    column->addLayout(days);

    m_channelRow = new ClickableRow([this] { pickChannel(); }, this);
    m_channelRow->setObjectName(QStringLiteral("ChannelRow"));
    auto *channel = new QHBoxLayout(m_channelRow);
    channel->setContentsMargins(14, 14, 12, 14);
    channel->setSpacing(12);
    channel->addWidget(new ScheduleGlyphView(ScheduleGlyph::queue, AppTheme::kPrimary, 20, m_channelRow));
    m_channelText = new ScheduleElidedLabel(QStringLiteral("channel"), m_channelRow);
    channel->addWidget(m_channelText, 1);
    channel->addWidget(new ScheduleGlyphView(ScheduleGlyph::chevron, AppTheme::kTextMuted, 18, m_channelRow));
    column->addWidget(m_channelRow);

    column->addSpacing(4);
    m_submit = new QPushButton(m_editing ? l10n.pick(u"Update", u"Cập nhật") : ScheduleTexts::addSlot(l10n), this);
    m_submit->setProperty("role", QStringLiteral("primary"));
    m_submit->setCursor(Qt::PointingHandCursor);
    connect(m_submit, &QPushButton::clicked, this, &ScheduleEntryForm::submit);
    column->addWidget(m_submit);
    // Needs every control created above, because it writes to all of them. It also sets the first
    // state of the overnight line and the submit button.
    sync();

    // After the first frame: the picker should read the library afresh.
    QPointer<ScheduleEntryForm> self(this);
    // A zero delay queues the call behind the events now being handled. With the form as context,
    // the timer is dropped if the form is destroyed first. A form without a library skips the
    // step.
    QTimer::singleShot(0, this, [self] {
        if (self && self->m_services.library)
            self->m_services.library->invalidate();
    });
}

// Flips one bit of the mask: with mask 5, day 2 gives 5 ^ 4 = 1, and the same day again restores
// 5. Days outside 0 to 6 are ignored, which keeps stray bits out of the mask and the shift within
// range.
void ScheduleEntryForm::toggleDay(int day)
{
    if (day < 0 || day > 6)
        return;
    m_dowMask ^= 1 << day;
    sync();
}

void ScheduleEntryForm::setStart(QTime time)
{
    // Rebuilt from hour and minute so that seconds are dropped; a slot is stored in whole minutes.
    m_start = QTime(time.hour(), time.minute());
    sync();
}

void ScheduleEntryForm::setEnd(QTime time)
{
    m_end = QTime(time.hour(), time.minute());
    sync();
}

// Id and name have to be changed together, since sync() shows the name on the strength of the id
// being set.
void ScheduleEntryForm::setChannel(const QString &id, const QString &name)
{
    m_channelId = id;
    m_channelName = name;
    sync();
}

// The one place where the members become visible. Every setter ends here, so a new field needs its
// control updated here as well. setChecked() does not emit clicked, so updating the day buttons
// does not lead back into toggleDay().
void ScheduleEntryForm::sync()
{
    m_startField->setTime(m_start);
    m_endField->setTime(m_end);
    m_overnight->setVisible(isOvernight());
    for (int day = 0; day < 7; ++day)
        m_days[day]->setChecked((m_dowMask >> day) & 1);
    QString text;
    // The id decides whether a channel is chosen. With id and name the name is shown, with the id
    // alone the id itself, and a name without an id counts as nothing chosen and gives the prompt.
    if (!m_channelName.isEmpty() && !m_channelId.isEmpty())
        text = m_channelName;
    else if (!m_channelId.isEmpty())
        text = m_channelId;
    const bool chosen = !text.isEmpty();
    if (!chosen)
        text = m_services.l10n.pick(u"Choose a channel", u"Chọn một kênh");
    const QString role = chosen ? QStringLiteral("channel") : QStringLiteral("muted");
    // The style is worked out again only when the role really changes, not on each edit; the
    // polish calls make rules that depend on the property take effect.
    if (m_channelText->property("role").toString() != role) {
        m_channelText->setProperty("role", role);
        m_channelText->setStyleSheet(QString());
        m_channelText->style()->unpolish(m_channelText);
        m_channelText->style()->polish(m_channelText);
    }
    m_channelText->setFullText(text);
    m_submit->setEnabled(isValid());
}

void ScheduleEntryForm::submit()
{
    // Checks again instead of relying on the disabled button, so an incomplete slot is not sent
    // when submit() is reached another way.
    if (!isValid())
        return;
    // The last field goes out empty even when an existing entry is edited, because the form does
    // not carry that value along.
    Q_EMIT submitted(ScheduleEntry{m_dowMask, startMinute(), endMinute(), m_channelId, QString()});
}

void ScheduleEntryForm::pickChannel()
{
    spawn(runPicker(), QStringLiteral("schedule.form"));
}

// A picker supplied with the services goes before the built-in one over the library; with neither,
// nothing is chosen and the form stays as it was. The form can be destroyed while the picker is
// open, so after the wait it is reached only through the QPointer. An empty result means the user
// backed out and keeps the old channel.
Task<> ScheduleEntryForm::runPicker()
{
    QPointer<ScheduleEntryForm> self(this);
    std::optional<Playlist> chosen;
    if (m_services.pickChannel)
        chosen = co_await m_services.pickChannel(this, m_channelId);
    else if (m_services.library)
        chosen = co_await showLibraryChannelPicker(this, m_services, m_channelId);
    if (!self || !chosen)
        co_return;
    self->setChannel(chosen->id, chosen->name);
}

// Serves both fields; start selects which one is read before the wait and which one is set after
// it. Title and initial time are copied first, so nothing of the form is needed while the picker
// is open. A form that is gone, or a cancelled picker, ends the call without a change.
Task<> ScheduleEntryForm::pickTime(bool start)
{
    QPointer<ScheduleEntryForm> self(this);
    const QString title = start ? m_startField->label() : m_endField->label();
    const QTime initial = start ? m_start : m_end;
    std::optional<QTime> picked;
    if (m_services.pickTime)
        picked = co_await m_services.pickTime(this, title, initial);
    else
        picked = co_await showScheduleTimePicker(this, m_services.l10n, title, initial);
    if (!self || !picked)
        co_return;
    if (start)
        self->setStart(*picked);
    else
        self->setEnd(*picked);
}

// ---- picker ----

LibraryChannelPicker::LibraryChannelPicker(ScheduleChannelLibrary &library, AppLocalizations l10n,
                                           QString selectedId, QWidget *parent)
    : QWidget(parent), m_library(library), m_l10n(l10n), m_selectedId(std::move(selectedId))
{
    setObjectName(QStringLiteral("LibraryChannelPicker"));
    setStyleSheet(scheduleStyleSheet() + pickerStyle());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(makeScheduleLabel(QStringLiteral("sheetTitle"),
                                        m_l10n.pick(u"Choose a channel for this slot", u"Chọn kênh cho khung giờ này"),
                                        this));
    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_body, 1);
    // Connected before the first rebuild(), so each later change of the library's playlists
    // replaces the shown content, for example when loading ends.
    m_watch = connect(&m_library.pickerPlaylists(), &ValueNotifierBase::changed, this, &LibraryChannelPicker::rebuild);
    rebuild();
}

// Throws away the whole content and builds the one that fits the current state: loading, failed,
// empty or list. The checks run in that order, so a list is reached only when the library is
// neither loading nor failed.
void LibraryChannelPicker::rebuild()
{
    if (m_content) {
        // Deletion waits for the event loop, so the old content is hidden at once to keep it from
        // showing beside the new one.
        m_content->hide();
        m_content->deleteLater();
    }
    // These point into the content that is about to be deleted, so they are cleared before one of
    // the early returns can leave them dangling.
    m_rows.clear();
    m_goToLibrary = nullptr;
    m_content = new QWidget(this);
    m_body->addWidget(m_content, 1);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    const ScheduleChannelLibrary::Playlists &state = m_library.pickerPlaylists().value();
    if (state.isLoading()) {
        m_shown = Shown::loading;
        layout->addStretch(1);
        layout->addWidget(makeBusyIndicator(m_content), 0, Qt::AlignCenter);
        layout->addStretch(1);
        return;
    }
    if (state.hasError()) {
        m_shown = Shown::failed;
        auto *message = makeScheduleLabel(QStringLiteral("muted"),
                                          m_l10n.pick(u"Couldn't load your library. Pull to retry.",
                                                      u"Không thể tải thư viện. Kéo để thử lại."),
                                          m_content);
        message->setAlignment(Qt::AlignCenter);
        layout->addStretch(1);
        layout->addWidget(message);
        layout->addStretch(1);
        return;
    }
    // The dereference relies on the two checks above: a state that is still loading or has failed
    // must not get this far.
    const std::vector<Playlist> &playlists = *state.valueOrPrevious();
    if (playlists.empty()) {
        m_shown = Shown::empty;
        layout->addStretch(1);
        auto *text = makeScheduleLabel(QStringLiteral("note"),
                                       m_l10n.pick(u"No playlists in your library yet", u"Chưa có playlist trong thư viện"),
                                       m_content);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        m_goToLibrary = new QPushButton(m_l10n.pick(u"Go to Library", u"Đi tới Thư viện"), m_content);
        m_goToLibrary->setProperty("role", QStringLiteral("text"));
        m_goToLibrary->setCursor(Qt::PointingHandCursor);
        connect(m_goToLibrary, &QPushButton::clicked, this, &LibraryChannelPicker::goToLibraryRequested);
        layout->addWidget(m_goToLibrary, 0, Qt::AlignCenter);
        layout->addStretch(1);
        return;
    }
    m_shown = Shown::list;
    auto *scroll = new QScrollArea(m_content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget;
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 4, 0);
    rows->setSpacing(8);
    for (const Playlist &playlist : playlists) {
        const bool empty = playlist.trackCount == 0;
        const bool selected = playlist.id == m_selectedId;
        // The row keeps its own copy of the playlist, because the library may replace the list
        // that the loop refers to while the row still exists.
        auto *row = new ClickableRow([this, playlist] { Q_EMIT chosen(playlist); }, list);
        row->setObjectName(QStringLiteral("PickerRow"));
        row->setProperty("selected", selected);
        // A playlist without tracks stays visible but cannot be chosen; the row's handlers also
        // check isEnabled().
        row->setEnabled(!empty);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(14, 12, 14, 12);
        line->setSpacing(10);
        auto *name = new ScheduleElidedLabel(QString(), row);
        name->setObjectName(QStringLiteral("PickerName"));
        name->setFullText(playlist.name);
        line->addWidget(name, 1);
        // The empty badge goes before the selection mark, so a selected channel that has lost all
        // its tracks shows as empty.
        if (empty) {
            line->addWidget(makeScheduleLabel(QStringLiteral("emptyBadge"), m_l10n.pick(u"Empty", u"Trống"), row, false));
        } else if (selected) {
            line->addWidget(new ScheduleGlyphView(ScheduleGlyph::equalizer, AppTheme::kPrimary, 18, row));
        }
        rows->addWidget(row);
        m_rows << row;
    }
    rows->addStretch(1);
    // The list was created without a parent; the scroll area takes ownership of it here.
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
}

// ---- sheets ----

Task<std::optional<ScheduleEntry>> showScheduleEntryFormSheet(QWidget *anchor, ScheduleFormServices services,
                                                              ScheduleFormArgs args)
{
    auto *form = new ScheduleEntryForm(std::move(services), std::move(args));
    auto *overlay = new ScheduleOverlay(anchor, form, ScheduleOverlay::Placement::sheet);
    overlay->setMaxWidth(560);
    auto promise = std::make_shared<Promise<std::optional<ScheduleEntry>>>();
    // The promise is filled before the overlay is told to finish, so a closed signal that follows
    // finds it done and does not replace the entry with an empty result. The check also covers a
    // second submit, since a promise takes only one value.
    QObject::connect(form, &ScheduleEntryForm::submitted, overlay, [promise, overlay](const ScheduleEntry &entry) {
        if (!promise->isDone())
            promise->setValue(entry);
        overlay->finish();
    });
    QObject::connect(overlay, &ScheduleOverlay::closed, overlay, [promise](bool) {
        if (!promise->isDone())
            promise->setValue(std::nullopt);
    });
    // Has to be taken before the reset below, after which this function no longer has the promise.
    auto future = promise->future();
    // Only the overlay's connections hold the promise from here: an overlay destroyed while open
    // (its screen went away) breaks it, and this call ends cancelled instead of waiting for good.
    promise.reset();
    co_return co_await future;
}

Task<std::optional<Playlist>> showLibraryChannelPicker(QWidget *anchor, ScheduleFormServices services,
                                                       QString selectedId)
{
    // Without a library there is nothing to list, so the call ends at once as if the user had
    // cancelled.
    if (!services.library)
        co_return std::nullopt;
    auto *picker = new LibraryChannelPicker(*services.library, services.l10n, std::move(selectedId));
    auto *overlay = new ScheduleOverlay(anchor, picker, ScheduleOverlay::Placement::sheet);
    overlay->setMaxWidth(560);
    overlay->setHeightShare(0.7);
    auto promise = std::make_shared<Promise<std::optional<Playlist>>>();
    // As in the form sheet, the choice is stored first and the overlay finished second, so closing
    // cannot overwrite it.
    QObject::connect(picker, &LibraryChannelPicker::chosen, overlay, [promise, overlay](const Playlist &playlist) {
        if (!promise->isDone())
            promise->setValue(playlist);
        overlay->finish();
    });
    // The handler gets its own copy because services belongs to this coroutine, which may end as
    // soon as closing the overlay fills the promise. An empty callback just closes the picker.
    std::function<void()> goToLibrary = services.goToLibrary;
    QObject::connect(picker, &LibraryChannelPicker::goToLibraryRequested, overlay, [overlay, goToLibrary] {
        // The form beneath stays; the library opens once the picker is gone.
        overlay->dismiss();
        if (goToLibrary)
            goToLibrary();
    });
    // Also covers the way to the library: dismissing the picker there leaves the promise unfilled,
    // so the caller gets an empty result and the form keeps its channel.
    QObject::connect(overlay, &ScheduleOverlay::closed, overlay, [promise](bool) {
        if (!promise->isDone())
            promise->setValue(std::nullopt);
    });
    auto future = promise->future();
    // Only the overlay's connections hold the promise from here: an overlay destroyed while open
    // (its screen went away) breaks it, and this call ends cancelled instead of waiting for good.
    promise.reset();
    co_return co_await future;
}

// Returns the time confirmed with OK, or an empty result when the dialog is cancelled or closed in
// another way.
Task<std::optional<QTime>> showScheduleTimePicker(QWidget *anchor, AppLocalizations l10n, QString title,
                                                  QTime initial)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ScheduleTimePicker"));
    content->setStyleSheet(scheduleStyleSheet() + pickerStyle());
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(makeScheduleLabel(QStringLiteral("sheetTitle"), title, content));
    auto *fields = new QHBoxLayout;
    fields->setSpacing(8);
    // Builds one wheel that starts at 0 and wraps at its end, so a step up from hour 23 gives 0
    // and a step down from minute 0 gives 59. The up and down buttons are hidden, but typing,
    // arrow keys and the mouse wheel still work.
    auto makeSpin = [content](int max, int value) {
        auto *spin = new QSpinBox(content);
        spin->setRange(0, max);
        spin->setWrapping(true);
        spin->setAlignment(Qt::AlignCenter);
        spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
        spin->setValue(value);
        // Two digits, as the clock shows them.
        spin->setMinimumWidth(84);
        return spin;
    };
    auto *hour = makeSpin(23, initial.hour());
    hour->setObjectName(QStringLiteral("HourSpin"));
    auto *minute = makeSpin(59, initial.minute());
    minute->setObjectName(QStringLiteral("MinuteSpin"));
    fields->addStretch(1);
    fields->addWidget(hour);
    fields->addWidget(makeScheduleLabel(QStringLiteral("fieldValue"), QStringLiteral(":"), content, false));
    fields->addWidget(minute);
    fields->addStretch(1);
    column->addLayout(fields);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(ScheduleTexts::cancel(l10n), content);
    cancel->setProperty("role", QStringLiteral("quiet"));
    auto *ok = new QPushButton(QStringLiteral("OK"), content);
    ok->setObjectName(QStringLiteral("TimeOk"));
    ok->setProperty("role", QStringLiteral("primary"));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    auto *overlay = new ScheduleOverlay(anchor, content, ScheduleOverlay::Placement::dialog);
    overlay->setMaxWidth(340);
    auto promise = std::make_shared<Promise<std::optional<QTime>>>();
    // The ranges of the two boxes, 0 to 23 and 0 to 59, ensure that the QTime made here is valid.
    // It is read at the click, so edits before that need no handler of their own.
    QObject::connect(ok, &QPushButton::clicked, overlay, [promise, overlay, hour, minute] {
        if (!promise->isDone())
            promise->setValue(QTime(hour->value(), minute->value()));
        overlay->finish();
    });
    // Cancel sets no value itself; the closed handler below supplies the empty result.
    QObject::connect(cancel, &QPushButton::clicked, overlay, &ScheduleOverlay::dismiss);
    QObject::connect(overlay, &ScheduleOverlay::closed, overlay, [promise](bool) {
        if (!promise->isDone())
            promise->setValue(std::nullopt);
    });
    auto future = promise->future();
    // Only the overlay's connections hold the promise from here: an overlay destroyed while open
    // (its screen went away) breaks it, and this call ends cancelled instead of waiting for good.
    promise.reset();
    co_return co_await future;
}

} // namespace qavi
