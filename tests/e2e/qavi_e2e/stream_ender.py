"""A client of the world's sound server that ends the next playback stream to start, as a sound server
that drops a client's stream just as a track starts: a stream the moment the server creates it, or an
existing one the moment it is uncorked (a player keeps its stream between tracks, corked while it
waits). The server's own client library is used through ctypes: a command-line client answers far too
late to meet a stream that is still being opened. PipeWire's PulseAudio service answers the same
request as PulseAudio does (its client is told "Entity killed"), so it serves either server."""

import ctypes
import threading
import time

from .world import WorldError

_STATE_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
_EVENT_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p)
_CHANNELS_MAX = 32


class _SinkInputInfo(ctypes.Structure):
    """libpulse's pa_sink_input_info, as far as its cork state."""
    _fields_ = [
        ("index", ctypes.c_uint32),
        ("name", ctypes.c_char_p),
        ("owner_module", ctypes.c_uint32),
        ("client", ctypes.c_uint32),
        ("sink", ctypes.c_uint32),
        ("sample_format", ctypes.c_int),
        ("sample_rate", ctypes.c_uint32),
        ("sample_channels", ctypes.c_uint8),
        ("map_channels", ctypes.c_uint8),
        ("map", ctypes.c_int * _CHANNELS_MAX),
        ("volume_channels", ctypes.c_uint8),
        ("volume", ctypes.c_uint32 * _CHANNELS_MAX),
        ("buffer_usec", ctypes.c_uint64),
        ("sink_usec", ctypes.c_uint64),
        ("resample_method", ctypes.c_char_p),
        ("driver", ctypes.c_char_p),
        ("mute", ctypes.c_int),
        ("proplist", ctypes.c_void_p),
        ("corked", ctypes.c_int),
    ]


_INFO_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_SinkInputInfo), ctypes.c_int, ctypes.c_void_p)

_CONTEXT_READY = 4
_CONTEXT_FAILED = 5
_SUBSCRIBE_SINK_INPUT = 0x0004
_EVENT_TYPE_MASK = 0x0030
_EVENT_NEW = 0x0000
_EVENT_CHANGE = 0x0010
_EVENT_REMOVE = 0x0020


