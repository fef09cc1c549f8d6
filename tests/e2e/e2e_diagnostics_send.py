#!/usr/bin/env python3
"""A diagnostics send from Settings, as venue staff do it: with the schedule's channel playing and the
first start's question about diagnostic logs declined, Settings' "Send error report" card is pressed
and its confirmation accepted; the card says it was sent, and the stand-in received the health run
(the user's request, with its one-off consent and the five checks) and the bundle that names that
run. The bundle is the player's own log, gzip-compressed: lines of the form the log file keeps
("<UTC time> <level> <tag> <message>", continuation lines indented), each one a line of the log
file. The gateway and cache checks pass. Neither the run nor the bundle holds the device token, a
signed content URL or a path of the private HOME."""

import gzip
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qavi_e2e  # noqa: E402
from qavi_e2e import flows, keyring, texts  # noqa: E402

PITCH_TOLERANCE_PCT = 2.0
SEND = "Gửi"                          # Send (the card's button)
CONFIRM = "Gửi báo cáo"               # Send report (the confirmation's button)
SENT = "Đã gửi cho bộ phận hỗ trợ kỹ thuật của QAVI."  # Sent to QAVI technical support.
SENT_S = 90        # the five checks (each with its own time limit), the run's report and the upload
RECORDS_S = 10
PROBE_KINDS = {"HEALTH_PROBE_KIND_API_TLS", "HEALTH_PROBE_KIND_GATEWAY_STREAM", "HEALTH_PROBE_KIND_SIGNED_AUDIO_CDN",
               "HEALTH_PROBE_KIND_CACHE_READ_WRITE", "HEALTH_PROBE_KIND_LOCAL_DECODER"}
# The checks that must pass in this world. The API and content network checks name no bare IP address
# and so do not probe the stand-in's loopback addresses, and the decoder check stands aside while
# music plays.
PASSING_HERE = ("HEALTH_PROBE_KIND_GATEWAY_STREAM", "HEALTH_PROBE_KIND_CACHE_READ_WRITE")
RECORD_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z [DIWE] \S+ ")


def log_file_lines(world):
    """Every line (continuation lines apart) of the records in the program's log files."""
    folder = os.path.join(world.data_folder(), "logs")
    lines = set()
    for file_name in os.listdir(folder):
        with open(os.path.join(folder, file_name), encoding="utf-8", errors="replace") as handle:
            for raw in handle:
                try:
                    record = json.loads(raw)
                except ValueError:
                    continue
                lines.update(str(record.get("line", "")).split("\n"))
    return lines


def wait_records(s, check, what):
    deadline = time.monotonic() + RECORDS_S
    while True:
        records = s.standin.records("diagnostics")
        found = check(records)
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"the stand-in has no {what}: {records}")
        time.sleep(0.5)


def diagnostics_send(s):
    flows.pair_and_hear(s, timeout=60, tolerance_pct=PITCH_TOLERANCE_PCT)
    app = s.app
    flows.decline_telemetry(app)
    assert not s.standin.records("diagnostics"), "diagnostics were sent before anyone asked"

    flows.open_destination(app, texts.SETTINGS)
    app.press_named(SEND, roles=("push button",), timeout=20)
    app.press_named(CONFIRM, roles=("push button",), timeout=20)
    pressed = time.monotonic()
    s.log("send confirmed")
    app.wait_for_text(SENT, timeout=SENT_S)
    s.log(f"the card says sent after {time.monotonic() - pressed:.1f} s")

    bundle = wait_records(s, lambda rs: next((r for r in rs if r.get("kind") == "bundle"), None), "bundle")
    runs = wait_records(s, lambda rs: [r["run"] for r in rs if r.get("kind") == "run"], "health run")
    s.log(f"bundle: { {k: v for k, v in bundle.items() if k != 'file'} }")
    run = next((r for r in runs if r.get("runId") == bundle.get("diagnosticRunId")), None)
    assert run, f"no run {bundle.get('diagnosticRunId')!r} among {[r.get('runId') for r in runs]}"
    s.log(f"run {run['runId']}: {run.get('trigger')}, {run.get('consentBasis')}, "
          f"{[(p.get('kind'), p.get('status')) for p in run.get('probeResults', [])]}")
    assert run.get("trigger") == "HEALTH_DIAGNOSTIC_TRIGGER_USER_REQUEST", run
    assert run.get("consentBasis") == "HEALTH_CONSENT_BASIS_ONE_SHOT_DIAGNOSTICS", run
    outcomes = {p.get("kind"): p.get("status") for p in run.get("probeResults", [])}
    assert len(run.get("probeResults", [])) == len(PROBE_KINDS) and set(outcomes) == PROBE_KINDS, \
        f"the run's checks: {outcomes}"
    assert all(status and status != "HEALTH_PROBE_STATUS_UNSPECIFIED" for status in outcomes.values()), outcomes
    for kind in PASSING_HERE:
        assert outcomes[kind] == "HEALTH_PROBE_STATUS_PASS", f"{kind} did not pass: {run}"
    assert bundle.get("trigger") == "user", bundle
    assert bundle.get("gzip") is True and bundle.get("bytes", 0) > 0, bundle
    assert len([r for r in s.standin.records("diagnostics") if r.get("kind") == "bundle"]) == 1, \
        "one press sent more than one bundle"

    with open(bundle["file"], "rb") as handle:
        packed = handle.read()
    assert len(packed) == bundle["bytes"], f"kept {len(packed)} bytes of {bundle['bytes']}"
    text = gzip.decompress(packed).decode("utf-8")
    lines = text.split("\n")
    assert text.endswith("\n") and len(lines) > 2, f"the bundle holds {len(text)} characters: {text[:200]!r}"
    lines.pop()
    records = [line for line in lines if not line.startswith("  ")]
    assert lines[0] == records[0], f"the bundle starts inside a record: {lines[0]!r}"
    malformed = [line for line in records if not RECORD_LINE.match(line)]
    assert not malformed, f"{len(malformed)} lines not of the log's form, e.g. {malformed[:3]}"
    written = log_file_lines(s.world)
    foreign = [line for line in lines if line not in written]
    assert not foreign, f"{len(foreign)} bundle lines are no line of the log file, e.g. {foreign[:3]}"
    s.log(f"bundle: {len(records)} records, {len(text)} characters, all lines of the log file")

    token = keyring.item_for_key(s.world.env, "qavi_device_token")["secret"].decode().strip()
    cdn = re.escape(s.standin.ready["cdn"].split("://", 1)[1])
    signed_url = re.compile(cdn + r"/[^\s\"']*\?")
    for what, content in (("bundle", text), ("health run", json.dumps(run))):
        assert token not in content, f"the device token in the {what}"
        assert not signed_url.search(content), f"a signed content URL in the {what}"
        assert s.world.home not in content, f"a path of the private HOME in the {what}"
    s.log("no token, signed URL or local path in the run or the bundle")


if __name__ == "__main__":
    qavi_e2e.run(diagnostics_send)
