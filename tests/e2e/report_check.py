#!/usr/bin/env python3
"""Reads a JSON report as a script would: every line one JSON object with
the report's fields. Prints one summary line per object, with the SHA-256
checked against the local file's bytes where the line names one."""
import hashlib
import json
import os
import sys

REQUIRED = {"command": str, "operation": str, "host": str, "remote": str, "local": str,
            "started": str, "seconds": (int, float), "rate": (int, float), "code": int, "message": str}

def main(report, directory):
    with open(report, "rb") as f:
        data = f.read()
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        line = json.loads(raw.decode("utf-8"))
        if not isinstance(line, dict):
            sys.exit(f"line {number} is no object")
        for key, kind in REQUIRED.items():
            if not isinstance(line.get(key), kind):
                sys.exit(f"line {number}: {key} missing or of the wrong type: {raw!r}")
        count = line.get("bytes", line.get("messages"))
        if not isinstance(count, int):
            sys.exit(f"line {number}: neither bytes nor messages")
        sha = "-"
        if "sha256" in line:
            sha = "sha"
            path = os.path.join(directory, line["local"]) if line["local"] else ""
            if line["operation"] in ("store", "retrieve") and os.path.isfile(path) and line["command"].startswith(("ftp", "http")):
                with open(path, "rb") as f:
                    sha = "sha-ok" if hashlib.sha256(f.read()).hexdigest() == line["sha256"] else "sha-WRONG"
        extra = f"|{line['remote_time']}" if "remote_time" in line else ""
        print(f"{line['command']}|{line['operation']}|{line['host'] != ''}|{line['remote']}|"
              f"{os.path.basename(line['local'])}|{count}|{line['code']}|{sha}|{line['message']}{extra}")

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
