#pragma once

// Screenshots of the screen tests: where they go and how one picture is saved. Tooling and people
// read them by file name, so a name given here is the file's name in the artifacts folder.

#include <QDir>
#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>

#include <functional>

namespace qavi::test {

// $QAVI_TEST_ARTIFACTS (ctest sets it), else "<temp>/qavi-test-artifacts"; created when missing.
inline QString artifactsFolder()
{
    QString folder = qEnvironmentVariable("QAVI_TEST_ARTIFACTS");
    if (folder.isEmpty())
        folder = QDir::tempPath() + u"/qavi-test-artifacts";
    QDir().mkpath(folder);
    return folder;
}

// "<artifacts>/<name>.png".
inline QString screenshotPath(const QString &name)
{
    return artifactsFolder() + u'/' + name + u".png";
}

// Saves a picture the test already has as "<artifacts>/<name>.png"; says whether the file was
// written (and warns when it was not, so a test that does not check still shows it).
inline bool saveScreenshot(const QImage &image, const QString &name)
{
    const QString path = screenshotPath(name);
    if (!image.save(path)) {
        qWarning("could not save %s", qPrintable(path));
        return false;
    }
    qInfo("screenshot: %s", qPrintable(path));
    return true;
}

// Saves `widget` as drawn now and returns the picture (null only if nothing could be grabbed;
// a file that could not be written is warned about).
inline QImage saveScreenshot(QWidget &widget, const QString &name)
{
    const QImage image = widget.grab().toImage();
    saveScreenshot(image, name);
    return image;
}

// Waits until `moving` says nothing moves any more (and layouts settle), then saves `window`.
inline QImage saveScreenshot(QWidget &window, const QString &name, const std::function<bool()> &moving)
{
    if (!QTest::qWaitFor([&moving] { return !moving(); }))
        qWarning("the player kept moving");
    QTest::qWait(200);
    return saveScreenshot(window, name);
}

} // namespace qavi::test
