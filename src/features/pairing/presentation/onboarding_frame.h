#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace qavi {

// A small spinning arc in the theme's gold. Turns only while it is shown.
class BusyIndicator final : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(int diameter = 36, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QTimer *m_timer;
};

// The frame of the two onboarding screens: scrollable, centred at most 460 px wide, with the
// wordmark, a title, an optional lead line, a raised card holding the screen's body, and a link
// under the card. The body and texts are the screen's; the frame only lays them out.
class OnboardingFrame final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxContentWidth = 460;

    explicit OnboardingFrame(QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setLead(const QString &lead);
    void setLinkText(const QString &text);
    // Takes ownership; the previous body is deleted.
    void setBody(QWidget *body);

    QLabel *titleLabel() const { return m_title; }
    QLabel *leadLabel() const { return m_lead; }
    QPushButton *link() const { return m_link; }

Q_SIGNALS:
    void linkActivated();

private:
    QLabel *m_title;
    QLabel *m_lead;
    QWidget *m_card;
    QVBoxLayout *m_cardLayout;
    QWidget *m_body = nullptr;
    QPushButton *m_link;
};

// Building blocks of the screens' bodies, styled by the frame.
namespace onboarding {

// A gold call to action.
QPushButton *primaryButton(QWidget *parent = nullptr);
// A quiet button in the gold text colour.
QPushButton *textButton(QWidget *parent = nullptr);
// One choice among several (a branch, a zone): its label is an outside name, shown as it is.
QPushButton *choiceButton(const QString &name, QWidget *parent = nullptr);
// A plain-text label: muted (secondary lines), error (coral) or body (white).
enum class Tone { body, muted, error };
QLabel *label(Tone tone, QWidget *parent = nullptr);
// A button label that shows `text` as it is ("&" is not a shortcut marker).
QString literalButtonText(const QString &text);
// Shows `page` of `pages`, sized to that page alone (the card shrinks and grows with its body).
void showPage(QStackedWidget *pages, QWidget *page);

} // namespace onboarding

} // namespace qavi
