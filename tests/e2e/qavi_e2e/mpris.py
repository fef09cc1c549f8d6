"""The desktop's media controls as they see the program: its MPRIS player on the session bus."""

import subprocess

PREFIX = "org.mpris.MediaPlayer2."


def _send(world, *arguments):
    return subprocess.run(["dbus-send", "--session", "--print-reply", *arguments], env=world.env,
                          capture_output=True, text=True, timeout=10).stdout


def playback_status(world):
    """"Playing", "Paused" or "Stopped" as the program's media player reports it; None when no
    media player of it is on the bus."""
    names = _send(world, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    players = [line.split('"')[1] for line in names.splitlines() if f'"{PREFIX}' in line]
    if not players:
        return None
    answer = _send(world, f"--dest={players[0]}", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                   "string:org.mpris.MediaPlayer2.Player", "string:PlaybackStatus")
    for status in ("Playing", "Paused", "Stopped"):
        if f'"{status}"' in answer:
            return status
    return None
