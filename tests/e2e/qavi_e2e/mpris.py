"""The desktop's media controls as they see the program: its MPRIS player on the session bus."""

import subprocess
import threading
import time

PREFIX = "org.mpris.MediaPlayer2."


def _send(world, *arguments, reply_timeout_s=10):
    return subprocess.run(["dbus-send", "--session", "--print-reply", f"--reply-timeout={int(reply_timeout_s * 1000)}",
                           *arguments], env=world.env, capture_output=True, text=True,
                          timeout=reply_timeout_s + 5).stdout


def _player(world):
    names = _send(world, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    players = [line.split('"')[1] for line in names.splitlines() if f'"{PREFIX}' in line]
    return players[0] if players else None


def playback_status(world, reply_timeout_s=10):
    """"Playing", "Paused" or "Stopped" as the program's media player reports it; None when no
    media player of it is on the bus (or it did not answer within `reply_timeout_s`)."""
    player = _player(world)
    if not player:
        return None
    answer = _send(world, f"--dest={player}", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                   "string:org.mpris.MediaPlayer2.Player", "string:PlaybackStatus", reply_timeout_s=reply_timeout_s)
    for status in ("Playing", "Paused", "Stopped"):
        if f'"{status}"' in answer:
            return status
    return None


def next_track(world):
    """Presses the media controls' "next"; True when the program answered."""
    player = _player(world)
    if not player:
        return False
    return subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=5000", f"--dest={player}",
                           "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.Next"], env=world.env,
                          capture_output=True, text=True, timeout=10).returncode == 0


class MediaControls:
    """The program's media player asked over a session-bus connection of this process's own, with
    each call timed to the millisecond (no client process starts for it, so the time is the
    program's answer). Safe to use from several threads at once."""

    def __init__(self, world, timeout=30):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        from .world import wait_until
        self._Gio, self._GLib = Gio, GLib
        self._connection = Gio.DBusConnection.new_for_address_sync(
            world.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.player = wait_until(self._find_player, timeout, what="the program's media player on the session bus")

    def _find_player(self):
        names, _, _ = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                                 None, "(as)", 5)
        players = [n for n in (names or ()) if n.startswith(PREFIX)]
        return players[0] if players else None

    def _call(self, destination, path, interface, method, parameters, reply_type, timeout_s):
        """(the reply's first value or None, seconds the answer took, the error's text or None)."""
        GLib = self._GLib
        asked = time.monotonic()
        try:
            reply = self._connection.call_sync(destination, path, interface, method, parameters,
                                               GLib.VariantType(reply_type) if reply_type else None,
                                               self._Gio.DBusCallFlags.NONE, int(timeout_s * 1000), None)
        except GLib.Error as error:
            return None, time.monotonic() - asked, error.message
        took = time.monotonic() - asked
        values = reply.unpack() if reply is not None else ()
        return (values[0] if values else True), took, None

    def _property(self, name, timeout_s):
        return self._call(self.player, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
                          self._GLib.Variant("(ss)", ("org.mpris.MediaPlayer2.Player", name)), "(v)", timeout_s)

    def status(self, timeout_s=10):
        """(PlaybackStatus or None, seconds the answer took, the error's text or None)."""
        return self._property("PlaybackStatus", timeout_s)

    def track_id(self, timeout_s=10):
        """(the current track's object path or None, seconds the answer took, the error's text or None)."""
        metadata, took, error = self._property("Metadata", timeout_s)
        return (metadata or {}).get("mpris:trackid") if metadata else None, took, error

    def press(self, method, timeout_s=10):
        """Calls the player's `method` ("Next", "Pause", "Play", ...): (answered, seconds, error or None)."""
        answered, took, error = self._call(self.player, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                                           method, None, None, timeout_s)
        return bool(answered) and error is None, took, error

    def press_on_thread(self, method, timeout_s=60):
        """Calls `method` on a thread of its own and returns at once; the Press says when it was
        asked and, once joined, how the answer went."""
        return Press(self, method, timeout_s)

    def close(self):
        self._connection.close_sync(None)


