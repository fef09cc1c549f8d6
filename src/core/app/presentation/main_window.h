#pragma once

#include <QMainWindow>

namespace qavi {

// The program's single main window. Closing it quits the program.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize kDefaultSize{1100, 720};
    static constexpr QSize kMinimumSize{360, 560};

    explicit MainWindow(QWidget *parent = nullptr);

    // Shows `root` as the window's content (owned by the window); the previous content goes.
    void setRoot(QWidget *root);

protected:
    void closeEvent(QCloseEvent *event) override;
};

} // namespace qavi
