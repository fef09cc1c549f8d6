"""The desktop's media controls as they see the program: its MPRIS player on the session bus."""

import subprocess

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
