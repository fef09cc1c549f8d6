/*
 * Gives the application its dark look: apply() registers the embedded fonts, sets the Fusion
 * style, then fills one palette from the colour constants and sets the default font. Fonts are
 * registered first, so that Montserrat is known by the time the application font names it.
 * withColourTokens() works apart from this and writes the same constants into style sheet text.
 */
#include "core/theme/app_theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QResource>
#include <QStyleFactory>

namespace qavi::AppTheme {

// The families are tried in order, so text falls back to the later ones where Montserrat is not
// registered. Qt takes whole pixels only: a size of 13.5 becomes 14.
QFont font(qreal pixelSize, int weight)
{
    QFont f;
    f.setFamilies({QStringLiteral("Montserrat"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(QFont::Weight(weight));
    return f;
}

bool loadBundledFonts()
{
    // The initialiser of a local static runs once, even when threads arrive together; later calls
    // return the stored answer.
    static const bool loaded = [] {
        // The weights the screens use, embedded uncompressed in the application library: each is
        // registered straight from the library's mapped data, so neither the font database nor the
        // glyph engines keep a copy of it on the heap.
        static constexpr const char *kWeights[] = {"400Regular", "500Medium", "600SemiBold", "700Bold", "800ExtraBold"};
        for (const char *weight : kWeights) {
            const QResource file(QStringLiteral(":/qavi/fonts/Montserrat_%1.ttf").arg(QLatin1String(weight)));
            // A weight that is not embedded is skipped and the others still load.
            if (!file.isValid())
                continue;
            // data() hands out the bytes as stored, so they are a usable font only when
            // uncompressed; otherwise the font database opens the resource by its path and unpacks
            // it.
            if (file.compressionAlgorithm() == QResource::NoCompression)
                QFontDatabase::addApplicationFontFromData(
                    QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), file.size()));
            else
                QFontDatabase::addApplicationFont(file.fileName());
        }
        // Asks the database instead of counting successes, so a Montserrat installed on the system
        // counts too.
        return QFontDatabase::hasFamily(QStringLiteral("Montserrat"));
    }();
    return loaded;
}

void apply(QApplication &app)
{
    loadBundledFonts();
    if (auto *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        app.setStyle(fusion);

    QPalette palette;
    palette.setColor(QPalette::Window, kBackgroundTop);
    palette.setColor(QPalette::WindowText, kText);
    palette.setColor(QPalette::Base, kSurface);
    palette.setColor(QPalette::AlternateBase, kSurfaceRaised);
    palette.setColor(QPalette::Text, kText);
    palette.setColor(QPalette::PlaceholderText, kTextMuted);
    palette.setColor(QPalette::Button, kSurfaceRaised);
    palette.setColor(QPalette::ButtonText, kText);
    palette.setColor(QPalette::BrightText, kError);
    palette.setColor(QPalette::Highlight, kPrimary);
    palette.setColor(QPalette::HighlightedText, kBackgroundBottom);
    palette.setColor(QPalette::Link, kSecondary);
    palette.setColor(QPalette::ToolTipBase, kSurfaceRaised);
    palette.setColor(QPalette::ToolTipText, kText);
    palette.setColor(QPalette::Mid, kBorderDim);
    // The calls above name no colour group and so set their role in all groups, Disabled included.
    // These must come after them, or the muted colours would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, kTextMuted);
    palette.setColor(QPalette::Disabled, QPalette::Text, kTextMuted);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, kTextMuted);
    app.setPalette(palette);
    app.setFont(font());
}

QString withColourTokens(QString sheet, std::initializer_list<std::pair<const char *, QString>> extra)
{
    // This is a plain text search, so a token also matches the start of a longer one: an
    // "@primaryTint" left in the sheet would become "#d3a56dTint" in the next loop.
    for (const auto &[token, colour] : extra)
        sheet.replace(QLatin1String(token), colour);
    const std::pair<const char *, const QColor &> theme[] = {
        {"@primary", kPrimary}, {"@secondary", kSecondary}, {"@error", kError},
        {"@border", kBorderDim}, {"@surface", kSurface}, {"@raised", kSurfaceRaised},
        {"@text", kText},       {"@ink", kBackgroundBottom}, {"@light", kTextLight},
        {"@muted", kTextMuted},
    };
    // name() gives "#rrggbb" without alpha. No token in the table begins another one, so their
    // order does not matter.
    for (const auto &[token, colour] : theme)
        sheet.replace(QLatin1String(token), colour.name());
    return sheet;
}

} // namespace qavi::AppTheme
