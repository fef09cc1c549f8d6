"""The harness's side of the stand-in service: one JSON command per line on its stdin, one JSON reply
line per command on its stdout (events in between are kept apart)."""

import json
import os
import queue
import threading


class StandinError(RuntimeError):
    pass


class Standin:
    def __init__(self, process, state_dir):
        self.process = process
        self.state_dir = state_dir
        self.events = []
        self._lines = queue.Queue()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ready = None

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", errors="replace").strip()
            if not line:
                continue
            try:
                message = json.loads(line)
            except ValueError:
                message = {"event": "unparsed", "line": line}
            self._lines.put(message)
        self._lines.put(None)

    def _next(self, timeout):
        try:
            message = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise StandinError(f"no answer from the stand-in within {timeout} s")
        if message is None:
            raise StandinError(f"the stand-in ended (status {self.process.poll()})")
        return message

    def wait_ready(self, timeout):
        while True:
            message = self._next(timeout)
            if message.get("event") == "ready":
                self.ready = message
                return message
            self.events.append(message)

    def command(self, cmd, timeout=30, **fields):
        """Sends one command and returns its reply; raises when the stand-in says ok:false."""
        reply = self.try_command(cmd, timeout=timeout, **fields)
        if not reply.get("ok"):
            raise StandinError(f"{cmd} failed: {reply.get('error')}")
        return reply

    def try_command(self, cmd, timeout=30, **fields):
        with self._lock:
            message = dict(fields)
            message["cmd"] = cmd
            self.process.stdin.write((json.dumps(message) + "\n").encode())
            self.process.stdin.flush()
            while True:
                answer = self._next(timeout)
                if answer.get("reply") == cmd:
                    return answer
                self.events.append(answer)

    def catalog(self):
        with open(os.path.join(self.state_dir, "catalog.json"), encoding="utf-8") as handle:
            return json.load(handle)

    def records(self, kind):
        return self.command("records", kind=kind).get("records", [])

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b'{"cmd":"quit"}\n')
                self.process.stdin.close()
                self.process.wait(10)
            except Exception:
                pass
