#pragma once

#include "features/support/domain/support_session.h"
#include "l10n/app_localizations.h"

namespace qavi::SupportSessionCopy {

QString scopeLabel(const AppLocalizations &l10n, SupportSessionScope scope);
// What a scope allows, as the request dialog explains it.
QString scopeDescription(const AppLocalizations &l10n, SupportSessionScope scope);
// The labels of the scopes in the order received, joined by ", ".
QString scopeLabels(const AppLocalizations &l10n, const SupportScopes &scopes);
QString reasonCategory(const AppLocalizations &l10n, SupportSessionReasonCategory category);
// Whole hours ("2h") when the whole minutes are a multiple of 60, seconds ("45s") below a minute,
// else minutes ("90m"); seconds past whole minutes are dropped.
QString duration(std::chrono::seconds d);
// "m:ss" below an hour, else "h:mm:ss"; clamped to 0 … 99 hours.
QString remaining(Duration d);

} // namespace qavi::SupportSessionCopy
