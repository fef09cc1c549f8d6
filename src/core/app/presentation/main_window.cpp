#include "core/app/presentation/main_window.h"

#include "core/platform/platform_identity.h"
#include "core/widgets/qavi_scaffold.h"

#include <QCloseEvent>
#include <QCoreApplication>

namespace qavi {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QString::fromLatin1(platform::kAppTitle));
    setMinimumSize(kMinimumSize);
    resize(kDefaultSize);
    // The app's background from the first frame on, before the root view arrives.
    setCentralWidget(new QaviScaffold);
}

void MainWindow::setRoot(QWidget *root)
{
    setCentralWidget(root);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    QCoreApplication::quit();
}

} // namespace qavi
