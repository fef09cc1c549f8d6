#include "core/logging/log_redaction.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <memory>
#include <mutex>

namespace qavi {

namespace {

// The white space of the redaction patterns' regular-expression dialect (ECMAScript `\s`),
// spelled out so the match does not depend on the engine's notion of space.
#define QAVI_WS R"(\t\n\x{0B}\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})"
#define QAVI_TOKEN_CHARS R"([A-Za-z0-9\-._~+/])"

QRegularExpression compile(const char *pattern, bool caseInsensitive = false)
{
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (caseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    QRegularExpression re(QString::fromLatin1(pattern), options);
    Q_ASSERT_X(re.isValid(), "redaction", qPrintable(re.errorString()));
    re.optimize();
    return re;
}

const QRegularExpression &urlQueryPattern()
{
    static const auto re = compile(R"(([a-zA-Z][a-zA-Z0-9+.\-]*://[^)" QAVI_WS R"(<>"']*?)\?[^)" QAVI_WS R"(<>"']*)");
    return re;
}

const QRegularExpression &bearerPattern()
{
    static const auto re = compile(R"(Bearer[)" QAVI_WS R"(]+)" QAVI_TOKEN_CHARS R"(+=*)", true);
    return re;
}

const QRegularExpression &devicePattern()
{
    static const auto re = compile(R"(Device[)" QAVI_WS R"(]+(?=)" QAVI_TOKEN_CHARS R"(*[0-9_]))" QAVI_TOKEN_CHARS
                                   R"({16,}=*)",
                                   true);
    return re;
}

const QRegularExpression &platformKeyPattern()
{
    // A word boundary before the prefix: the prefix starts with a letter, so no word character before it.
    static const auto re = compile(R"((?<![A-Za-z0-9_])(?:)" QAVI_DEVICE_TOKEN_PREFIX "|" QAVI_SERVICE_TOKEN_PREFIX
                                   R"()_)" QAVI_TOKEN_CHARS R"(+=*)");
    return re;
}

const QRegularExpression &jwtPattern()
{
    static const auto re = compile(R"(eyJ[A-Za-z0-9_\-]+(?:\.[A-Za-z0-9_=\-]+){1,2})");
    return re;
}

const QRegularExpression &emailPattern()
{
    static const auto re = compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,})");
    return re;
}

const QRegularExpression &windowsPathPattern()
{
    static const auto re = compile(R"((?<![A-Za-z0-9])[A-Za-z]:\\(?:[^\\/<>:"|?*\r\n]+\\)*[^\\/<>:"|?*)" QAVI_WS
                                   R"(\r\n]*)");
    return re;
}

