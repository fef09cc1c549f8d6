#pragma once

// Screenshots of the app's screen tests: where they go, and one picture of a window once the
// player's transitions have ended.

#include <QDir>
#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>

#include <functional>

namespace qavi::test {

// $QAVI_TEST_ARTIFACTS, else "<temp>/qavi-test-artifacts"; created when missing.
inline QString artifactsFolder()
{
    QString folder = qEnvironmentVariable("QAVI_TEST_ARTIFACTS");
    if (folder.isEmpty())
        folder = QDir::tempPath() + u"/qavi-test-artifacts";
    QDir().mkpath(folder);
    return folder;
}

// Waits until `moving` says nothing moves any more (and layouts settle), then saves `window` as
// "<artifacts>/<name>.png".
inline QImage saveScreenshot(QWidget &window, const QString &name, const std::function<bool()> &moving)
{
    if (!QTest::qWaitFor([&moving] { return !moving(); }))
        qWarning("the player kept moving");
    QTest::qWait(200);
    const QImage image = window.grab().toImage();
    const QString path = artifactsFolder() + u'/' + name + u".png";
    if (!image.save(path))
        qWarning("could not save %s", qPrintable(path));
    else
        qInfo("screenshot: %s", qPrintable(path));
    return image;
}

} // namespace qavi::test
