"""One test's private world: an empty HOME and runtime folder, a private D-Bus session (with the
accessibility bus it activates and an unlocked keyring), a sound server with a null sink (and on
request a second one beside it, the system's default staying the first), an X
server (Xvfb), the stand-in service and the installed program, each a child process ended by pid
when the test ends.

The sound server is PulseAudio, or with QAVI_E2E_SOUND_SERVER=pipewire PipeWire with its session
manager (WirePlumber) and its PulseAudio service (pipewire-pulse), as a Debian 12 desktop runs it:
the program and the tools (pactl, parec) speak the same protocol to either."""

import json
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

KEYRING_PASSWORD = b"qavi-e2e-keyring\n"
# The sound servers a world can run, named as QAVI_E2E_SOUND_SERVER names them.
PULSEAUDIO = "pulseaudio"
PIPEWIRE = "pipewire"
# PipeWire's processes, in the order they start: the server, its session manager (which places
# streams and keeps the default output) and its PulseAudio service (the socket clients speak to,
# and the owner of the null sinks loaded through it).
PIPEWIRE_PROCESSES = ("pipewire", "wireplumber", "pipewire-pulse")
SINK = "qavi_e2e"
SINK_DESCRIPTION = "Qavi-E2E"
# The second output of a world that asks for one (a playback host's players each take their own).
SECOND_SINK = "qavi_e2e_terrace"
SECOND_SINK_DESCRIPTION = "Qavi-E2E-Terrace"


class WorldError(RuntimeError):
    pass


def sound_server_kind():
    """The sound server this run's worlds run: PULSEAUDIO (the default) or PIPEWIRE."""
    kind = os.environ.get("QAVI_E2E_SOUND_SERVER") or PULSEAUDIO
    if kind not in (PULSEAUDIO, PIPEWIRE):
        raise WorldError(f"QAVI_E2E_SOUND_SERVER={kind!r}: not {PULSEAUDIO!r} or {PIPEWIRE!r}")
    return kind


