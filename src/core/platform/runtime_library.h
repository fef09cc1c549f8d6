#pragma once

// C functions of a system library that is opened when a feature first needs it, not by the program
// loader at every start. Some libraries cost the whole process memory merely by being linked (their
// relocations and their own dependencies: the sound server's client library brings eleven codec
// libraries with it), while only an occasional feature calls them.
//
// A feature lists the functions it calls once, as an X-macro, and gets a table of pointers typed
// from the library's own header declarations:
//
//   #define SOUND_FUNCTIONS(X) X(pa_strerror) X(pa_context_new)
//   struct SoundApi { SOUND_FUNCTIONS(QAVI_RUNTIME_FUNCTION) };
//   const LoadedApi<SoundApi> &sound() {
//       static const auto loaded = loadRuntimeApi<SoundApi>(u"pulse"_s, 0, [](QLibrary &library, SoundApi &api) {
//           SOUND_FUNCTIONS(QAVI_RUNTIME_RESOLVE) return static_cast<const char *>(nullptr); });
//       return loaded;
//   }

#include <QLibrary>
#include <QString>

#include <optional>

namespace qavi {

// A library's function table, or why there is none.
template <typename Api>
struct LoadedApi {
    std::optional<Api> api; // none when the library or one of the functions is missing
    QString error;
};

// Opens the library `name` of major version `majorVersion` (on Linux "lib<name>.so.<major>") and fills
// an Api through `resolveAll(QLibrary &, Api &)`, which answers the name of the first function it
// could not resolve, or nullptr. The library then stays loaded for the life of the process: its
// threads and callbacks may outlive any one user.
template <typename Api, typename ResolveAll>
LoadedApi<Api> loadRuntimeApi(const QString &name, int majorVersion, ResolveAll resolveAll)
{
    LoadedApi<Api> loaded;
    QLibrary library(name, majorVersion);
    if (!library.load()) {
        loaded.error = library.errorString();
        return loaded;
    }
    Api api;
    if (const char *missing = resolveAll(library, api)) {
        loaded.error = library.fileName() + u": no function " + QLatin1String(missing);
        return loaded;
    }
    loaded.api = api;
    return loaded;
}

} // namespace qavi

// A member of an Api table: a pointer to the C function `name`, typed from its declaration.
#define QAVI_RUNTIME_FUNCTION(name) decltype(&::name) name = nullptr;

// One step of a resolveAll function (with `library` and `api` in scope): resolves `name` or answers
// that it is missing.
#define QAVI_RUNTIME_RESOLVE(name)                                                                          \
    if (!(api.name = reinterpret_cast<decltype(api.name)>(library.resolve(#name))))                        \
        return #name;
