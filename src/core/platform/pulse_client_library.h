#pragma once

// The sound server's client library, opened when the first of its users needs it rather than by
// the program loader at every start: linked, it and the codec libraries it depends on cost every
// process about 1 MiB. Its users (the sentinel, the watch of outputs, the playback streams) share
// one table of its functions.

#include "core/platform/runtime_library.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#define QAVI_PULSE_CLIENT_FUNCTIONS(X) \
    X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info) \
    X(pa_context_get_sink_info_by_index) X(pa_context_get_sink_info_list) X(pa_context_get_state) X(pa_context_new) \
    X(pa_context_new_with_proplist) X(pa_context_set_state_callback) X(pa_context_set_subscribe_callback) \
    X(pa_context_subscribe) X(pa_context_unref) X(pa_gettimeofday) X(pa_operation_unref) X(pa_proplist_free) \
    X(pa_proplist_new) X(pa_proplist_sets) X(pa_rtclock_now) X(pa_stream_connect_playback) X(pa_stream_cork) \
    X(pa_stream_disconnect) X(pa_stream_flush) X(pa_stream_get_device_name) X(pa_stream_get_latency) \
    X(pa_stream_get_state) X(pa_stream_new_with_proplist) X(pa_stream_set_state_callback) \
    X(pa_stream_set_write_callback) X(pa_stream_unref) X(pa_stream_writable_size) X(pa_stream_write) X(pa_strerror) \
    X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) \
    X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start) \
    X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_timeval_add) \
    X(pa_usec_to_bytes) X(pa_context_move_sink_input_by_index) X(pa_stream_get_index) \
    X(pa_stream_get_device_index) X(pa_stream_set_moved_callback) X(pa_stream_proplist_update) \
    X(pa_context_get_sink_input_info)

namespace qavi {

struct PulseClientApi {
    QAVI_PULSE_CLIENT_FUNCTIONS(QAVI_RUNTIME_FUNCTION)
};

// The library's functions, or why it could not be loaded; opened by the first call.
const LoadedApi<PulseClientApi> &pulseClientLibrary();

// The loaded functions, for a caller that has found the library (pulseClientLibrary().api).
inline const PulseClientApi &pulseClient()
{
    return *pulseClientLibrary().api;
}

} // namespace qavi
