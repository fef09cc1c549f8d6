#pragma once

#include "core/async/task.h"
#include "l10n/app_localizations.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace qavi {

class GlyphButton;
class LocaleController;

// What is wrong with playback, as the banner shows it. The shell fills it from the playback issue
// display state.
enum class PlaybackIssueBannerCategory {
    offlinePlayingFromCache,
    offlineSilent,
    networkBlocked,
    networkSlow,
    storageUnavailable,
    audioOutputMissing,
    serviceSideError,
};
enum class PlaybackIssueBannerImpact { silent, atRisk };
enum class PlaybackStatusNoteKind { outsideScheduledHours, channelHasNoTracks };

struct PlaybackIssueBannerIssue {
    PlaybackIssueBannerCategory category = PlaybackIssueBannerCategory::serviceSideError;
    // Only for offlinePlayingFromCache: whether the next track is saved on the device.
    bool nextTrackCached = false;

    PlaybackIssueBannerImpact impact() const
    {
        return category == PlaybackIssueBannerCategory::offlinePlayingFromCache ? PlaybackIssueBannerImpact::atRisk
                                                                                : PlaybackIssueBannerImpact::silent;
    }
    bool operator==(const PlaybackIssueBannerIssue &) const = default;
};

// The banner slot's view state: an issue, else possibly a quiet note.
struct PlaybackIssueBannerState {
    std::optional<PlaybackIssueBannerIssue> issue;
    std::optional<PlaybackStatusNoteKind> note;
    bool operator==(const PlaybackIssueBannerState &) const = default;
};

enum class ReportUploadStatus { idle, sending, sent, queued, failed };

// "offline_playing_from_cache", …
QString playbackIssueCategoryKey(PlaybackIssueBannerCategory category);
// "playback_issue=<key>".
QString playbackIssueReportNote(PlaybackIssueBannerCategory category);
// Every category but the two offline ones: the service cannot look into a lost connection.
bool playbackIssueAllowsReport(PlaybackIssueBannerCategory category);
QString playbackIssueMessage(const AppLocalizations &l10n, const PlaybackIssueBannerIssue &issue,
                             const std::optional<QString> &deviceLabel);
QString playbackStatusMessage(const AppLocalizations &l10n, PlaybackStatusNoteKind note);
QString reportButtonLabel(const AppLocalizations &l10n, ReportUploadStatus status);

// How the banner reaches the diagnostics upload; each may be empty where not wired.
struct PlaybackIssueReportPorts {
    // True when the device's diagnostics consent is granted for good (no dialog then).
    std::function<bool()> standingConsent;
    // Sends a health diagnostic with the note; none when another send was already running.
    std::function<Task<std::optional<ReportUploadStatus>>(QString note)> send;
    std::function<std::optional<QString>()> lastQueuedRunId;
    std::function<bool(const QString &runId)> wasQueuedRunDelivered;
    // Calls `onDelivered` with each delivered queued run id for as long as `context` lives.
    std::function<QMetaObject::Connection(QObject *context, std::function<void(const QString &)> onDelivered)>
        subscribeDelivered;
};

// The coloured band: icon, message, report button (when reports are allowed) and close button.
// From 600 px of content one row; narrower, the report button sits under the text.
class PlaybackIssueBanner : public QFrame {
    Q_OBJECT
public:
    static constexpr int kPaddingStart = 16;
    static constexpr int kPaddingEnd = 8;
    static constexpr int kSingleRowFrom = 600;

    explicit PlaybackIssueBanner(QWidget *parent = nullptr);

    void show(const AppLocalizations &l10n, const PlaybackIssueBannerIssue &issue,
              const std::optional<QString> &deviceLabel, ReportUploadStatus status, bool reportAllowed);

    QLabel *messageLabel() const { return m_message; }
    QPushButton *reportButton() const { return m_report; }
    GlyphButton *closeButton() const { return m_close; }
    bool isSingleRow() const { return m_singleRow; }
    QColor background() const { return m_background; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void reportClicked();
    void dismissClicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    QColor m_background;
    int m_glyph = 0;
    QLabel *m_icon;
    QLabel *m_message;
    QPushButton *m_report;
    GlyphButton *m_close;
    bool m_reportShown = false;
    bool m_singleRow = true;
};

// The thin muted strip with a note when no issue is shown.
class PlaybackStatusNoteStrip : public QFrame {
    Q_OBJECT
public:
    explicit PlaybackStatusNoteStrip(QWidget *parent = nullptr);
    void show(const AppLocalizations &l10n, PlaybackStatusNoteKind note);
    QLabel *messageLabel() const { return m_message; }

private:
    QLabel *m_message;
};

// The banner slot of the shell: the banner for an issue (with the report flow), the note strip
// for a note, nothing otherwise. The report status lives here and restarts at "idle" when the
// category changes; late results of an earlier category are dropped.
class PlaybackIssueBannerHost : public QWidget {
    Q_OBJECT
public:
    PlaybackIssueBannerHost(LocaleController &locale, PlaybackIssueReportPorts ports,
                            std::function<void(PlaybackIssueBannerCategory)> dismiss, QWidget *parent = nullptr);

    // The display state; the shell connects the display controller here.
    void setState(const PlaybackIssueBannerState &state);
    // Only for a device of the playback host.
    void setDeviceLabel(const std::optional<QString> &label);
    // Replaces the confirmation (tests, or a shell with its own dialog): answers whether to send.
    void setConfirmation(std::function<Task<bool>(QWidget *anchor)> confirm) { m_confirm = std::move(confirm); }

    ReportUploadStatus reportStatus() const { return m_status; }
    qint64 generation() const { return m_generation; }
    PlaybackIssueBanner *banner() const { return m_banner; }
    PlaybackStatusNoteStrip *noteStrip() const { return m_note; }

    // Asks whether to send a report: yes at once under standing consent, else the dialog.
    static Task<bool> confirmPlaybackIssueReport(QWidget *anchor, const AppLocalizations &l10n,
                                                 std::function<bool()> standingConsent);

private:
    void report();
    Task<> runReport(PlaybackIssueBannerCategory category, qint64 generation);
    void followQueuedReport(qint64 generation);
    void stopFollowingQueuedReport();
    void setStatus(ReportUploadStatus status);
    void sync();

    LocaleController &m_locale;
    PlaybackIssueReportPorts m_ports;
    std::function<void(PlaybackIssueBannerCategory)> m_dismiss;
    std::function<Task<bool>(QWidget *)> m_confirm;
    PlaybackIssueBannerState m_state;
    std::optional<QString> m_deviceLabel;
    ReportUploadStatus m_status = ReportUploadStatus::idle;
    qint64 m_generation = 0;
    QMetaObject::Connection m_following;
    QObject *m_followContext = nullptr;
    PlaybackIssueBanner *m_banner;
    PlaybackStatusNoteStrip *m_note;
};

} // namespace qavi
