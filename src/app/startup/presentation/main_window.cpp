/*
 * Sets up the window with an empty scaffold, which setRoot replaces later, and leads both the Quit
 * action and the close event to one quit handler. The handler is looked up at each use, so it can
 * be set after construction.
 */
#include "app/startup/presentation/main_window.h"

#include "core/platform/platform_identity.h"
#include "core/widgets/qavi_scaffold.h"

#include <QAction>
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

    auto *quit = new QAction(tr("Quit"), this);
    quit->setObjectName(QStringLiteral("QuitAction"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::WindowShortcut);
    connect(quit, &QAction::triggered, this, &MainWindow::requestQuit);
    // No menu carries this action, and a shortcut only works for an action that has been added to
    // a widget.
    addAction(quit);
}

void MainWindow::bringToFront()
{
    // show() alone would leave a minimised window minimised.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::requestQuit()
{
    if (m_quitHandler)
        m_quitHandler();
    else
        QCoreApplication::quit();
}

void MainWindow::setRoot(QWidget *root)
{
    setCentralWidget(root);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_quitHandler) {
        // The window stays until the ordered shutdown ends the program.
        event->ignore();
        m_quitHandler();
        return;
    }
    event->accept();
    QCoreApplication::quit();
}

} // namespace qavi