const QRegularExpression &posixUserPathPattern()
{
    static const auto re = compile(R"((?<![A-Za-z0-9])/(?:Users|home|root)/[^)" QAVI_WS R"(<>"':,;)\]]*)");
    return re;
}

// The characters that end a path in a log text, as for the users' folders above.
#define QAVI_PATH_END QAVI_WS R"(<>"':,;)\])"

// A path at or under one of `folders`: a folder counts only as a whole segment ("/srv/venue" does
// not match "/srv/venues"), and never inside a word or an address ("host/srv/venue").
QRegularExpression localFolderPattern(const QStringList &folders)
{
    QStringList alternatives;
    for (const QString &folder : folders)
        alternatives << QRegularExpression::escape(folder);
    const QString end = QString::fromLatin1(QAVI_PATH_END);
    const QString pattern =
        QStringLiteral("(?<![A-Za-z0-9])(?:%1)(?=/|[%2]|$)[^%2]*").arg(alternatives.join(u'|'), end);
    QRegularExpression re(pattern);
    Q_ASSERT_X(re.isValid(), "redaction", qPrintable(re.errorString()));
    re.optimize();
    return re;
}

#undef QAVI_PATH_END
#undef QAVI_WS
#undef QAVI_TOKEN_CHARS

// The local folders as the redactor uses them: absolute, without a trailing slash, never the root
// folder, longest first (so that a folder inside another one is matched whole).
struct LocalFolders {
    QStringList folders;
    QRegularExpression pattern;
};

std::shared_ptr<const LocalFolders> makeLocalFolders(const QStringList &given)
{
    auto made = std::make_shared<LocalFolders>();
    for (QString folder : given) {
        while (folder.size() > 1 && folder.endsWith(u'/'))
            folder.chop(1);
        if (!folder.startsWith(u'/') || folder == u"/" || made->folders.contains(folder))
            continue;
        made->folders << folder;
    }
    std::sort(made->folders.begin(), made->folders.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    if (!made->folders.isEmpty())
        made->pattern = localFolderPattern(made->folders);
    return made;
}

std::mutex &localFoldersMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const LocalFolders> &localFoldersSlot()
{
    static std::shared_ptr<const LocalFolders> slot;
    return slot;
}

std::shared_ptr<const LocalFolders> localFolders()
{
    std::lock_guard lock(localFoldersMutex());
    auto &slot = localFoldersSlot();
    if (!slot)
        slot = makeLocalFolders(standardLocalFoldersToShorten());
    return slot;
}

// Replaces every non-overlapping match, left to right, with what `replacement` makes of it.
template<typename Replacement>
QString replaceAll(const QString &text, const QRegularExpression &re, Replacement replacement)
{
    auto it = re.globalMatch(text);
    if (!it.hasNext())
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    while (it.hasNext()) {
        const auto match = it.next();
        out += QStringView(text).mid(last, match.capturedStart() - last);
        out += replacement(match);
        last = match.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

QString fixed(const QString &text, const QRegularExpression &re, QStringView with)
{
    return replaceAll(text, re, [with](const QRegularExpressionMatch &) { return with.toString(); });
}

// The last non-empty piece of `path` split at `separator`; the path itself when there is none.
QString basename(QStringView path, QChar separator)
{
    const auto pieces = path.split(separator, Qt::SkipEmptyParts);
    return pieces.isEmpty() ? path.toString() : pieces.last().toString();
}

// The text with every unpaired UTF-16 surrogate replaced by U+FFFD. The pattern engine refuses
// to search text that is not well-formed UTF-16 (it reports no match at all), so a single stray
// surrogate, as a JSON "\ud800" escape yields, would let everything around it through unmasked.
QString wellFormed(const QString &text)
{
    const qsizetype size = text.size();
    qsizetype i = 0;
    for (; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            break;
    }
    if (i >= size)
        return text;
    QString out = text;
    for (; i < size; ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < size && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

} // namespace

QString redactUrlQueries(const QString &input)
{
    const QString text = wellFormed(input);
    if (!text.contains(u"://"))
        return text;
    return replaceAll(text, urlQueryPattern(),
                      [](const QRegularExpressionMatch &m) -> QString { return m.captured(1) + u"?<redacted>"; });
}

QString maskBearerTokens(const QString &input)
{
    const QString text = wellFormed(input);
    if (!text.contains(u"bearer", Qt::CaseInsensitive))
        return text;
    return fixed(text, bearerPattern(), u"Bearer <redacted>");
}

QString maskDeviceScheme(const QString &input)
{
    const QString text = wellFormed(input);
    if (!text.contains(u"device", Qt::CaseInsensitive))
        return text;
    return fixed(text, devicePattern(), u"Device <redacted>");
}

QString maskPlatformKeys(const QString &input)
{
    const QString text = wellFormed(input);
    if (!text.contains(QLatin1String(QAVI_DEVICE_TOKEN_PREFIX "_"))
        && !text.contains(QLatin1String(QAVI_SERVICE_TOKEN_PREFIX "_")))
        return text;
    return fixed(text, platformKeyPattern(), u"<redacted-key>");
}

QString maskJwts(const QString &input)
{
    const QString text = wellFormed(input);
    if (!text.contains(u"eyJ"))
        return text;
    return fixed(text, jwtPattern(), u"<redacted-jwt>");
}

QString maskEmails(const QString &input)
{
    const QString text = wellFormed(input);
    if (!text.contains(u'@'))
        return text;
    return fixed(text, emailPattern(), u"<redacted-email>");
}

QString basenameAbsolutePaths(const QString &text)
{
    QString result = wellFormed(text);
    if (result.contains(u":\\"))
        result = replaceAll(result, windowsPathPattern(),
                            [](const QRegularExpressionMatch &m) { return basename(m.capturedView(), u'\\'); });
    if (result.contains(u"/Users/") || result.contains(u"/home/") || result.contains(u"/root/"))
        result = replaceAll(result, posixUserPathPattern(),
                            [](const QRegularExpressionMatch &m) { return basename(m.capturedView(), u'/'); });
    // The user's home and the program's folders wherever they lie: what is left of them after the
    // pass above names no folder under /home, /Users or /root any more.
    const auto local = localFolders();
    if (local->folders.isEmpty() || !result.contains(u'/'))
        return result;
    const bool named = std::any_of(local->folders.cbegin(), local->folders.cend(),
                                   [&result](const QString &folder) { return result.contains(folder); });
    if (named)
        result = replaceAll(result, local->pattern,
                            [](const QRegularExpressionMatch &m) { return basename(m.capturedView(), u'/'); });
    return result;
}

QStringList standardLocalFoldersToShorten()
{
    const QString program = QStringLiteral("/qavi-bgm");
    return {QDir::homePath(),
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + program,
            QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + program,
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + program};
}

void setLocalFoldersToShorten(const QStringList &folders)
{
    auto made = makeLocalFolders(folders);
    std::lock_guard lock(localFoldersMutex());
    localFoldersSlot() = std::move(made);
}

QString redactLogText(const QString &text)
{
    QString result = redactUrlQueries(wellFormed(text));
    result = maskBearerTokens(result);
    result = maskDeviceScheme(result);
    result = maskPlatformKeys(result);
    result = maskJwts(result);
    result = maskEmails(result);
    return basenameAbsolutePaths(result);
}

} // namespace qavi
