"""Mixed concurrent traffic for bench/soak.sh, checked answer by answer.

Each kind of traffic runs a fixed number of workers (its bounded concurrency), each repeating
one operation of that kind until the deadline. An operation that gets a wrong status, a wrong
byte, a malformed answer, an unexpected close or no answer within OP_TIMEOUT counts as an error.
The "forward" lane drives a server that forwards to the soak upstreams (soak_forward.py), the
"files" lane one that serves a directory (soak_files.py); both lanes also send clients that
vanish halfway (soak_vanish.py).

Usage: soak_traffic.py LANE SECONDS PORT STATE_DIR [--files DIR] [--once]
  LANE       forward or files
  PORT       the server's plain HTTP port (TLS is on 443)
  STATE_DIR  where progress-LANE (answers so far, rewritten every second) and
             summary-LANE.json go
  --files    the files lane's served directory, made by `soak_traffic.py make-files DIR`
  --once     one operation of each kind (every variant of the vanishing ones), one at a time
Exit status 1 when any operation went wrong."""
import argparse
import asyncio
import itertools
import json
import os
import random
import sys
import time
from collections import Counter

import soak_files
import soak_forward
import soak_vanish

OP_TIMEOUT = 120
FIRST_ERRORS_KEPT = 20

# (kind, operation, workers)
LANES = {
    "forward": [
        ("h1 forward", soak_forward.h1_forward, 3),
        ("h1 forward chunked", soak_forward.h1_forward_chunked, 2),
        ("tls forward", soak_forward.tls_forward, 2),
        ("h2 forward", soak_forward.h2_forward, 2),
        ("large answer", soak_forward.large_answer, 1),
        ("protocol switch", soak_forward.protocol_switch, 1),
        ("event stream", soak_forward.event_stream, 2),
        ("vanishing", soak_vanish.forward_lane, 2),
    ],
    "files": [
        ("h1 files", soak_files.h1_files, 2),
        ("tls files", soak_files.tls_files, 1),
        ("ranges", soak_files.ranges, 2),
        ("conditional", soak_files.conditional, 1),
        ("h2 files", soak_files.h2_files, 2),
        ("listing", soak_files.listing, 1),
        ("vanishing", soak_vanish.files_lane, 1),
    ],
}


class KindTally:
    def __init__(self):
        self.ops = 0
        self.answers = 0
        self.statuses = Counter()
        self.notes = Counter()
        self.errors = 0
        self.first_errors = []

    def as_dict(self):
        return {"ops": self.ops, "answers": self.answers, "statuses": dict(self.statuses),
                "notes": dict(self.notes), "errors": self.errors,
                "first_errors": self.first_errors}


class Context:
    """What an operation sees: its random source, the server's ports and files, and the
    tally of its kind."""

    ids = itertools.count()

    def __init__(self, rng, port, files, tally: KindTally):
        self.rng = rng
        self.port = port
        self.files = files
        self.tally = tally
        self.variant = None  # set by --once for the vanishing kinds

    def new_id(self) -> str:
        return f"{os.getpid()}-{next(self.ids)}"

    def answered(self, answer):
        self.tally.answers += 1
        self.tally.statuses[answer.status] += 1

    def note(self, what):
        self.tally.notes[what] += 1


def fail(tally: KindTally, message: str):
    tally.errors += 1
    if len(tally.first_errors) < FIRST_ERRORS_KEPT:
        tally.first_errors.append(message[:500])


async def run_one(operation, ctx, name):
    try:
        await asyncio.wait_for(operation(ctx), OP_TIMEOUT)
    except asyncio.TimeoutError:
        fail(ctx.tally, f"{name}: no end within {OP_TIMEOUT} s")
    except Exception as exc:  # noqa: BLE001 - every failure is counted and shown
        fail(ctx.tally, f"{name}: {type(exc).__name__}: {exc}")
    ctx.tally.ops += 1


async def worker(operation, ctx, name, deadline):
    while time.monotonic() < deadline:
        await run_one(operation, ctx, name)


async def write_progress(path, tallies):
    while True:
        total = sum(t.answers for t in tallies.values())
        with open(path + ".new", "w") as out:
            out.write(f"{total}\n")
        os.replace(path + ".new", path)
        await asyncio.sleep(1)


async def drive(lane, seconds, port, state_dir, files_dir, once):
    files = soak_files.load(files_dir) if lane == "files" else None
    tallies = {name: KindTally() for name, _, _ in LANES[lane]}
    progress = asyncio.create_task(write_progress(os.path.join(state_dir, f"progress-{lane}"),
                                                  tallies))
    if once:
        for seed, (name, operation, _) in enumerate(LANES[lane]):
            variants = getattr(operation, "variants", [None])
            for variant in variants:
                ctx = Context(random.Random(seed), port, files, tallies[name])
                ctx.variant = variant
                await run_one(operation, ctx, name if variant is None else f"{name} {variant}")
    else:
        deadline = time.monotonic() + seconds
        workers = []
        for kind_index, (name, operation, count) in enumerate(LANES[lane]):
            for i in range(count):
                ctx = Context(random.Random(1000 * kind_index + i), port, files, tallies[name])
                workers.append(worker(operation, ctx, name, deadline))
        await asyncio.gather(*workers)
    progress.cancel()
    total = sum(t.answers for t in tallies.values())
    with open(os.path.join(state_dir, f"progress-{lane}"), "w") as out:
        out.write(f"{total}\n")
    summary = {name: t.as_dict() for name, t in tallies.items()}
    with open(os.path.join(state_dir, f"summary-{lane}.json"), "w") as out:
        json.dump(summary, out, indent=1)
    return summary


def main():
    if sys.argv[1] == "make-files":
        soak_files.make(sys.argv[2])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("lane", choices=LANES)
    parser.add_argument("seconds", type=float)
    parser.add_argument("port", type=int)
    parser.add_argument("state_dir")
    parser.add_argument("--files")
    parser.add_argument("--once", action="store_true")
    args = parser.parse_args()
    if args.lane == "files" and not args.files:
        parser.error("the files lane needs --files")
    summary = asyncio.run(drive(args.lane, args.seconds, args.port, args.state_dir, args.files,
                                args.once))
    return 1 if any(t["errors"] for t in summary.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
