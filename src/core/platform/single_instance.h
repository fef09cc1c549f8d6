#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace qavi {

// One player per data folder: two processes over the same cache index, key file, downloads
// registry and preferences would overwrite each other's files. The first start holds a lock file
// in the data folder and listens on a private local socket; a later start with the same folder
// asks it to show its window and ends. A lock left by a crashed player (its process is gone) is
// taken over.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        // This process is the folder's player: the lock is held, show requests are listened for.
        primary,
        // Another player holds the folder and was asked to show its window.
        handedOver,
        // Another player holds the folder but did not answer in time.
        unanswered,
        // The lock could not be made (unwritable folder and the like); `detail` says why.
        failed,
    };
    struct Claim {
        Outcome outcome;
        QString detail;
    };

    static constexpr QStringView kLockFileName = u"instance.lock";
    // How long a second start waits for the first one's answer.
    static constexpr std::chrono::milliseconds kDefaultPatience{1500};

    // `dataFolder` must exist.
    explicit SingleInstance(QString dataFolder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Blocks for at most about `patience` (only a second start waits).
    Claim claim(std::chrono::milliseconds patience = kDefaultPatience);

    QString lockFilePath() const;
    // "$XDG_RUNTIME_DIR/qavi-bgm-<hash of the folder>.socket", or a socket inside the data folder
    // when there is no runtime folder.
    static QString socketPathFor(const QString &dataFolder);

Q_SIGNALS:
    // A second start asked this player to show its window.
    void showRequested();

private:
    enum class Ask { answered, noListener, silent };
    Ask askToShow(std::chrono::milliseconds patience) const;
    bool listen(QString *error);
    void onNewConnection();
    void onRequest(QLocalSocket *socket);

    QString m_folder;
    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace qavi
