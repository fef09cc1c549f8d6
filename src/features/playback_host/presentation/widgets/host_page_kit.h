#pragma once

// What every page of the host shares: how it reaches the host and the router, its look, and a few
// small building blocks.

#include "features/playback_host/presentation/widgets/host_glyphs.h"
#include "l10n/app_localizations.h"

#include <QColor>
#include <QLabel>
#include <QString>

#include <functional>
#include <optional>

class QPushButton;
class QToolButton;
class QWidget;

namespace qavi {

class HostPresentationPort;
class LocaleController;

// Borrowed by the host's pages: the port through which they read and change the host (it outlives
// them), the interface language (none: English) and the router's two ways of moving.
struct HostScreenContext {
    HostPresentationPort *port = nullptr;
    LocaleController *locale = nullptr;
    // Replaces the current location.
    std::function<void(const QString &location)> go;
    // Puts a page on top of the current one.
    std::function<void(const QString &location)> push;

    AppLocalizations l10n() const;
};

namespace HostColours {
// Problems and failures.
inline const QColor kWarning{0xEA, 0x83, 0x75};
// Healthy states.
inline const QColor kSuccess{0x97, 0xC6, 0xBF};
// The large icon of a call to action.
inline const QColor kAccent{0xD3, 0xA5, 0x6D};
} // namespace HostColours

// The look of the host's pages; widgets pick their part through the "role" property.
QString hostPageStyleSheet();

// A plain-text label with a role of the style sheet.
QLabel *makeHostLabel(const QString &role, const QString &text, QWidget *parent, bool wrap = false);
// A button with a role of the style sheet ("filled", "text", "outlined") and an optional glyph.
QPushButton *makeHostButton(const QString &role, const QString &text, QWidget *parent,
                            std::optional<HostGlyph> glyph = std::nullopt, const QColor &glyphColour = QColor());
// A round icon button whose tooltip and accessible name are `tooltip`.
QToolButton *makeHostIconButton(HostGlyph glyph, const QString &tooltip, QWidget *parent,
                                const QColor &colour = QColor(0xC9, 0xCD, 0xD4));
// A square of the glyph, drawn in `colour`.
QLabel *makeHostGlyphLabel(HostGlyph glyph, const QColor &colour, int size, QWidget *parent);

// A one-line label that cuts its text with an ellipsis to its width; the whole text is its tooltip
// and its accessible name.
class HostElidedLabel : public QLabel {
public:
    HostElidedLabel(const QString &role, const QString &text, QWidget *parent);

    void setFullText(const QString &text);
    const QString &fullText() const { return m_fullText; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_fullText;
};

} // namespace qavi
