#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <initializer_list>
#include <utility>

class QApplication;

namespace qavi {

// The app's one dark theme: palette, font and the colours that tell states apart.
namespace AppTheme {

// Call sites name colours by role, never by value.
inline const QColor kPrimary{0xD3, 0xA5, 0x6D};      // gold: accents, selection, calls to action
inline const QColor kSecondary{0x97, 0xC6, 0xBF};    // teal: playing, healthy states
inline const QColor kError{0xEA, 0x83, 0x75};        // coral: problems and failures
inline const QColor kSurface{0x1B, 0x1E, 0x26};
inline const QColor kSurfaceRaised{0x25, 0x29, 0x33};
inline const QColor kBackgroundTop{0x14, 0x16, 0x1C};
inline const QColor kBackgroundBottom{0x0B, 0x0C, 0x10};
inline const QColor kText{0xFF, 0xFF, 0xFF};
inline const QColor kTextLight{0xC9, 0xCD, 0xD4};    // light grey: dialog paragraphs, chip labels
inline const QColor kTextMuted{0x8E, 0x94, 0x9E};    // grey: muted messages, unselected tabs
inline const QColor kBorderDim{0x3A, 0x3F, 0x4A};

// The font of all text: Montserrat (bundled with the program).
QFont font(qreal pixelSize = 14, int weight = 400);

// Registers the bundled Montserrat files with the font database (once per process); returns
// whether the family is available afterwards.
bool loadBundledFonts();

// A style sheet with its colour tokens filled in: first `extra`, in order (a token that begins like
// a theme token, such as "@primaryTint", goes here so that it is replaced first), then the theme's
// "@primary", "@secondary", "@error", "@border", "@surface", "@raised", "@text", "@ink", "@light"
// and "@muted".
QString withColourTokens(QString sheet, std::initializer_list<std::pair<const char *, QString>> extra = {});

// Applies the theme to the application (bundled font, style, palette, font).
void apply(QApplication &app);

} // namespace AppTheme

} // namespace qavi
