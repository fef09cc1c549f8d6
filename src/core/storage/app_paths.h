#pragma once

#include <QString>

namespace qavi {

// Where the installation keeps its data. Injected, so tests use temporary folders.
struct AppPaths {
    // The application-support folder: "$XDG_DATA_HOME/qavi-bgm" (~/.local/share/qavi-bgm).
    QString appSupport;

    static AppPaths standard();
    static AppPaths under(const QString &appSupport) { return AppPaths{appSupport}; }

    QString logsFolder() const { return appSupport + u"/logs"; }
    QString preferencesFile() const { return appSupport + u"/preferences.ini"; }
};

} // namespace qavi
