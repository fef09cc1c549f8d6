#pragma once

#include <QEvent>
#include <QObject>

#include <exception>

namespace qavi {

namespace detail {
// Records an exception that came out of the delivery of an event of `eventType` to an object of
// `receiverClass` as an error tagged "app.crash" that names both; on another thread than the
// application's the record is made there. Without a process logger it goes to stderr.
void reportEventLoopException(const QMetaObject *receiverClass, int eventType, std::exception_ptr error) noexcept;
} // namespace detail

// The application object of the program and of the test programs that need it: the last line
// behind every timer, signal handler and posted call. An exception that their own code did not
// handle comes out of the delivery of one event; it is recorded with where it came from, that one
// event counts as not handled, and the event loop goes on. Qt itself would only warn and let it
// end the process with every player in it.
template<typename Base>
class GuardedApplication : public Base {
public:
    GuardedApplication(int &argc, char **argv) : Base(argc, argv) {}

    bool notify(QObject *receiver, QEvent *event) override
    {
        // Read first: the handler may destroy its receiver before it throws.
        const QMetaObject *receiverClass = receiver ? receiver->metaObject() : nullptr;
        const int eventType = event ? int(event->type()) : 0;
        try {
            return Base::notify(receiver, event);
        } catch (...) {
            detail::reportEventLoopException(receiverClass, eventType, std::current_exception());
            return false;
        }
    }
};

} // namespace qavi
