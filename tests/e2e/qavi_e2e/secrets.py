"""Secrets that must never reach the private HOME's files (the keyring's own files excepted)."""

import os


def assert_not_in_files(world, secrets, what="a secret"):
    secrets = [s for s in secrets if s]
    keyring_folder = os.path.join(world.env["XDG_DATA_HOME"], "keyrings")
    leaks = []
    for folder, _, files in os.walk(world.home):
        if folder.startswith(keyring_folder):
            continue
        for file_name in files:
            path = os.path.join(folder, file_name)
            try:
                with open(path, "rb") as handle:
                    data = handle.read()
            except OSError:
                continue
            for secret in secrets:
                if secret in data:
                    leaks.append(os.path.relpath(path, world.home))
    assert not leaks, f"{what} found in: {sorted(set(leaks))}"


def files_matching(world, pattern):
    """Files of the private HOME (the keyring's own excepted) in which `pattern` (bytes regex) occurs."""
    keyring_folder = os.path.join(world.env["XDG_DATA_HOME"], "keyrings")
    found = []
    for folder, _, files in os.walk(world.home):
        if folder.startswith(keyring_folder):
            continue
        for file_name in files:
            path = os.path.join(folder, file_name)
            try:
                with open(path, "rb") as handle:
                    if pattern.search(handle.read()):
                        found.append(os.path.relpath(path, world.home))
            except OSError:
                continue
    return found
