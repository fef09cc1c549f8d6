#pragma once

#include "core/router/routes.h"

#include <functional>

class QWidget;

namespace qavi {

class AppRouter;

// What the router view asks a page for: the route with its parameters and the view class to
// build (for the player: "PlayerRouteFullPage" or "PlayerRouteSheet").
struct PageRequest {
    RouteMatch match;
    QString viewClass;
    // The router that shows the page, for pages that navigate; null where none does.
    AppRouter *router = nullptr;
};

// Builds the page of a route; the caller owns it. Later subsystems replace placeholders here.
using PageFactory = std::function<QWidget *(const PageRequest &request)>;

// A PlaceholderPage named after the view class, showing the route's parameters.
QWidget *placeholderPageFor(const PageRequest &request);

} // namespace qavi
