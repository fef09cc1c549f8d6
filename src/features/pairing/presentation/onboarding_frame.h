#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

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

// A label whose height follows its width when it wraps, so a short message in a wide card takes
// one line, not the height of its narrowest form.
class WrappingLabel final : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
};

// The buttons of the onboarding screens: Enter and Return press them as Space does, so the whole
// flow works from the keyboard. A link wraps its text over several lines when it must; a choice
// shows an outside name (elided when too long, whole in its tooltip) with a chevron.
class OnboardingButton final : public QPushButton {
    Q_OBJECT
public:
    enum class Kind { primary, text, link, choice };

    explicit OnboardingButton(Kind kind, QWidget *parent = nullptr);

    Kind kind() const { return m_kind; }
    // A choice's name or a link's text, as shown.
    void setLabel(const QString &label);
    QString label() const { return m_label; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind;
    QString m_label;
};

// Shows one of its pages at a time and takes the size of that page alone (a stacked widget would
// keep the height of its tallest page).
class PageSwitcher final : public QWidget {
    Q_OBJECT
public:
    explicit PageSwitcher(QWidget *parent = nullptr);
    // Takes ownership; the page stays hidden until it is made current.
    void addWidget(QWidget *page);
    void setCurrentWidget(QWidget *page);
    QWidget *currentWidget() const { return m_current; }

private:
    QWidget *m_current = nullptr;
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
    OnboardingButton *link() const { return m_link; }

Q_SIGNALS:
    void linkActivated();

private:
    QLabel *m_title;
    QLabel *m_lead;
    QWidget *m_card;
    QVBoxLayout *m_cardLayout;
    QWidget *m_body = nullptr;
    OnboardingButton *m_link;
};

// Building blocks of the screens' bodies, styled by the frame.
namespace onboarding {

// A gold call to action.
OnboardingButton *primaryButton(QWidget *parent = nullptr);
// A quiet button in the gold text colour.
OnboardingButton *textButton(QWidget *parent = nullptr);
// One choice among several (a branch, a zone): its label is an outside name, shown as it is.
OnboardingButton *choiceButton(const QString &name, QWidget *parent = nullptr);
// A plain-text label: muted (secondary lines), error (coral) or body (white).
enum class Tone { body, muted, error };
WrappingLabel *label(Tone tone, QWidget *parent = nullptr);
// Shows `page` of `pages`.
inline void showPage(PageSwitcher *pages, QWidget *page)
{
    pages->setCurrentWidget(page);
}

} // namespace onboarding

} // namespace qavi
