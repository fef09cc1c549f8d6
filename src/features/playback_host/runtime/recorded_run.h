#pragma once

#include "core/async/promise.h"
#include "core/async/shared_task.h"

#include <utility>

namespace qavi {

// Completes a recorded run with the outcome of the work handed to it.
class RecordedRunCompletion {
public:
    explicit RecordedRunCompletion(Promise<void> promise) : m_promise(std::move(promise)) {}

    void operator()(Task<> work) { settle(std::move(work), std::move(m_promise)); }

private:
    static Task<> settle(Task<> work, Promise<void> promise)
    {
        try {
            co_await work;
        } catch (...) {
            promise.setException(std::current_exception());
            co_return;
        }
        promise.setValue();
    }

    Promise<void> m_promise;
};

struct RecordedRun {
    SharedTask<> run;
    RecordedRunCompletion finish;
};

// A shared run that is recorded before its work begins. Tasks start eagerly, and a listener told of
// a change the work makes at once may call back in: it must find the run already recorded (to join
// it) rather than begin a second one.
//
//     auto [run, finish] = prepareRecordedRun();
//     m_run = run;        // recorded first
//     finish(work());     // the work starts only now
inline RecordedRun prepareRecordedRun()
{
    Promise<void> promise;
    auto future = promise.future();
    SharedTask<> run([](Future<void> done) -> Task<> { co_await done; }(std::move(future)));
    return RecordedRun{std::move(run), RecordedRunCompletion(std::move(promise))};
}

} // namespace qavi