def wait_until(predicate, timeout, interval=0.2, what="condition"):
    """Polls `predicate` until it returns a true value (returned) or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # the accessibility bus or a process may still be starting
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise WorldError(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


class World:
    def __init__(self, program, standin=None, timezone="UTC", artifacts=None, name="e2e", second_sink=False):
        self.program_path = program
        self.sinks = {SINK: SINK_DESCRIPTION}
        if second_sink:
            self.sinks[SECOND_SINK] = SECOND_SINK_DESCRIPTION
        self.standin_path = standin
        self.timezone = timezone
        self.sound_server = sound_server_kind()
        # Kept apart from the same scenario's logs on the other sound server.
        self.name = name if self.sound_server == PULSEAUDIO else f"{name}-{self.sound_server}"
        self.root = tempfile.mkdtemp(prefix=f"qavi-{name}-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        self.logs = os.path.join(self.root, "service-logs")
        # The program's working folder: where the kernel writes its core when it crashes.
        self.crashes = os.path.join(self.root, "crashes")
        self.artifacts = artifacts
        for folder in (self.home, self.runtime, self.logs, self.crashes):
            os.makedirs(folder)
        os.chmod(self.runtime, 0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            # The program picks English from the system's language (the tests find widgets by name).
            "LANG": "en_US.UTF-8",
            "LANGUAGE": "en",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "TZ": timezone,
        }
        # An instrumented program (scripts/test --sanitize) reads how to report from these, and
        # GStreamer's debug log tells what the program's pipelines did when a scenario is looked into.
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "GST_DEBUG", "GST_DEBUG_FILE", "GST_DEBUG_NO_COLOR",
                    "MALLOC_ARENA_MAX"):
            if os.environ.get(key):
                self.env[key] = os.environ[key]
        self._children = []  # (name, Popen), ended in reverse order
        self._signalled = []  # the program processes stop_program() ended
        self._starting = []  # the sound server's processes of its latest start
        self._frozen = []  # sound servers freeze_sound_server() stopped and thaw_sound_server() has not let go
        self.program = None
        self.standin = None
        self.display = None

    # ---- services -------------------------------------------------------------------------

    def _spawn(self, name, argv, **kwargs):
        log = open(os.path.join(self.logs, f"{name}.log"), "ab")
        kwargs.setdefault("stdout", log)
        kwargs.setdefault("stderr", log)
        process = subprocess.Popen(argv, env=kwargs.pop("env", self.env), **kwargs)
        self._children.append((name, process))
        return process

    def start_services(self):
        self._start_dbus()
        self._start_keyring()
        self._start_sound_server()
        self._start_xvfb()
        # This process talks to the same buses (accessibility, keyring) as the program.
        for key in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR", "HOME", "TZ"):
            os.environ[key] = self.env[key]
        os.environ.pop("PULSE_SERVER", None)
        time.tzset()

    def _start_dbus(self):
        process = self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE)
        address = process.stdout.readline().decode().strip()
        if not address:
            raise WorldError("the private D-Bus session did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_keyring(self):
        # In the foreground, so that it is our child and ends with us; the password unlocks (and
        # first creates) the login keyring in the empty HOME.
        process = self._spawn("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        process.stdin.write(KEYRING_PASSWORD)
        process.stdin.close()
        for _ in range(5):
            line = process.stdout.readline().decode().strip()
            if line.startswith("GNOME_KEYRING_CONTROL="):
                self.env["GNOME_KEYRING_CONTROL"] = line.split("=", 1)[1]
                break
        wait_until(lambda: self._bus_has("org.freedesktop.secrets"), 10, what="the keyring on the session bus")

    def _bus_has(self, name):
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                                env=self.env, capture_output=True, text=True)
        return "boolean true" in result.stdout

    def _start_sound_server(self):
        if self.sound_server == PIPEWIRE:
            self._start_pipewire()
        else:
            self._start_pulseaudio()
        # PipeWire takes it once its session manager keeps the defaults, a moment after the
        # service answers.
        wait_until(lambda: self._set_default_sink(SINK), 10, interval=0.05, what=f"{SINK} the default output")

    def _set_default_sink(self, sink):
        subprocess.run(["pactl", "set-default-sink", sink], env=self.env, capture_output=True)
        info = subprocess.run(["pactl", "info"], env=self.env, capture_output=True, text=True).stdout
        if f"Default Sink: {sink}\n" in info:
            return True
        self._require_started_processes()
        return False

    def _start_pulseaudio(self):
        sinks = [f"--load=module-null-sink sink_name={sink} norewinds=1 sink_properties=device.description={description}"
                 for sink, description in self.sinks.items()]
        self._starting = [self._spawn("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false", *sinks,
            "--load=module-native-protocol-unix", "--log-target=stderr"])]
        self._wait_answers()

    def _start_pipewire(self):
        # Each a child of this world; WirePlumber needs the session bus, which the world has. Its
        # state (the default output, where streams were moved) lives in the world's empty HOME, and
        # it looks for no devices: the world's outputs are its null sinks alone, as with PulseAudio.
        self._write_wireplumber_config()
        # WirePlumber and the PulseAudio service connect to the server once, as they start: one that
        # starts before the server listens ends (WirePlumber, and with it the default output) or
        # runs on without its modules. A desktop's socket activation orders them; here each waits
        # for the one before it to answer.
        server, *clients = PIPEWIRE_PROCESSES
        self._starting = [self._spawn(server, [server])]
        wait_until(self._pipewire_listens, 10, interval=0.02, what="PipeWire's socket")
        for name in clients:
            self._starting.append(self._spawn(name, [name]))
        self._wait_answers()
        # The null sinks belong to the PulseAudio service and go when it ends: loaded anew on
        # each start, as PulseAudio loads them from its command line.
        for sink, description in self.sinks.items():
            subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={sink}", "norewinds=1",
                            f"sink_properties=device.description={description}"],
                           env=self.env, check=True, capture_output=True)
        wait_until(lambda: set(self.sinks) <= set(self.sink_names()), 10, interval=0.05,
                   what="the null sinks on PipeWire")

    def _pipewire_listens(self):
        self._require_started_processes()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(os.path.join(self.env["XDG_RUNTIME_DIR"], "pipewire-0"))
            except OSError:
                return False
        return True

    def _require_started_processes(self):
        """Raises when a process of the sound server now starting has ended: the wait that asks
        then names it instead of only timing out."""
        for process in self._starting:
            if process.poll() is not None:
                name = self.log_name_of(process)
                raise WorldError(f"{name} ended with status {process.returncode} as it started (see {name}.log)")

    def _write_wireplumber_config(self):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "wireplumber")
        for part, monitors in (("main.lua.d", ("alsa_monitor", "v4l2_monitor", "libcamera_monitor")),
                               ("bluetooth.lua.d", ("bluez_monitor",))):
            os.makedirs(os.path.join(folder, part), exist_ok=True)
            with open(os.path.join(folder, part, "51-qavi-e2e-no-devices.lua"), "w", encoding="utf-8") as handle:
                handle.writelines(f"{monitor}.enabled = false\n" for monitor in monitors)

    def _wait_answers(self):
        wait_until(lambda: subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0,
                   10, what=self.sound_server)

    def sink_names(self):
        """The names of the sound server's sinks now (PipeWire's placeholder "auto_null" among them
        while it has no other)."""
        listed = subprocess.run(["pactl", "list", "short", "sinks"], env=self.env, check=True, capture_output=True,
                                text=True).stdout
        return [line.split("\t")[1] for line in listed.splitlines() if len(line.split("\t")) > 1]

    def _sound_server_processes(self):
        """The running processes of the sound server, in the order they started."""
        names = PIPEWIRE_PROCESSES if self.sound_server == PIPEWIRE else ("pulseaudio",)
        return [process for name, process in self._children if name in names and process.poll() is None]

    def _answering_process(self):
        """The process that answers the sound server's clients: PulseAudio, or PipeWire's
        PulseAudio service."""
        answering = "pipewire-pulse" if self.sound_server == PIPEWIRE else "pulseaudio"
        for name, process in reversed(self._children):
            if name == answering and process.poll() is None:
                return process
        raise WorldError("no sound server runs")

    def freeze_sound_server(self):
        """Stops the sound server (the process its clients speak to) with SIGSTOP, as a daemon that
        stalls: its clients keep their connections, but nothing they ask is answered and its sinks
        stand still until thaw_sound_server(). Returns once the kernel shows it stopped. Whatever
        ends the world lets it go on first (close(), stop_sound_server())."""
        process = self._answering_process()
        self._frozen.append(process)
        os.kill(process.pid, signal.SIGSTOP)
        wait_until(lambda: _process_state(process.pid) in ("T", None), 5, interval=0.002,
                   what="the sound server stopped by SIGSTOP")

    def thaw_sound_server(self):
        """Lets a sound server that freeze_sound_server() stopped go on (SIGCONT); nothing when none
        is stopped."""
        while self._frozen:
            process = self._frozen.pop()
            if process.poll() is None:
                os.kill(process.pid, signal.SIGCONT)

    def stop_sound_server(self):
        """Ends the sound server (every process of it, the last started first): every client loses
        its connection, and none can connect."""
        # A stopped process holds its SIGTERM until it goes on.
        self.thaw_sound_server()
        for process in reversed(self._sound_server_processes()):
            process.terminate()
            process.wait(10)

    def start_sound_server(self):
        """Starts the sound server (again) with the world's sinks."""
        self._start_sound_server()

    def restart_sound_server(self):
        """Ends the sound server and starts it again with the same sinks, as a sound server that
        crashed and was started again."""
        self.stop_sound_server()
        self._start_sound_server()

    def _start_xvfb(self):
        # A display number of this world's own: worlds of parallel runs live in network namespaces
        # of their own (the servers' abstract sockets apart), but the socket files and locks in /tmp
        # are common, and a server that ends deletes the file of its number whoever made it. With
        # -displayfd alone every server took :0 and a client could reach another run's server.
        first = 100 + (os.getpid() * 37 + len(self._children)) % 800
        for number in [first + i for i in range(20)]:
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            read_end, write_end = os.pipe()
            process = self._spawn("xvfb", ["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0",
                                           "1280x800x24", "-nolisten", "tcp", "-auth", "/dev/null"],
                                  pass_fds=(write_end,))
            os.close(write_end)
            answer = b""
            deadline = time.monotonic() + 10
            while not answer.endswith(b"\n"):
                # Read only what has come: a server that hangs before it writes its number must
                # not hold the scenario past the deadline.
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    break
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                answer += chunk
            os.close(read_end)
            if answer.strip() and process.poll() is None:
                self.display = ":" + answer.decode().strip()
                self.env["DISPLAY"] = self.display
                return
            if process.poll() is None:
                process.kill()
                process.wait(5)
        raise WorldError("Xvfb did not start")

    # ---- the stand-in service -------------------------------------------------------------

    def start_standin(self, api_port, arguments=()):
        """Starts the stand-in; `arguments` are its further options (e.g. --station-block-minutes)."""
        from .standin import Standin
        if not self.standin_path or not os.path.exists(self.standin_path):
            raise WorldError(f"the stand-in service is not built ({self.standin_path})")
        state = os.path.join(self.root, "standin")
        os.makedirs(state)
        process = self._spawn("standin", [self.standin_path, "--api-port", str(api_port), "--state-dir", state,
                                           *arguments],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.standin = Standin(process, state)
        ready = self.standin.wait_ready(timeout=90)
        self.env["QAVI_TEST_CA_FILE"] = ready["ca"]
        return self.standin

    # ---- the program ----------------------------------------------------------------------

    def program_env(self):
        env = dict(self.env)
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "NO_AT_BRIDGE": "0",
        })
        return env

    def start_program(self, arguments=()):
        if self.program and self.program.poll() is None:
            raise WorldError("the program is already running")
        # A crash leaves its core (where the machine writes cores to a file at all): the limit is
        # raised for the program alone, which inherits it.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        try:
            self.program = self._spawn("program", [self.program_path, "--no-update-check", *arguments],
                                       env=self.program_env(), cwd=self.crashes)
        finally:
            resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))
        return self.program

    def signal_program(self, sig):
        """Sends `sig` to the program and returns at once; how it ends is the scenario's to judge
        (end_program() then takes it as ended by the scenario)."""
        if self.program and self.program.poll() is None:
            self._signalled.append(self.program)
            self.program.send_signal(sig)

    def stop_program(self, sig=signal.SIGTERM, timeout=20):
        """Ends the program (SIGTERM: the ordered quit; SIGKILL: a crash). Returns its exit status."""
        if not self.program:
            return None
        if self.program.poll() is None:
            self._signalled.append(self.program)
            self.program.send_signal(sig)
            try:
                self.program.wait(timeout)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait(5)
                raise WorldError(f"the program did not end within {timeout} s of signal {sig}")
        return self.program.returncode

    def stopped_by_signal(self, process):
        """Whether stop_program() ended `process` (the scenario then judged how it ended)."""
        return any(process is signalled for signalled in self._signalled)

    def log_name_of(self, process):
        """The name of the log that holds `process`'s standard error (the program's is "program")."""
        return next((name for name, child in self._children if child is process), "program")

    def data_folder(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "qavi-bgm")

    def app_log(self):
        path = os.path.join(self.data_folder(), "logs", "app.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except FileNotFoundError:
            return ""

    def service_log(self, name):
        try:
            with open(os.path.join(self.logs, f"{name}.log"), encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except FileNotFoundError:
            return ""

    # ---- the end --------------------------------------------------------------------------

    def keep_artifacts(self, label):
        if not self.artifacts:
            return None
        target = os.path.join(self.artifacts, f"{self.name}-{label}")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        self.copy_logs(target)
        log = self.app_log()
        if log:
            with open(os.path.join(target, "app.log"), "w", encoding="utf-8") as handle:
                handle.write(log)
        # Where a program that hangs (no window, no answer) waits, and the X server it waits for.
        hung = [("program", self.program)] + [(n, p) for n, p in self._children if n == "xvfb"]
        for label, process in hung:
            write_stacks(process, os.path.join(target, f"{label}-stacks.txt"))
        write_crash_stacks(self.program_path, self.crashes, os.path.join(target, "program-crash-stacks.txt"))
        if self.display and shutil.which("xwd"):
            subprocess.run(["xwd", "-root", "-display", self.display, "-out", os.path.join(target, "screen.xwd")],
                           env=self.env, capture_output=True)
        return target

    def copy_logs(self, target):
        """Copies the services' and the program's logs into `target` (again after a later end)."""
        for name in os.listdir(self.logs):
            shutil.copy(os.path.join(self.logs, name), target)

    def close(self):
        # A sound server left stopped would hold its SIGTERM below until it was killed.
        self.thaw_sound_server()
        if self.standin:
            self.standin.close()
        for name, process in reversed(self._children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
        shutil.rmtree(self.root, ignore_errors=True)


def write_stacks(process, path):
    """Writes the stacks of every thread of the running `process` into `path` (gdb, when there is
    one); True when gdb ran."""
    if not process or process.poll() is not None or not shutil.which("gdb"):
        return False
    with open(path, "wb") as handle:
        try:
            subprocess.run(["gdb", "-p", str(process.pid), "-batch", "-ex", "thread apply all bt 30"],
                           stdout=handle, stderr=subprocess.STDOUT, timeout=60)
        except (OSError, subprocess.SubprocessError):
            return False
    return True


def write_crash_stacks(program, folder, path):
    """Writes the stacks of every thread of the program's newest crash, from a core the kernel left
    in `folder`, into `path` (gdb, when there is one); True when there was one."""
    cores = [os.path.join(folder, name) for name in os.listdir(folder) if name.startswith("core")]
    if not cores or not shutil.which("gdb"):
        return False
    core = max(cores, key=os.path.getmtime)
    with open(path, "wb") as handle:
        try:
            subprocess.run(["gdb", "-batch", "-ex", "thread apply all bt 40", "-ex", "info sharedlibrary",
                            "-ex", "x/8i $pc-16", program, core],
                           stdout=handle, stderr=subprocess.STDOUT, timeout=120)
        except (OSError, subprocess.SubprocessError):
            return False
    return True


def _process_state(pid):
    """The kernel's one-letter state of process `pid` ("R", "S", "T", ...); None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def process_usage(pid):
    """What process `pid` holds: its open file descriptors, threads and resident memory (KiB)."""
    with open(f"/proc/{pid}/status") as handle:
        fields = dict(line.split(":", 1) for line in handle if ":" in line)
    return {
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": int(fields["Threads"].strip()),
        "rss_kb": int(fields["VmRSS"].split()[0]),
    }


def resident_memory_tells_leaks(pid):
    """Whether process `pid`'s resident memory says what it keeps: not under AddressSanitizer, whose
    quarantine of freed blocks (up to 256 MB) and shadow memory grow it with every allocation until
    the quarantine is full; its leak check at the program's end speaks for that build instead."""
    try:
        with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as handle:
            return "libasan" not in handle.read()
    except OSError:
        return True


def read_json(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)
