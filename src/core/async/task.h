#pragma once

#include <QCoroTask>

namespace qavi {

// Every asynchronous operation of the player is a QCoro task. Tasks start eagerly; dropping a
// Task object does not stop the coroutine, it only gives up the result (use spawn() for that).
template<typename T = void>
using Task = QCoro::Task<T>;

} // namespace qavi

#include <type_traits>

namespace qavi {

// Runs a coroutine lambda whose closure must outlive the call expression. A capturing lambda
// coroutine reads its captures through the closure object, so `[&]() -> Task<> {…}()` leaves them
// dangling once the statement ends; coInvoke keeps the closure in its own frame until the end.
template<typename Lambda>
auto coInvoke(Lambda lambda) -> std::invoke_result_t<Lambda>
{
    co_return co_await lambda();
}

} // namespace qavi
