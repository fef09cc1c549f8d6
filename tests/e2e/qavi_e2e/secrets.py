"""Secrets that must never reach the private HOME's files (the keyring's own files excepted)."""

import os


def _private_files(world):
    """(path relative to the private HOME, bytes) of every readable file there but the keyring's own."""
    keyring_folder = os.path.join(world.env["XDG_DATA_HOME"], "keyrings")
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
            yield os.path.relpath(path, world.home), data


def assert_not_in_files(world, secrets, what="a secret"):
    secrets = [s for s in secrets if s]
    leaks = [path for path, data in _private_files(world) if any(secret in data for secret in secrets)]
    assert not leaks, f"{what} found in: {sorted(set(leaks))}"


def files_matching(world, pattern):
    """Files of the private HOME (the keyring's own excepted) in which `pattern` (bytes regex) occurs."""
    return [path for path, data in _private_files(world) if pattern.search(data)]
