#pragma once

#include <QWidget>

class QVBoxLayout;

namespace qavi {

// The frame of every screen: the app's dark diagonal background with two soft glows (one from
// the top right, one from the left), the body over it and, when given, a bottom bar.
class QaviScaffold : public QWidget {
    Q_OBJECT
public:
    explicit QaviScaffold(QWidget *body = nullptr, QWidget *bottomBar = nullptr, QWidget *parent = nullptr);

    // Take ownership; the previous one is deleted.
    void setBody(QWidget *body);
    void setBottomBar(QWidget *bottomBar);
    QWidget *body() const { return m_body; }
    QWidget *bottomBar() const { return m_bottomBar; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_layout;
    QWidget *m_body = nullptr;
    QWidget *m_bottomBar = nullptr;
};

} // namespace qavi
