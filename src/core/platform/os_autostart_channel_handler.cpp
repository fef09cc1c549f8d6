/*
 * Answers the launch-at-login calls by working on an XDG autostart entry. "status" and
 * "setEnabled" each build a new entry object from the folder resolver, the executable and the
 * arguments, so no enabled state is kept here between calls. Opening the desktop's settings goes
 * through a replaceable function instead.
 */
#include "core/platform/os_autostart_channel_handler.h"

#include "core/platform/xdg_autostart_entry.h"

#include <QCoreApplication>

namespace qavi {

QList<ExternalProgram> OsAutostartChannelHandler::startupSettingsPrograms()
{
    // The arguments choose a page inside a general settings program; the programs without
    // arguments are started as they are.
    return {
        {QStringLiteral("gnome-tweaks"), {}},
        {QStringLiteral("gnome-session-properties"), {}},
        {QStringLiteral("systemsettings"), {QStringLiteral("kcm_autostart")}},
        {QStringLiteral("systemsettings5"), {QStringLiteral("kcm_autostart")}},
        {QStringLiteral("cinnamon-settings"), {QStringLiteral("startup")}},
        {QStringLiteral("xfce4-session-settings"), {}},
        {QStringLiteral("mate-session-properties"), {}},
        {QStringLiteral("lxqt-config-session"), {}},
    };
}

// The executable path is read once, here, so the QCoreApplication must already exist. The folder
// is passed as a function and resolved per call.
OsAutostartChannelHandler::OsAutostartChannelHandler(QStringList arguments)
    : OsAutostartChannelHandler(XdgAutostartEntry::defaultFolder, QCoreApplication::applicationFilePath(),
                                [] { return startFirstInstalledProgram(startupSettingsPrograms()); },
                                std::move(arguments))
{
}

OsAutostartChannelHandler::OsAutostartChannelHandler(FolderResolver folder, QString executable,
                                                     Opener openStartupSettings, QStringList arguments)
    : m_folder(std::move(folder)), m_executable(std::move(executable)), m_arguments(std::move(arguments)),
      m_openStartupSettings(std::move(openStartupSettings))
{
}

Task<MethodResult> OsAutostartChannelHandler::handle(MethodCall call)
{
    if (call.method == kStatus) {
        // Only an entry that starts this program in this mode counts; switching it on rewrites
        // an entry of the other mode.
        const XdgAutostartEntry entry(m_folder(), m_executable, m_arguments);
        // Tested before writability: an entry already in force in a read-only folder is still
        // "enabled", not "unsupported".
        if (entry.isEnabled())
            co_return MethodResult::success(QStringLiteral("enabled"));
        co_return MethodResult::success(entry.isWritable() ? QStringLiteral("notRegistered")
                                                           : QStringLiteral("unsupported"));
    }
    if (call.method == kSetEnabled)
        co_return setEnabled(call);
    // Failing to start a settings program is not a channel error: the answer is a success that
    // carries false.
    if (call.method == kOpenLoginItems)
        co_return MethodResult::success(m_openStartupSettings());
    co_return MethodResult::notImplemented();
}

MethodResult OsAutostartChannelHandler::setEnabled(const MethodCall &call) const
{
    const auto enabled = call.boolArgument(QStringLiteral("enabled"));
    // Tests whether a boolean was given, not its value: {"enabled": false} passes and leads to
    // disable(), while {"enabled": 1} is refused.
    if (!enabled)
        return MethodResult::error(QStringLiteral("bad_args"), QStringLiteral("setEnabled expects {enabled: Bool}"));
    const XdgAutostartEntry entry(m_folder(), m_executable, m_arguments);
    try {
        // A returned error means failure and an empty one success; exceptions are reported below
        // under the same code.
        if (const auto error = *enabled ? entry.enable() : entry.disable())
            return MethodResult::error(QStringLiteral("sm_app_service"), error->message());
    } catch (const std::exception &error) {
        // A program path that a desktop entry cannot name.
        return MethodResult::error(QStringLiteral("sm_app_service"), QString::fromUtf8(error.what()));
    }
    return MethodResult::success();
}

} // namespace qavi