class TrackChangeWatch:
    """Listens, on a thread of its own, for the program's media player to announce
    (PropertiesChanged) a track other than `current` (an object path as track_id() gives it): the
    signal leaves the program as its state changes, before the new track's load goes on, where a
    question to the player is answered only once the program's event loop is free again."""

    def __init__(self, controls, current):
        from gi.repository import Gio, GLib
        self._Gio, self._GLib = Gio, GLib
        self._connection = controls._connection
        self._current = current
        self._changed = threading.Event()
        self._stopping = False
        self._ready = threading.Event()
        self.track = None
        self.seen = None  # monotonic instant of the announcement
        self._context = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)

    def _on_signal(self, connection, sender, path, interface, name, parameters):
        _, changed, _ = parameters.unpack()
        track = (changed.get("Metadata") or {}).get("mpris:trackid")
        if track and track != self._current and not self._changed.is_set():
            self.seen = time.monotonic()
            self.track = track
            self._changed.set()

    def _run(self):
        self._context = self._GLib.MainContext.new()
        self._context.push_thread_default()
        subscription = self._connection.signal_subscribe(
            None, "org.freedesktop.DBus.Properties", "PropertiesChanged", "/org/mpris/MediaPlayer2", None,
            self._Gio.DBusSignalFlags.NONE, self._on_signal)
        self._ready.set()
        try:
            while not self._stopping:
                self._context.iteration(True)
        finally:
            self._connection.signal_unsubscribe(subscription)
            self._context.pop_thread_default()

    def wait(self, timeout):
        """The new track once announced (None after `timeout` s without)."""
        self._changed.wait(timeout)
        return self.track

    def close(self):
        self._stopping = True
        if self._context is not None:
            self._context.wakeup()
        self._thread.join(5)


class Press(threading.Thread):
    def __init__(self, controls, method, timeout_s):
        super().__init__(daemon=True)
        self.method = method
        self._controls = controls
        self._timeout_s = timeout_s
        self.asked = time.monotonic()
        self.answered, self.took, self.error = False, None, None
        self.start()

    def run(self):
        self.answered, self.took, self.error = self._controls.press(self.method, self._timeout_s)

    def outcome(self, timeout):
        """(answered, seconds) once the call returned, waiting up to `timeout` s for it."""
        self.join(timeout)
        if self.is_alive():
            return False, time.monotonic() - self.asked
        return self.answered, self.took


class AnswerWatch:
    """Asks the program's media player for its PlaybackStatus again and again on a thread of its
    own, one call at a time, from start() until stop(), and keeps how long each answer took.
    A call that gets no answer counts as taking its whole `reply_timeout_s`."""

    def __init__(self, controls, interval=0.05, reply_timeout_s=60):
        self._controls = controls
        self._interval = interval
        self._reply_timeout_s = reply_timeout_s
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._asked = None  # when the call under way was asked
        self.answers = []   # (asked at, seconds taken, status or None, error or None)
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stopping.is_set():
            asked = time.monotonic()
            with self._lock:
                self._asked = asked
            status, took, error = self._controls.status(self._reply_timeout_s)
            with self._lock:
                self._asked = None
                self.answers.append((asked, took, status, error))
            self._stopping.wait(self._interval)

    def waiting_for(self):
        """Seconds the call under way has waited so far (0 when none is)."""
        with self._lock:
            return time.monotonic() - self._asked if self._asked is not None else 0.0

    def stop(self, timeout=None):
        """Asks nothing more and waits for the call under way (up to `timeout` s; 0: not at all);
        returns the answers so far."""
        self._stopping.set()
        if timeout != 0:
            self._thread.join(timeout)
        with self._lock:
            return list(self.answers)

    def longest(self, since=None, until=None, cut=False):
        """(the longest time an answer took among the calls under way at some moment between `since`
        and `until` (monotonic instants), how many those were, how many got no status). With `cut`,
        only what happened before `until` counts: a call still waiting then counts as waiting until
        then, and its missing answer is not counted."""
        with self._lock:
            chosen = [a for a in self.answers
                      if (since is None or a[0] + a[1] >= since) and (until is None or a[0] <= until)]
        if cut and until is not None:
            chosen = [(asked, min(took, until - asked), (status or "") if asked + took > until else status,
                       error) for asked, took, status, error in chosen]
        longest = max((a[1] for a in chosen), default=0.0)
        return longest, len(chosen), sum(1 for a in chosen if a[2] is None)
