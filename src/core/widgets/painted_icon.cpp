/*
 * Hands out shared icons from a process-wide map keyed by family, glyph, colour and size, calling
 * the painter only when a key is missing.
 */
#include "core/widgets/painted_icon.h"

#include <QCoreApplication>

#include <map>
#include <tuple>

namespace qavi {

namespace {

using PictureKey = std::tuple<PaintedIconFamily, int, QRgb, int>;

// Cleared as the application ends, while its pixmaps can still be let go of.
std::map<PictureKey, QIcon> &paintedIcons()
{
    static std::map<PictureKey, QIcon> icons;
    static bool clearsAtTheEnd = false;
    // Registers the clean-up only once an application object exists; an earlier call leaves the
    // flag unset, so a later one tries again. The routine resets the flag, so a further
    // application object gets its own clean-up.
    if (!clearsAtTheEnd && QCoreApplication::instance()) {
        clearsAtTheEnd = true;
        qAddPostRoutine([] {
            paintedIcons().clear();
            clearsAtTheEnd = false;
        });
    }
    return icons;
}

} // namespace

QIcon paintedIcon(PaintedIconFamily family, int glyph, const QColor &color, int size, const std::function<QIcon()> &paint)
{
    auto &icons = paintedIcons();
    // rgba() includes alpha, so two colours that differ only in opacity get separate icons.
    const PictureKey key{family, glyph, color.rgba(), size};
    if (const auto found = icons.find(key); found != icons.end())
        return found->second;
    return icons.emplace(key, paint()).first->second;
}

int paintedIconCount()
{
    return static_cast<int>(paintedIcons().size());
}

} // namespace qavi
