#pragma once

#include "core/platform/external_program.h"
#include "core/platform/method_channel.h"

#include <functional>

namespace qavi {

// The Linux answer of "co.qavi.music/os_autostart", launch at login through the XDG autostart
// entry "$XDG_CONFIG_HOME/autostart/qavi-bgm.desktop":
// - "status": "enabled" while the entry would start this program in this mode (with the
//   arguments it was made with), "unsupported" when no entry can be written there (the folder is
//   not a writable folder), else "notRegistered";
// - "setEnabled" {"enabled": bool}: writes (atomically) or removes the entry; none on success;
//   error "bad_args" "setEnabled expects {enabled: Bool}" for another argument, error
//   "sm_app_service" with the file error's text when the entry cannot be written or removed;
// - "openLoginItems": opens the desktop's startup-applications settings, the first installed
//   program of a fixed list; true when it started, else false.
// Other methods are not implemented.
class OsAutostartChannelHandler {
public:
    static constexpr QStringView kStatus = u"status";
    static constexpr QStringView kSetEnabled = u"setEnabled";
    static constexpr QStringView kOpenLoginItems = u"openLoginItems";

    using FolderResolver = std::function<QString()>;
    using Opener = std::function<bool()>;

    // The startup-applications settings programs, in the order they are tried.
    static QList<ExternalProgram> startupSettingsPrograms();

    // Defaults: the XDG folder resolved at each call, this program's own file started with
    // `arguments` (those of launchAtLoginArguments), the list above.
    explicit OsAutostartChannelHandler(QStringList arguments = {});
    OsAutostartChannelHandler(FolderResolver folder, QString executable, Opener openStartupSettings,
                              QStringList arguments = {});

    Task<MethodResult> handle(MethodCall call);

private:
    MethodResult setEnabled(const MethodCall &call) const;

    FolderResolver m_folder;
    QString m_executable;
    QStringList m_arguments;
    Opener m_openStartupSettings;
};

} // namespace qavi
