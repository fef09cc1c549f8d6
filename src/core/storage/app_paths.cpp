/*
 * Places the application's data folder inside the user's generic data location.
 */
#include "core/storage/app_paths.h"

#include <QStandardPaths>

namespace qavi {

AppPaths AppPaths::standard()
{
    return AppPaths{QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/qavi-bgm"};
}

} // namespace qavi
