#!/usr/bin/env python3
"""Launch at login turned on from the settings screen writes an autostart entry whose Exec, parsed and
run as the desktop would, starts the installed program; turned off, the entry goes."""

import os
import shlex
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import texts  # noqa: E402
from qavi_e2e import flows  # noqa: E402
from qavi_e2e.ui import App  # noqa: E402

ENTRY_S = 10


def desktop_entry(path):
    values = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith(("#", "[")):
                key, value = line.split("=", 1)
                values[key.strip()] = value
    return values


def exec_argv(value):
    """The Exec key as the desktop runs it: quoted arguments split, field codes (%f, %U...) dropped,
    "%%" a plain "%"."""
    argv = []
    for word in shlex.split(value):
        if len(word) == 2 and word[0] == "%" and word[1] != "%":
            continue
        argv.append(word.replace("%%", "%"))
    return argv


def wait_for_file(path, present, timeout):
    deadline = time.monotonic() + timeout
    while os.path.exists(path) != present:
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} {'not written' if present else 'still there'} after {timeout} s")
        time.sleep(0.2)


def launch_at_login(s):
    s.start_standin()
    app = s.start_program()
    flows.pair(s)
    flows.decline_telemetry(app)
    flows.open_destination(app, texts.SETTINGS)
    switch = app.wait_for(name_is=texts.LAUNCH_AT_LOGIN, roles=("check box", "toggle button", "push button"), timeout=20)
    assert not App.checked(switch), "launch at login is on in an empty HOME"
    App.press(switch)

    folder = os.path.join(s.world.env["XDG_CONFIG_HOME"], "autostart")
    wait_for_file(folder, True, ENTRY_S)
    deadline = time.monotonic() + ENTRY_S
    entries = []
    while not entries and time.monotonic() < deadline:
        entries = [n for n in os.listdir(folder) if n.endswith(".desktop")]
        time.sleep(0.2)
    assert len(entries) == 1, f"autostart entries: {entries}"
    path = os.path.join(folder, entries[0])
    entry = desktop_entry(path)
    s.log(f"{entries[0]}: {entry}")
    assert entry.get("Type") == "Application", entry
    assert entry.get("X-GNOME-Autostart-enabled", "true") == "true", entry
    argv = exec_argv(entry["Exec"])
    assert os.path.realpath(argv[0]) == os.path.realpath(s.world.program_path), \
        f"Exec starts {argv[0]}, not the installed {s.world.program_path}"

    # What the desktop does at the next login: the program ended, the entry's command run.
    status = s.world.stop_program()
    s.log(f"program ended with {status}; running the entry's Exec")
    assert status == 0, f"the ordered quit ended with {status}"
    started = s.world._spawn("autostarted", argv, env=s.world.program_env())
    s.world.program = started
    app = App.wait(started.pid, timeout=60)
    # Paired already: it comes back as the player, not on sign-in.
    app.wait_for(name_is=texts.SETTINGS, roles=flows.NAV_ROLES, timeout=30)
    s.log("the autostarted program shows the player")
    flows.open_destination(app, texts.SETTINGS)
    switch = app.wait_for(name_is=texts.LAUNCH_AT_LOGIN, roles=("check box", "toggle button", "push button"), timeout=20)
    assert App.checked(switch), "the switch is off although the entry exists"
    App.press(switch)
    wait_for_file(path, False, ENTRY_S)
    s.log("turned off: the entry is gone")


if __name__ == "__main__":
    qavi_e2e.run(launch_at_login)
