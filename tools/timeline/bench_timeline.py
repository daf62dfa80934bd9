#!/usr/bin/env python3
"""How the timeline converter scales: writes synthetic traces of a cyclic
run (a 4 ms bus cycle with a read and a write of the process image each
cycle, a callback a second, a mailbox exchange every 10 s, a failed call
every 40 s, every other one an injected fault) of the lengths asked for,
converts each and prints the time taken, the converter's peak memory and
the sizes of the files.

    python3 tools/timeline/bench_timeline.py [MINUTES ...]     (default: 1 15 60)
    python3 tools/timeline/bench_timeline.py --write run.trace 15        (only writes the trace)

A benchmark: it prints figures and checks nothing; the machine it runs on
decides them.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERTER = os.path.join(HERE, "morz_timeline.py")
CYCLE_US = 4000


def write_trace(path, minutes):
    """A trace of a cyclic run of the simulated board, as its writer writes
    it: a call's line after the lines of what happened while it ran."""
    end = int(minutes * 60 * 1000000)
    h = "0x4d5a03000003"
    with open(path, "w", encoding="ascii", newline="\n") as f:
        w = f.write
        w("# morz-trace 1 sim pid=31337\n")
        w("100 main call morZInitDriver(0x7ffd5c1e2a40) = 0x00000000 40us\n")
        w("150 driver board power-on cycle_us=%d startup_us=10000 autostart=1 io_mode=handshake\n" % CYCLE_US)
        w("150 driver board state channel=0 from=stopped to=starting\n")
        w("200 main call xDriverOpen(0x7ffd5c1e2a38) = 0x00000000 3us -> hDriver=0x4d5a00000001\n")
        w('300 main call xChannelOpen(0x4d5a00000001, "morZ0", 0, 0x7ffd5c1e2a30) = 0x00000000 5us '
          '-> hChannel=%s\n' % h)
        w("10150 driver board state channel=0 from=starting to=running\n")
        w("10400 main call xChannelRegisterNotification(%s, 2, 0x55d0a0b0c0d0, 0x2) = 0x00000000 4us\n" % h)
        cycle = 0
        t = 20000
        failures = 0
        while t < end - 20000:
            cycle += 1
            w("%d driver board image-ready channel=0\n" % (t - 300))
            second = cycle % 250 == 0
            fails = cycle % 10000 == 0
            if fails:
                failures += 1
                injected = failures % 2 == 1
                w("%d main call xChannelIORead(%s, 0, 0, 32, 0x7ffd5c1e2a10, 10) = 0x800C0021 12us%s\n"
                  % (t, h, " [injected]" if injected else ""))
            else:
                w("%d main call xChannelIORead(%s, 0, 0, 32, 0x7ffd5c1e2a10, 10) = 0x00000000 18us\n" % (t, h))
            w("%d main call xChannelIOWrite(%s, 0, 0, 32, 0x7ffd5c1e2a20, 10) = 0x00000000 15us\n" % (t + 40, h))
            w("%d driver board image-taken channel=0\n" % (t + 1200))
            if second:
                w("%d driver board notify channel=0 notification=2\n" % (t + 1500))
                w("%d driver callback notify(2, 0, NULL, 0x2) 25us\n" % (t + 1510))
            if cycle % 2500 == 0:
                w("%d main call xChannelPutPacket(%s, 0x7ffd5c1e2a00, 10) = 0x00000000 30us\n" % (t + 100, h))
                w("%d driver board request-taken mailbox=channel cmd=0x2f id=%d sta=0 len=8\n"
                  % (t + 2000, cycle))
                w("%d driver board confirmation mailbox=channel cmd=0x30 id=%d sta=0 len=8\n" % (t + 2600, cycle))
                w("%d main call xChannelGetPacket(%s, 64, 0x7ffd5c1e2b00, 100) = 0x00000000 1400us -> "
                  "dest=32, src=0, len=8, id=%d, sta=0, cmd=0x30\n" % (t + 1300, h, cycle))
            t += CYCLE_US
        w("%d driver board state channel=0 from=running to=stopped\n" % (t + 100))
        w("%d main call xChannelClose(%s) = 0x00000000 6us\n" % (t + 200, h))
        w("%d driver board power-off\n" % (t + 400))
        w("%d main call morZDeinitDriver() = 0x00000000 30us\n" % (t + 300))


def measure(trace, stem, extra):
    """Converts trace in a child process; returns seconds, peak memory (MB)."""
    code = ("import resource, subprocess, sys\n"
            "r = subprocess.run(sys.argv[1:])\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
            "sys.exit(r.returncode)\n")
    start = time.monotonic()
    r = subprocess.run([sys.executable, "-c", code, sys.executable, CONVERTER, trace, "-o", stem] + extra,
                       stdout=subprocess.PIPE, universal_newlines=True)
    seconds = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit("the converter failed on %s" % trace)
    return seconds, int(r.stdout.split()[-1]) / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("minutes", nargs="*", type=float, default=[1, 15, 60])
    parser.add_argument("--write", metavar="TRACE", help="only write a trace of the (first) length given to TRACE")
    args, extra = parser.parse_known_args()
    if args.write:
        write_trace(args.write, args.minutes[0] if args.minutes else 15)
        return 0
    folder = tempfile.mkdtemp(prefix="morz-timeline-bench-")
    try:
        print("| run (4 ms cycle) | lines | time | peak memory | JSON | JSON.gz | SVG |")
        print("|---|---|---|---|---|---|---|")
        for minutes in args.minutes:
            trace = os.path.join(folder, "run.trace")
            write_trace(trace, minutes)
            with open(trace, "rb") as f:
                lines = sum(1 for _ in f)
            stem = os.path.join(folder, "run")
            seconds, peak = measure(trace, stem, extra)
            _, peak_gz = measure(trace, stem, extra + ["--gzip"])
            size = lambda p: os.path.getsize(p) / 1e6
            print("| %g min | %d k | %.1f s | %.0f MB | %.0f MB | %.1f MB | %.2f MB |"
                  % (minutes, round(lines / 1000.0), seconds, max(peak, peak_gz), size(stem + ".json"),
                     size(stem + ".json.gz"), size(stem + ".svg")))
            sys.stdout.flush()
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
