#pragma once

#include "core/router/presentation/page_factory.h"

#include <memory>

class QWidget;

namespace qavi {

class DeviceScreens;
class DownloadsController;
class LibraryState;
namespace catalog {
class CatalogBrowseState;
}

// What the browsing pages need that the device scope does not hand out yet.
struct BrowsingPageExtras {
    // The device's downloads; without it the library's downloads section says they could not be
    // loaded.
    DownloadsController *downloads = nullptr;
};

// Builds the page of one of this area's routes for the device of `screens`; null when the route is
// not one of them. Routes: the catalog search, the album and artist pages (from search and from
// the library) and the library.
QWidget *browsingPageFor(const PageRequest &request, DeviceScreens &screens);
QWidget *browsingPageFor(const PageRequest &request, DeviceScreens &screens, const BrowsingPageExtras &extras);

// The catalog state and the library of the device, shared by every page of the device while one
// holds them (the playlist cards' save toggle uses the same library).
std::shared_ptr<catalog::CatalogBrowseState> catalogBrowseStateFor(DeviceScreens &screens);
std::shared_ptr<LibraryState> libraryStateFor(DeviceScreens &screens);

} // namespace qavi