def _library():
    pa = ctypes.CDLL("libpulse.so.0")
    signatures = {
        "pa_threaded_mainloop_new": (ctypes.c_void_p, []),
        "pa_threaded_mainloop_get_api": (ctypes.c_void_p, [ctypes.c_void_p]),
        "pa_threaded_mainloop_start": (ctypes.c_int, [ctypes.c_void_p]),
        "pa_threaded_mainloop_stop": (None, [ctypes.c_void_p]),
        "pa_threaded_mainloop_free": (None, [ctypes.c_void_p]),
        "pa_threaded_mainloop_lock": (None, [ctypes.c_void_p]),
        "pa_threaded_mainloop_unlock": (None, [ctypes.c_void_p]),
        "pa_threaded_mainloop_wait": (None, [ctypes.c_void_p]),
        "pa_threaded_mainloop_signal": (None, [ctypes.c_void_p, ctypes.c_int]),
        "pa_context_new": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p]),
        "pa_context_connect": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]),
        "pa_context_disconnect": (None, [ctypes.c_void_p]),
        "pa_context_unref": (None, [ctypes.c_void_p]),
        "pa_context_get_state": (ctypes.c_int, [ctypes.c_void_p]),
        "pa_context_set_state_callback": (None, [ctypes.c_void_p, _STATE_CB, ctypes.c_void_p]),
        "pa_context_set_subscribe_callback": (None, [ctypes.c_void_p, _EVENT_CB, ctypes.c_void_p]),
        "pa_context_subscribe": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]),
        "pa_context_kill_sink_input": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p,
                                                         ctypes.c_void_p]),
        "pa_context_get_sink_input_info": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_uint32, _INFO_CB,
                                                             ctypes.c_void_p]),
        "pa_operation_unref": (None, [ctypes.c_void_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(pa, name)
        function.restype = result
        function.argtypes = arguments
    return pa


class StreamEnder:
    """Connected to the sound server of this process's environment (the world's, once its services
    run). arm() makes it end the next stream created on the server; ended() says how many it ended."""

    def __init__(self):
        self._pa = pa = _library()
        self._lock = threading.Lock()
        self._armed = False
        self._ended = []  # monotonic instants
        self._corked = {}  # stream index -> corked, as last seen
        self._loop = pa.pa_threaded_mainloop_new()
        self._context = pa.pa_context_new(pa.pa_threaded_mainloop_get_api(self._loop), b"stream ender")
        # Kept referenced: the library calls them for as long as the context lives.
        self._on_state = _STATE_CB(lambda context, data: pa.pa_threaded_mainloop_signal(self._loop, 0))
        self._on_event = _EVENT_CB(self._event)
        self._on_info = _INFO_CB(self._info)
        pa.pa_context_set_state_callback(self._context, self._on_state, None)
        pa.pa_threaded_mainloop_lock(self._loop)
        try:
            pa.pa_threaded_mainloop_start(self._loop)
            if pa.pa_context_connect(self._context, None, 0, None) < 0:
                raise WorldError("the stream ender cannot reach the sound server")
            while True:
                state = pa.pa_context_get_state(self._context)
                if state == _CONTEXT_READY:
                    break
                if state >= _CONTEXT_FAILED:
                    raise WorldError("the stream ender's connection to the sound server failed")
                pa.pa_threaded_mainloop_wait(self._loop)
            pa.pa_context_set_subscribe_callback(self._context, self._on_event, None)
            pa.pa_operation_unref(pa.pa_context_subscribe(self._context, _SUBSCRIBE_SINK_INPUT, None, None))
        finally:
            pa.pa_threaded_mainloop_unlock(self._loop)

    def _event(self, context, kind, index, data):
        event = kind & _EVENT_TYPE_MASK
        if event == _EVENT_REMOVE:
            with self._lock:
                self._corked.pop(index, None)
            return
        if event == _EVENT_NEW:
            with self._lock:
                self._corked[index] = True
            if self._take_arm():
                self._end(context, index)
            return
        if event == _EVENT_CHANGE:
            # The cork state is not in the event: ask for it.
            operation = self._pa.pa_context_get_sink_input_info(context, index, self._on_info, None)
            if operation:
                self._pa.pa_operation_unref(operation)

    def _info(self, context, info, eol, data):
        if eol or not info:
            return
        index, corked = info.contents.index, bool(info.contents.corked)
        with self._lock:
            # A stream seen for the first time here (one that existed before the ender) only has
            # its state noted: it may be one that plays already.
            started = self._corked.get(index) is True and not corked
            self._corked[index] = corked
        if started and self._take_arm():
            self._end(context, index)

    def _take_arm(self):
        with self._lock:
            armed, self._armed = self._armed, False
            return armed

    def _end(self, context, index):
        operation = self._pa.pa_context_kill_sink_input(context, index, None, None)
        if operation:
            self._pa.pa_operation_unref(operation)
        with self._lock:
            self._ended.append(time.monotonic())

    def arm(self):
        with self._lock:
            self._armed = True

    def disarm(self):
        with self._lock:
            self._armed = False

    def ended(self):
        with self._lock:
            return list(self._ended)

    def wait_ended(self, count, timeout):
        """Waits until it has ended `count` streams in all; returns the instant of the last."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ended = self.ended()
            if len(ended) >= count:
                return ended[count - 1]
            time.sleep(0.01)
        raise WorldError(f"no new stream to end within {timeout} s ({len(self.ended())} ended so far)")

    def close(self):
        pa = self._pa
        pa.pa_threaded_mainloop_lock(self._loop)
        pa.pa_context_disconnect(self._context)
        pa.pa_threaded_mainloop_unlock(self._loop)
        pa.pa_threaded_mainloop_stop(self._loop)
        pa.pa_context_unref(self._context)
        pa.pa_threaded_mainloop_free(self._loop)
