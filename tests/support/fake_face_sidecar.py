#!/usr/bin/env python3
"""A stand-in for the face sidecar, driven by a plan file.

FAKE_FACE_PLAN names a JSON file holding a list of steps, one per request
line, taken in order; once they are used up every request gets
{"ok": false, "error": "plan exhausted"}. A step is an object with any of:
  "delay": seconds to wait before acting
  "reply": a JSON value written as one line
  "raw":   a text written as it is, followed by "\n"
  "raw_hex": bytes (hexadecimal) written as they are, followed by "\n"
  "hang":  true: never answer
  "exit":  true: end without answering
FAKE_FACE_LOG, when set, names a file to which every request line is appended.
"""
import json
import os
import sys
import time


def main():
    with open(os.environ["FAKE_FACE_PLAN"], encoding="utf-8") as f:
        steps = json.load(f)
    log_path = os.environ.get("FAKE_FACE_LOG")
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        if log_path:
            with open(log_path, "ab") as log:
                log.write(line if line.endswith(b"\n") else line + b"\n")
        step = steps.pop(0) if steps else {"reply": {"ok": False, "error": "plan exhausted"}}
        if "delay" in step:
            time.sleep(step["delay"])
        if step.get("hang"):
            while True:
                time.sleep(60)
        if step.get("exit"):
            return
        if "reply" in step:
            out.write(json.dumps(step["reply"], ensure_ascii=False).encode("utf-8") + b"\n")
        elif "raw" in step:
            out.write(step["raw"].encode("utf-8") + b"\n")
        elif "raw_hex" in step:
            out.write(bytes.fromhex(step["raw_hex"]) + b"\n")
        out.flush()


if __name__ == "__main__":
    main()
