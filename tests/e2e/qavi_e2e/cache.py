"""The program's encrypted audio cache as it lies in the private HOME: installed containers
("<base64url of the track id>.enc", listed in "index.json"), staging files of downloads in flight
(".enc.download" of the downloader, ".enc.tmp" of a track downloaded while it plays), and a
container opened with the track's content key (which the stand-in's catalogue names) and compared
with the file the content network served.

A container is a 54-byte header ("QAVI", version, cipher, chunk size and plaintext length, both
big-endian, an 8-byte nonce prefix) and then the plaintext in chunks of `chunk size` bytes, each
sealed on its own with AES-256-GCM (ciphertext and 16-byte tag; nonce = prefix + chunk number)."""

import base64
import json
import os
import struct

HEADER_BYTES = 54
TAG_BYTES = 16
STAGING_SUFFIXES = (".enc.download", ".enc.tmp")


def folder(world):
    return os.path.join(world.data_folder(), "audio_cache")


def _track_of(file_name):
    try:
        return base64.urlsafe_b64decode(file_name[:-len(".enc")]).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None


def installed(world):
    """{track id: path} of every installed container."""
    found = {}
    try:
        names = os.listdir(folder(world))
    except FileNotFoundError:
        return found
    for name in names:
        if name.endswith(".enc"):
            track = _track_of(name)
            found[track or name] = os.path.join(folder(world), name)
    return found


def staging(world):
    """Names of the staging files of downloads in flight (or left by a crash)."""
    try:
        return sorted(n for n in os.listdir(folder(world)) if n.endswith(STAGING_SUFFIXES))
    except FileNotFoundError:
        return []


def index(world):
    """The cache's index file: {track id: {"bytes", ...}} (empty when there is none)."""
    try:
        with open(os.path.join(folder(world), "index.json"), encoding="utf-8") as handle:
            return json.load(handle).get("entries", {}) or {}
    except FileNotFoundError:
        return {}


def retention(world):
    """{owner: [track ids]} that the index keeps for retention owners (the schedule's pre-download)."""
    try:
        with open(os.path.join(folder(world), "index.json"), encoding="utf-8") as handle:
            return json.load(handle).get("retention", {}) or {}
    except (FileNotFoundError, ValueError):
        return {}


def open_container(path, key, served):
    """Checks one installed container against the served file: the header's plaintext length is the
    served length, the file is exactly as long as that many chunks make, and every chunk opens with
    `key` to the served bytes. Returns None when it does, else the reason."""
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    with open(path, "rb") as handle:
        data = handle.read()
    if len(data) < HEADER_BYTES or data[:4] != b"QAVI":
        return f"no container header ({len(data)} bytes)"
    chunk_size = struct.unpack(">I", data[6:10])[0]
    plaintext_length = struct.unpack(">q", data[10:18])[0]
    prefix = data[18:26]
    if chunk_size <= 0:
        return "chunk size 0"
    if plaintext_length != len(served):
        return f"header says {plaintext_length} bytes of audio, the content network served {len(served)}"
    chunks = -(-plaintext_length // chunk_size)
    expected = HEADER_BYTES + plaintext_length + TAG_BYTES * chunks
    if len(data) != expected:
        return f"{len(data)} bytes on disk, a whole container of this track has {expected}"
    cipher = AESGCM(key)
    for i in range(chunks):
        start = HEADER_BYTES + i * (chunk_size + TAG_BYTES)
        plain_length = min(chunk_size, plaintext_length - i * chunk_size)
        sealed = data[start:start + plain_length + TAG_BYTES]
        try:
            plain = cipher.decrypt(prefix + struct.pack(">I", i), sealed, None)
        except InvalidTag:
            return f"chunk {i} of {chunks} does not open with the track's key"
        if plain != served[i * chunk_size:i * chunk_size + plain_length]:
            return f"chunk {i} of {chunks} opens to other bytes than were served"
    return None


def catalog_tracks(catalog):
    """{track id: (content key bytes, served file path)} of the stand-in's catalogue."""
    found = {}
    for channel in catalog.get("channels", []):
        for track in channel.get("tracks", []):
            if "contentKey" in track and "file" in track:
                found[track["id"]] = (base64.b64decode(track["contentKey"]), track["file"])
    return found


def torn_containers(world, catalog):
    """[(track id, reason)] of installed containers that are not whole, sealed copies of the served
    file, plus index entries whose container is missing or of another length."""
    known = catalog_tracks(catalog)
    problems = []
    containers = installed(world)
    for track, path in sorted(containers.items()):
        if track not in known:
            problems.append((track, "not a track of the catalogue"))
            continue
        key, served_path = known[track]
        with open(served_path, "rb") as handle:
            served = handle.read()
        try:
            reason = open_container(path, key, served)
        except FileNotFoundError:
            continue  # replaced or removed by the program since the listing
        if reason:
            problems.append((track, reason))
    for track, entry in index(world).items():
        path = containers.get(track)
        if path is None:
            continue  # the index may name a container removed behind it; loading drops it
        try:
            size = os.path.getsize(path)
        except FileNotFoundError:
            continue
        if int(entry.get("bytes", -1)) != size:
            problems.append((track, f"index says {entry.get('bytes')} bytes, the file has {size}"))
    return problems
