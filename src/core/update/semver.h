#pragma once

#include <QStringView>

namespace qavi {

// A remote version relative to the running one.
enum class SemverComparison { newer, older, equal, malformed };

// Compares `remote` with `running` (this build's version by default). A version is three
// non-negative integers joined by "."; build metadata ("+…") is dropped and surrounding blanks
// trimmed first; anything else (two parts, a pre-release suffix, letters) is malformed.
SemverComparison compareSemver(QStringView remote, QStringView running);
SemverComparison compareSemver(QStringView remote);

} // namespace qavi
