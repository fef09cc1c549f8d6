#pragma once

#include <optional>

class QWidget;

namespace qavi {

// The width classes that decide between phone-like and desktop layouts.
enum class Breakpoint { compact, medium, expanded };

// Expanded from 1024 logical pixels, medium from 600, compact below.
Breakpoint breakpointForWidth(int logicalWidth);
// The breakpoint of the window that `widget` lies in (its own width when it is a window).
Breakpoint breakpointOf(const QWidget *widget);

inline bool isCompact(Breakpoint b) { return b == Breakpoint::compact; }
inline bool isMedium(Breakpoint b) { return b == Breakpoint::medium; }
inline bool isExpanded(Breakpoint b) { return b == Breakpoint::expanded; }
// At least 600 logical pixels wide.
inline bool isWide(Breakpoint b) { return b != Breakpoint::compact; }

// The widest a content column gets: 1120 when expanded, 900 when medium, unbounded when compact.
std::optional<int> contentMaxWidth(Breakpoint b);

} // namespace qavi
