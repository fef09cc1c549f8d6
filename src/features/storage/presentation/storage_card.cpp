/*
 * Builds the settings widgets that show how much audio storage is used, let the user pick a limit
 * and clear stored data. The controllers hold the state; each widget connects their changed
 * signals to its own sync(), which reads the current state again and sets texts, visibility and
 * enabled flags from it. A click therefore only starts a task, and its outcome appears through a
 * later sync(). The card's sync() also pushes figures and a disabled flag down to the capacity
 * section, which listens to the capacity controller on its own. The constructors must create every
 * label and button before their first sync(), because sync() dereferences them.
 */
#include "features/storage/presentation/storage_card.h"

#include "core/async/spawn.h"
#include "core/theme/app_theme.h"
#include "core/utils/formatting.h"
#include "core/widgets/dialog_paragraph.h"
#include "features/settings/data/playback_settings.h"
#include "features/settings/presentation/settings_style.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace qavi {

namespace {

// Adding the value label to the row's layout reparents it, so the row owns it from then on, while
// the caller may keep its pointer to update the text. The stretch of 1 on the caption pushes the
// value to the right edge.
QWidget *valueRow(const QString &label, QLabel *value, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeSettingsLabel(QStringLiteral("rowLabel"), label, row, false), 1);
    layout->addWidget(value, 0, Qt::AlignRight);
    return row;
}

// The small busy mark beside the clearing line, in the accent colour.
QLabel *spinnerGlyph(QWidget *parent)
{
    // The mark is plain text and does not turn. The colour is set on the label itself because a
    // widget's own style sheet wins over one inherited from its parents.
    auto *glyph = makeSettingsLabel(QStringLiteral("usage"), QStringLiteral("⟳"), parent, false);
    glyph->setObjectName(QStringLiteral("StorageSpinner"));
    glyph->setStyleSheet(u"color: " + AppTheme::kPrimary.name() + u";");
    return glyph;
}

} // namespace

StorageCapacityLabels storageCapacityLabels(const AppLocalizations &l10n)
{
    // The fields are filled by position, so a change in the struct's field order must be repeated
    // here. The lambda captures l10n by copy, since the labels live on in the widgets after the
    // caller's reference may be gone.
    return StorageCapacityLabels{
        l10n.pick(u"Storage limit", u"Giới hạn bộ nhớ"),
        {QStringLiteral("512 MiB"), QStringLiteral("1 GiB"), QStringLiteral("2 GiB"), QStringLiteral("5 GiB"),
         QStringLiteral("10 GiB")},
        l10n.pick(u"Applying the new limit…", u"Đang áp dụng giới hạn mới…"),
        [l10n](const QString &amount) { return l10n.storageCapacityOverage(amount); },
        l10n.pick(u"Storage is full. Nothing new is saved until you delete downloads or raise the limit.",
                  u"Bộ nhớ đã đầy. Không lưu thêm được cho tới khi bạn xoá bớt bản tải hoặc tăng giới hạn."),
        l10n.pick(u"Could not apply the new limit.", u"Không áp dụng được giới hạn mới."),
    };
}

// ---- Capacity section ----

