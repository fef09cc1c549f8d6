/*
 * The selection controller holds the current filters and signals each change; the page controller
 * listens and starts its listing again from the first page. Every build raises a generation number
 * and replaces the cancellation token. The fetch coroutines remember the generation they began
 * with and publish only while it is still current and the controller still exists. Further pages
 * run under the generation and token of the build they extend.
 */
#include "features/channels/data/keyword_controllers.h"

#include "core/async/spawn.h"
#include "core/scope/device_token_source.h"
#include "features/channels/domain/channels_repository.h"

#include <QPointer>

namespace qavi {

namespace {

// Rethrows the stored exception to reach its message, as an exception_ptr cannot be inspected
// directly. The pointer must not be null.
QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

KeywordSelectionController::KeywordSelectionController(KeywordArgsRef args, QObject *parent)
    : ValueNotifierBase(parent), m_args(std::move(args)), m_selection(KeywordSelection::initial())
{
}

KeywordSelectionRef KeywordSelectionController::selectSecondary(std::optional<QString> key)
{
    return publish(m_selection->withSecondary(std::move(key)));
}

KeywordSelectionRef KeywordSelectionController::toggleVocals(VocalsFilter filter)
{
    // Choosing the active filter again switches it off: with filter F selected, toggling F gives
    // any, while toggling G gives G.
    return publish(m_selection->withVocals(filter == m_selection->vocals ? VocalsFilter::any : filter));
}

KeywordSelectionRef KeywordSelectionController::clear()
{
    return publish(KeywordSelection::initial());
}

KeywordSelectionRef KeywordSelectionController::publish(KeywordSelectionRef selection)
{
    // The member is replaced before the signal, so a handler that reads selection() already sees
    // the new record. Publishing a ref equal to the current one emits nothing and so causes no
    // fetch.
    if (selection != m_selection) {
        m_selection = selection;
        Q_EMIT changed();
    }
    return selection;
}

KeywordPageController::KeywordPageController(KeywordArgsRef args, std::shared_ptr<KeywordSelectionController> selection,
                                             ChannelsRepository &repository, DeviceTokenSource *tokens)
    : ValueNotifier<AsyncValue<KeywordPageState>>(AsyncValue<KeywordPageState>::loading()),
      m_args(std::move(args)),
      m_selection(std::move(selection)),
      m_repository(repository)
{
    connect(m_selection.get(), &ValueNotifierBase::changed, this, [this] { build(); });
    if (tokens) {
        m_token = tokens->deviceTokenState().token();
        tokens->subscribe(this, [this, tokens] {
            auto token = tokens->deviceTokenState().token();
            // A notification that leaves the token as it was must not throw away the loaded pages.
            if (token == m_token)
                return;
            m_token = std::move(token);
            build();
        });
    }
    build();
}

KeywordPageController::~KeywordPageController()
{
    // Stale before cancelling: a cancelled call may resume its fetch right here.
    ++m_generation;
    m_cancel.cancel();
}

void KeywordPageController::build()
{
    // Raised before the cancel, so a fetch that resumes inside cancel() already finds itself
    // outdated and publishes nothing.
    const std::uint64_t generation = ++m_generation;
    m_cancel.cancel();
    // The cancelled token would stop the new calls as well, so this build gets its own.
    m_cancel = CancellationToken();
    // The pages shown so far travel along as the previous value while the first page loads.
    const KeywordPageState *previous = value().valueOrPrevious();
    set(AsyncValue<KeywordPageState>::loading(previous ? std::optional(*previous) : std::nullopt));
    spawn(fetchFirstPage(generation), QStringLiteral("channels.keyword"));
}

Task<> KeywordPageController::fetchFirstPage(std::uint64_t generation)
{
    // The controller may be destroyed during the wait. The guard is tested before any member is
    // read, including the generation.
    QPointer<KeywordPageController> self(this);
    const ChannelQuery query = keywordQueryFor(*m_args, *m_selection->selection());
    std::exception_ptr failure;
    try {
        const PlaylistPage page = co_await m_repository.listChannels(query, m_cancel);
        if (!self || generation != m_generation)
            co_return;
        set(AsyncValue<KeywordPageState>::data({page.items, page.totalSize, page.nextPageToken, false, false}));
        co_return;
    } catch (...) {
        // Kept for after the handler, so that the error of an outdated or cancelled fetch is
        // dropped by the check below before it becomes a state.
        failure = std::current_exception();
    }
    if (!self || generation != m_generation)
        co_return;
    const KeywordPageState *previous = value().valueOrPrevious();
    set(AsyncValue<KeywordPageState>::error(failureText(failure),
                                            previous ? std::optional(*previous) : std::nullopt));
}

Task<> KeywordPageController::loadMore()
{
    if (!value().hasData())
        co_return;
    const KeywordPageState before = *value().valueOrPrevious();
    // No token means the last page is loaded. The loading flag, set below before the wait, keeps a
    // second call from requesting the same page twice.
    if (!before.nextPageToken || before.isLoadingMore)
        co_return;

    // Read but not raised: a further page belongs to the current build, and a new build during the
    // wait makes it outdated.
    const std::uint64_t generation = m_generation;
    const QString token = *before.nextPageToken;
    set(AsyncValue<KeywordPageState>::data(before.copyWith(true, false, before.nextPageToken)));

    QPointer<KeywordPageController> self(this);
    // Same filters as the first page, with only the page token added, so the new items continue
    // the same listing.
    const ChannelQuery query = keywordQueryFor(*m_args, *m_selection->selection()).copyWith(token);
    try {
        const PlaylistPage page = co_await m_repository.listChannels(query, m_cancel);
        if (!self || generation != m_generation)
            co_return;
        KeywordPageState next;
        // Starts from the items held before the wait and appends in service order: 20 loaded plus
        // a page of 15 gives 35. Total and next token come from the newest page.
        next.items = before.items;
        next.items.insert(next.items.end(), page.items.begin(), page.items.end());
        next.totalSize = page.totalSize;
        next.nextPageToken = page.nextPageToken;
        set(AsyncValue<KeywordPageState>::data(std::move(next)));
        co_return;
    } catch (...) {
        // Answered below: the loaded pages stay and the page is marked as failed.
    }
    if (!self || generation != m_generation)
        co_return;
    // The loaded pages stay; the token is unchanged, so the next loadMore() asks for the same page.
    set(AsyncValue<KeywordPageState>::data(before.copyWith(false, true, before.nextPageToken)));
}

} // namespace qavi
