"""The program's preferences file (an INI file of QSettings in its data folder), read as keys and
values: keys with their escapes undone ("qavi_own_schedule_v1:dev-1"), values as stored text (a
quoted value unquoted, so a stored JSON document reads as that document)."""

import configparser
import json
import os
import urllib.parse


def path(world):
    return os.path.join(world.data_folder(), "preferences.ini")


def read(world):
    """{key: value text} of the [General] section; empty when the file is missing or unreadable."""
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str  # keys keep their case
    try:
        parser.read(path(world), encoding="utf-8")
    except configparser.Error:
        return {}
    if not parser.has_section("General"):
        return {}
    found = {}
    for key, value in parser.items("General"):
        if len(value) >= 2 and value.startswith('"') and value.endswith('"'):
            try:
                value = json.loads(value)  # QSettings quotes like JSON strings: \" and \\
            except ValueError:
                value = value[1:-1]
        found[urllib.parse.unquote(key)] = value
    return found


def json_value(world, key):
    """The stored JSON document under `key`, or None."""
    raw = read(world).get(key)
    if raw is None:
        return None
    try:
        return json.loads(raw)
    except ValueError:
        return None