StorageCapacitySection::StorageCapacitySection(CacheCapacityController &capacity, StorageCapacityLabels labels,
                                               QWidget *parent)
    : QWidget(parent), m_capacity(&capacity), m_alive(&capacity.state()), m_labels(std::move(labels))
{
    // The section keeps a plain pointer to the controller and a guarded pointer to its state
    // notifier; the plain one may be used only after the guard has been checked.
    setObjectName(QStringLiteral("StorageCapacitySection"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(makeSettingsLabel(QStringLiteral("cardTitle"), m_labels.title, this));

    auto *chips = new QHBoxLayout;
    chips->setSpacing(6);
    // The same index picks the text and the capacity, so both arrays must have equal length and
    // order. Otherwise a chip would set a limit other than the one it names.
    for (std::size_t i = 0; i < kAllCacheCapacities.size(); ++i) {
        auto *chip = new QPushButton(m_labels.capacities[i], this);
        chip->setProperty("role", QStringLiteral("chip"));
        // Qt flips the mark of a checkable button before clicked is emitted, so choose() has to
        // correct the marks afterwards through sync().
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        const CacheCapacity value = kAllCacheCapacities[i];
        connect(chip, &QPushButton::clicked, this, [this, value] { choose(value); });
        chips->addWidget(chip);
        m_chips << chip;
    }
    chips->addStretch(1);
    layout->addLayout(chips);

    m_applying = makeSettingsLabel(QStringLiteral("muted"), m_labels.applying, this);
    m_over = makeSettingsLabel(QStringLiteral("warning"), QString(), this);
    m_full = makeSettingsLabel(QStringLiteral("warning"), m_labels.full, this);
    m_failed = makeSettingsLabel(QStringLiteral("warning"), m_labels.failed, this);
    for (QLabel *note : {m_applying, m_over, m_full, m_failed})
        layout->addWidget(note);

    // With this section as the receiver, the connection ends when either side is destroyed. The
    // direct sync() then shows the state that already exists, without waiting for a change.
    connect(&capacity.state(), &ValueNotifierBase::changed, this, &StorageCapacitySection::sync);
    sync();
}

// Keeps its own copy of the figures. Passing an empty optional hides the over-limit and full
// notes, since both need figures.
void StorageCapacitySection::setFigures(const std::optional<StorageStats> &stats)
{
    m_stats = stats;
    sync();
}

// The flag is kept apart from the controller's applying state. Either one disables the chips, so
// lifting this flag during a running change does not enable them early.
void StorageCapacitySection::setSectionDisabled(bool disabled)
{
    m_disabled = disabled;
    sync();
}

void StorageCapacitySection::sync()
{
    // Once the notifier is gone, so is the controller, and m_capacity must not be touched. The
    // widgets then keep what they last showed.
    if (!m_alive)
        return;
    const CacheCapacityState &state = m_capacity->state().value();
    for (std::size_t i = 0; i < kAllCacheCapacities.size(); ++i) {
        QPushButton *chip = m_chips[int(i)];
        // The chips form no exclusive group, so this comparison on each chip is what leaves just
        // the one for the current capacity marked.
        chip->setChecked(kAllCacheCapacities[i] == state.capacity);
        chip->setEnabled(!m_disabled && !state.applying);
    }
    m_applying->setVisible(state.applying);
    // The excess is computed from the last figures, not from the capacity in the controller's
    // state. With 3 GiB used and a capacity of 2 GiB, formatBytes() gets 1 GiB. The lower bound of
    // 0 keeps a negative amount out of the text.
    const bool over = m_stats && m_stats->isOverCapacity();
    if (over)
        m_over->setText(m_labels.overCapacity(formatBytes(std::max<qint64>(0, m_stats->used - m_stats->capacity))));
    m_over->setVisible(over);
    // Decided separately from the over-limit note, so neither note suppresses the other.
    m_full->setVisible(m_stats && !m_stats->admitsNewWrites());
    m_failed->setVisible(state.error.has_value());
}

void StorageCapacitySection::choose(CacheCapacity capacity)
{
    if (!m_alive)
        return;
    // Choosing the capacity already in force starts no task; only the mark needs repair.
    if (m_capacity->state().value().capacity == capacity) {
        sync();  // a click on the chosen chip unchecks it: put the mark back
        return;
    }
    // The error, if any, is in the controller's state, which this section shows.
    spawn(
        [](Task<> change) -> Task<> {
            // The task comes in as a parameter, not a capture, because parameters are moved into
            // the coroutine frame, while captures would stay in the temporary lambda, which is
            // destroyed before a suspended coroutine resumes. Swallowing the exception lets the
            // spawned task finish normally.
            try {
                co_await std::move(change);
            } catch (...) {
            }
        }(m_capacity->setCapacity(capacity)),
        QStringLiteral("settings.storage_capacity"));
    // The click has already flipped one chip, so the marks are set again from the controller's
    // state, whatever that state is by now.
    sync();
}

// ---- Storage card ----

StorageCard::StorageCard(StorageController &storage, CacheCapacityController &capacity, StorageCapacityLabels labels,
                         const AppLocalizations &l10n, Confirm confirm, QWidget *parent)
    : QFrame(parent), m_storage(&storage), m_l10n(l10n), m_confirm(std::move(confirm))
{
    // The card stacks three blocks: a busy bar, a "not available" line and the figures. All are
    // created up front, and sync() switches between them.
    setObjectName(QStringLiteral("StorageCard"));
    setProperty("card", true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(12);

    m_loading = new QWidget(this);
    auto *loadingLayout = new QHBoxLayout(m_loading);
    loadingLayout->setContentsMargins(0, 8, 0, 8);
    auto *loadingBar = new QProgressBar(m_loading);
    // An empty range of 0 to 0 makes QProgressBar show a busy indicator instead of a percentage.
    loadingBar->setRange(0, 0);
    loadingBar->setTextVisible(false);
    loadingBar->setFixedWidth(64);
    loadingLayout->addWidget(loadingBar, 0, Qt::AlignCenter);
    layout->addWidget(m_loading);

    m_unavailable = makeSettingsLabel(QStringLiteral("muted"), l10n.pick(u"Not available yet", u"Chưa khả dụng"), this);
    layout->addWidget(m_unavailable);

    m_figures = new QWidget(this);
    auto *figures = new QVBoxLayout(m_figures);
    figures->setContentsMargins(0, 0, 0, 0);
    figures->setSpacing(10);
    m_usage = makeSettingsLabel(QStringLiteral("usage"), QString(), m_figures);
    m_usage->setObjectName(QStringLiteral("StorageUsage"));
    figures->addWidget(m_usage);
    m_bar = new QProgressBar(m_figures);
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    figures->addWidget(m_bar);
    m_downloads = makeSettingsLabel(QStringLiteral("rowValue"), QString(), m_figures, false);
    m_streamed = makeSettingsLabel(QStringLiteral("rowValue"), QString(), m_figures, false);
    figures->addWidget(valueRow(l10n.pick(u"Downloads", u"Đã tải (giữ)"), m_downloads, m_figures));
    figures->addWidget(valueRow(l10n.pick(u"Cached while streaming", u"Cache khi phát"), m_streamed, m_figures));
    auto *rule = new QFrame(m_figures);
    rule->setProperty("role", QStringLiteral("rule"));
    figures->addSpacing(2);
    figures->addWidget(rule);
    figures->addSpacing(2);

    // The chooser sits inside the figures block, so it stays hidden until the first figures
    // arrive.
    m_section = new StorageCapacitySection(capacity, std::move(labels), m_figures);
    figures->addWidget(m_section);

    m_clearingRow = new QWidget(m_figures);
    auto *clearing = new QHBoxLayout(m_clearingRow);
    clearing->setContentsMargins(0, 0, 0, 0);
    clearing->setSpacing(8);
    clearing->addWidget(spinnerGlyph(m_clearingRow));
    clearing->addWidget(
        makeSettingsLabel(QStringLiteral("note"), l10n.pick(u"Clearing audio data…", u"Đang xoá dữ liệu nhạc…"),
                          m_clearingRow),
        1);
    figures->addWidget(m_clearingRow);

    m_failedRow = new QWidget(m_figures);
    auto *failed = new QHBoxLayout(m_failedRow);
    failed->setContentsMargins(0, 0, 0, 0);
    m_failed = makeSettingsLabel(QStringLiteral("warning"),
                                 l10n.pick(u"Audio data could not be cleared completely. Try again.",
                                           u"Chưa thể xoá hoàn toàn dữ liệu nhạc. Hãy thử lại."),
                                 m_failedRow);
    m_retry = new QPushButton(l10n.pick(u"Try again", u"Thử lại"), m_failedRow);
    m_retry->setProperty("role", QStringLiteral("text"));
    m_retry->setCursor(Qt::PointingHandCursor);
    failed->addWidget(m_failed, 1);
    failed->addWidget(m_retry, 0, Qt::AlignVCenter);
    figures->addWidget(m_failedRow);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_clearCache = new QPushButton(l10n.pick(u"Clear streamed cache", u"Xoá cache nhạc đã phát"), m_figures);
    m_clearCache->setProperty("role", QStringLiteral("secondary"));
    m_clearAll = new QPushButton(l10n.pick(u"Clear all audio data", u"Xoá toàn bộ dữ liệu nhạc"), m_figures);
    m_clearAll->setProperty("role", QStringLiteral("warning"));
    // Equal stretch and an expanding width policy give both buttons the same share of the row,
    // whatever the length of their texts.
    for (QPushButton *button : {m_clearCache, m_clearAll}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        buttons->addWidget(button, 1);
    }
    figures->addLayout(buttons);
    layout->addWidget(m_figures);

    // The clear-all button goes through the question in onClearAll(), while the retry button is
    // wired straight to startClearAll().
    connect(m_clearCache, &QPushButton::clicked, this, &StorageCard::onClearCache);
    connect(m_clearAll, &QPushButton::clicked, this, &StorageCard::onClearAll);
    connect(m_retry, &QPushButton::clicked, this, &StorageCard::startClearAll);
    // Figures and clearing progress change independently, so both notifiers lead to the same
    // sync(), which reads both and can run any number of times.
    connect(&storage.view(), &ValueNotifierBase::changed, this, &StorageCard::sync);
    connect(&storage.clearState(), &ValueNotifierBase::changed, this, &StorageCard::sync);
    sync();
}

void StorageCard::sync()
{
    // The guarded pointer turns null when the controller is destroyed; the card then keeps its
    // last contents.
    if (!m_storage)
        return;
    const StorageView &view = m_storage->view().value();
    const AudioDataClearStatus status = m_storage->clearState().value().status;
    const bool clearing = status == AudioDataClearStatus::clearing;
    // These three conditions exclude each other and cover every case, so exactly one block is
    // visible. Figures win over loading: a reload with old figures at hand does not bring back the
    // busy bar.
    m_loading->setVisible(!view.stats && view.loading);
    m_unavailable->setVisible(!view.stats && !view.loading);
    m_figures->setVisible(view.stats.has_value());
    if (!view.stats)
        return;
    const StorageStats &stats = *view.stats;
    // The two languages order the words differently. Wrapping both arms in QString gives the
    // conditional a single type even where + yields a string-builder expression.
    m_usage->setText(m_l10n.isVietnamese()
                         ? QString(u"Đã dùng " + formatBytes(stats.used) + u" / " + formatBytes(stats.capacity))
                         : QString(formatBytes(stats.used) + u" of " + formatBytes(stats.capacity) + u" used"));
    // The bar counts in thousandths, so a fraction of 0.25 becomes 250.
    m_bar->setValue(qRound(stats.usedFraction() * 1000));
    m_downloads->setText(formatBytes(stats.downloads));
    m_streamed->setText(formatBytes(stats.streamedCache()));
    m_section->setFigures(stats);
    m_section->setSectionDisabled(clearing);
    m_clearingRow->setVisible(clearing);
    // The status has one value at a time, so a retry that moves it to clearing also hides this row
    // with its button.
    m_failedRow->setVisible(status == AudioDataClearStatus::failed);
    // Clearing the streamed cache needs at least one byte of it, while clearing everything stays
    // possible even when the figures show nothing stored.
    m_clearCache->setEnabled(!clearing && stats.streamedCache() >= 1);
    m_clearAll->setEnabled(!clearing);
}

// Unlike the task in choose(), this one is not wrapped in a catch, so a failure reaches spawn()
// under the given name.
void StorageCard::onClearCache()
{
    if (!m_storage)
        return;
    // A failure is passed to this caller; the figures were refreshed where possible.
    spawn(m_storage->clearCache(), QStringLiteral("settings.storage_clear_cache"));
}

void StorageCard::onClearAll()
{
    // An empty confirm function means no clearing at all; calling it would throw
    // std::bad_function_call.
    if (!m_storage || !m_confirm)
        return;
    // The default question runs a nested event loop, in which this card may be deleted. The
    // guarded pointer is tested before any member is used again.
    const QPointer<StorageCard> self(this);
    const bool yes = m_confirm(this, m_l10n);
    if (self && yes)
        startClearAll();
}

// Checks the controller once more, because it may have gone away while the question was open, and
// because the retry button enters here directly.
void StorageCard::startClearAll()
{
    if (m_storage)
        spawn(m_storage->clearAllAudioData(), QStringLiteral("settings.storage_clear_all"));
}

// Blocks in exec() until the dialog closes. Only the confirm button accepts; Cancel, Escape and
// closing the window all reject and return false.
bool StorageCard::confirmClearAll(QWidget *parent, const AppLocalizations &l10n)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("ClearAllAudioDataDialog"));
    dialog.setWindowTitle(l10n.pick(u"Clear all audio data?", u"Xoá toàn bộ dữ liệu nhạc?"));
    dialog.setStyleSheet(settingsStyleSheet());
    auto *layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto *title = makeSettingsLabel(QStringLiteral("cardTitle"), dialog.windowTitle(), &dialog);
    layout->addWidget(title);
    layout->addWidget(new DialogParagraph(
        l10n.pick(u"Playback will stop and all downloaded and streamed audio data will be removed from this device. "
                  u"Your account, device pairing, settings, station schedule, support history, and health records "
                  u"will remain.",
                  u"Nhạc sẽ dừng và toàn bộ bản tải cùng cache nhạc sẽ bị xoá khỏi thiết bị. Tài khoản, ghép nối "
                  u"thiết bị, cài đặt, lịch phát của trạm, lịch sử hỗ trợ và bản ghi sức khoẻ vẫn được giữ lại."),
        &dialog));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(l10n.pick(u"Cancel", u"Huỷ"), &dialog);
    cancel->setProperty("role", QStringLiteral("secondary"));
    auto *confirm = new QPushButton(l10n.pick(u"Clear all audio data", u"Xoá toàn bộ dữ liệu nhạc"), &dialog);
    confirm->setProperty("role", QStringLiteral("warning"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.setMinimumWidth(420);
    // Makes Enter cancel unless the focus is on the other button, so a stray key press does not
    // delete the data.
    cancel->setDefault(true);
    return dialog.exec() == QDialog::Accepted;
}

// ---- Capacity card ----

StorageCapacitySettingCard::StorageCapacitySettingCard(CacheCapacityController &capacity,
                                                       StorageCapacityLabels labels, QWidget *parent)
    : QFrame(parent)
{
    // Never calls setFigures(), so the section has no figures here and its over-limit and full
    // notes stay hidden; the applying and failed notes still work. This card sets the settings
    // style sheet itself, whereas StorageCard sets none.
    setObjectName(QStringLiteral("StorageCapacitySettingCard"));
    setProperty("card", true);
    setStyleSheet(settingsStyleSheet());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    m_section = new StorageCapacitySection(capacity, std::move(labels), this);
    layout->addWidget(m_section);
}

} // namespace qavi
