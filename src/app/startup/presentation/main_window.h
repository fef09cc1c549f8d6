#pragma once

#include <QMainWindow>

#include <functional>

namespace qavi {

// The program's single main window. Closing it, or Ctrl+Q, quits the program: through the quit
// handler when one is set (the program's ordered shutdown), else at once.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize kDefaultSize{1100, 720};
    static constexpr QSize kMinimumSize{360, 560};

    explicit MainWindow(QWidget *parent = nullptr);

    // Shows `root` as the window's content (owned by the window); the previous content goes.
    void setRoot(QWidget *root);

    void setQuitHandler(std::function<void()> handler) { m_quitHandler = std::move(handler); }
    // Brings the window up for the user: restored if minimised, shown, raised and activated.
    void bringToFront();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void requestQuit();

    std::function<void()> m_quitHandler;
};

} // namespace qavi
