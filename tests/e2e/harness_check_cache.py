"""The harness's container check, on containers made here: a whole one opens; one cut short, one with
a chunk sealed under another key and one whose header names another length are each told apart."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qavi_e2e.cache import HEADER_BYTES, open_container  # noqa: E402

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # scripts/install-deps installs it
    AESGCM = None

CHUNK = 65536


def container(plain, key, chunk=CHUNK, length=None):
    prefix = os.urandom(8)
    header = b"QAVI" + bytes([2, 1]) + struct.pack(">I", chunk) + struct.pack(">Q", len(plain) if length is None else length)
    header += prefix + bytes(HEADER_BYTES - 26)
    body = b""
    cipher = AESGCM(key)
    for i in range(0, len(plain), chunk):
        body += cipher.encrypt(prefix + struct.pack(">I", i // chunk), plain[i:i + chunk], None)
    return header + body


@unittest.skipIf(AESGCM is None, "python3-cryptography is not installed")
class ContainerCheck(unittest.TestCase):
    def setUp(self):
        self.key = os.urandom(32)
        self.plain = os.urandom(CHUNK * 2 + 1000)  # two whole chunks and a short last one
        self.path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"harness-check-{os.getpid()}.enc")

    def tearDown(self):
        if os.path.exists(self.path):
            os.remove(self.path)

    def check(self, data, served=None):
        with open(self.path, "wb") as handle:
            handle.write(data)
        return open_container(self.path, self.key, self.plain if served is None else served)

    def test_a_whole_container_opens(self):
        self.assertIsNone(self.check(container(self.plain, self.key)))

    def test_torn_and_foreign_containers_are_told_apart(self):
        whole = container(self.plain, self.key)
        cases = {
            "cut after its first chunk": (whole[:HEADER_BYTES + CHUNK + 16], "bytes on disk"),
            "cut inside its last chunk": (whole[:-5], "bytes on disk"),
            "sealed under another key": (container(self.plain, os.urandom(32)), "does not open"),
            "header of a partial download": (container(self.plain[:CHUNK], self.key), "header says"),
            "other bytes than were served": (whole, "other bytes"),
            "no header": (b"\0" * 10, "no container header"),
        }
        for label, (data, reason) in cases.items():
            with self.subTest(label):
                served = bytearray(self.plain)
                if label == "other bytes than were served":
                    served[CHUNK + 3] ^= 0xFF
                self.assertIn(reason, self.check(data, bytes(served)) or "")


if __name__ == "__main__":
    unittest.main()
