#!/usr/bin/env python3
"""A picture of a run: turns a trace of the simulated board or of the
checking layer (trace/README.md) into a timeline.

    python3 tools/timeline/morz_timeline.py run.trace -o run

writes run.json, the Trace Event Format that the Chromium tracing viewer
and Perfetto's UI open as they are, and run.svg, a self-contained picture
with an overview of the whole run and a detail view of its busiest stretch
(or of --range). Both files are written whole or not at all: a trace that
is truncated, foreign or empty is refused with the file, the line and
what was expected, and the exit code is 1 (2 for a wrong command line).

Only the Python 3 standard library is used. The output depends on the
trace alone (no dates, no random ids): the same trace gives the same bytes.
"""

import argparse
import json
import os
import re
import sys
import tempfile

PROG = "morz_timeline"
FORMAT_VERSION = "1"
HEADER_FORM = "# morz-trace 1 <source> pid=<pid>"
RECORD_FORM = "<time> <thread> <kind> <body>"
DEFAULT_PAUSE_MS = 50


class TraceError(Exception):
    """A trace that cannot be read: where, what is wrong, what was expected."""

    def __init__(self, path, line, problem, expected=None):
        Exception.__init__(self, problem)
        self.path = path
        self.line = line
        self.problem = problem
        self.expected = expected

    def __str__(self):
        text = "%s:%d: %s" % (self.path, self.line, self.problem)
        if self.expected:
            text += "; expected " + self.expected
        return text


# ---- Reading a trace ---------------------------------------------------------

class Record(object):
    """One record line of a trace."""

    __slots__ = ("line", "t", "thread", "kind", "name", "dur", "args", "status",
                 "outputs", "injected", "detail", "body", "end", "depth", "clipped")

    def __init__(self, line, t, thread, kind, body):
        self.line = line          # line number in the file, from 1
        self.t = t                # µs since the run's header line
        self.thread = thread      # main, driver, thread-N
        self.kind = kind          # call, callback, board, check or a later kind
        self.body = body          # the line after the kind, as written
        self.name = kind          # entry, callback, board event or check name
        self.dur = 0              # µs, calls and callbacks
        self.args = []            # arguments as written
        self.status = None        # "0x%08X" of a call
        self.outputs = []         # (name, value) written back by a call
        self.injected = False     # the call's status is an injected fault
        self.detail = []          # board: (name, value); check: [(entry, detail)]
        self.end = t              # t + dur, as drawn (see _nest)
        self.depth = 0            # nesting level on its thread
        self.clipped = False      # its end was cut to its caller's

    def failed(self):
        return self.kind == "call" and int(self.status, 16) != 0


class Run(object):
    """The records after one header line."""

    def __init__(self, line, source, pid):
        self.line = line
        self.source = source
        self.pid = pid
        self.records = []


_HEADER = re.compile(r"# morz-trace (\S+) (\S+) pid=(\d+)\Z")
_TIME = re.compile(r"\d+\Z")
_THREAD = re.compile(r"(main|driver|thread-[1-9][0-9]*)\Z")
_WORD = re.compile(r"[a-z][a-z0-9_-]*\Z")
_NAME_OPEN = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\(")
_CALL_TAIL = re.compile(r" = (0x[0-9A-Fa-f]{8}) ([0-9]+)us")
_CALLBACK_TAIL = re.compile(r" ([0-9]+)us\Z")
_OUTPUT_NAME = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)=")
# A number, a pointer or handle, NULL: anything but a text literal.
_BARE = re.compile(r"[^\s,\"()]+")
_EVENT = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*\Z")
_CHECK = re.compile(r"(\S+) (\S+):(?: (.*))?\Z")


class _Body(object):
    """Reads the body of a line from left to right; errors name the line."""

    def __init__(self, path, line, text, form):
        self.path = path
        self.line = line
        self.text = text
        self.form = form
        self.pos = 0

    def fail(self, problem):
        raise TraceError(self.path, self.line, problem, self.form)

    def rest(self):
        return self.text[self.pos:]

    def literal(self):
        """A C string literal at pos, returned as written."""
        s = self.text
        start = self.pos
        i = start + 1
        while i < len(s):
            c = s[i]
            if c == '"':
                self.pos = i + 1
                return s[start:self.pos]
            if c == "\\":
                nxt = s[i + 1:i + 2]
                if nxt in ('"', "\\", "n", "r", "t"):
                    i += 2
                    continue
                if nxt == "x" and re.match(r"[0-9A-Fa-f]{2}", s[i + 2:i + 4]):
                    i += 4
                    continue
                self.fail("a text literal holds the escape '\\%s', which the format does not have" % nxt)
            if ord(c) < 0x20:
                self.fail("a text literal holds a control byte")
            i += 1
        self.fail("a text literal is not closed")

    def arguments(self):
        """The items up to the closing parenthesis (pos is after '(')."""
        items = []
        if self.text.startswith(")", self.pos):
            self.pos += 1
            return items
        while True:
            if self.text.startswith('"', self.pos):
                items.append(self.literal())
            else:
                m = _BARE.match(self.text, self.pos)
                if m is None:
                    self.fail("an argument list is broken at column %d" % (self.pos + 1))
                items.append(m.group(0))
                self.pos = m.end()
            if self.text.startswith(", ", self.pos):
                self.pos += 2
            elif self.text.startswith(")", self.pos):
                self.pos += 1
                return items
            else:
                self.fail("an argument list is not closed")

    def expect(self, pattern, problem):
        """The match of pattern at pos, which moves past it."""
        m = pattern.match(self.text, self.pos)
        if m is None:
            self.fail(problem)
        self.pos = m.end()
        return m

    def invocation(self, problem):
        """"name(args)" at pos: the name and the arguments as written."""
        name = self.expect(_NAME_OPEN, problem).group(1)
        return name, self.arguments()

    def outputs(self):
        """name=value items separated by ", " (pos is after " -> ")."""
        items = []
        while True:
            m = _OUTPUT_NAME.match(self.text, self.pos)
            if m is None:
                self.fail("an output is not name=value at column %d" % (self.pos + 1))
            self.pos = m.end()
            if self.text.startswith('"', self.pos):
                value = self.literal()
            else:
                v = _BARE.match(self.text, self.pos)
                if v is None:
                    self.fail("the output '%s' has no value" % m.group(1))
                value = v.group(0)
                self.pos = v.end()
            items.append((m.group(1), value))
            if not self.text.startswith(", ", self.pos):
                return items
            self.pos += 2


_CALL_FORM = "'<entry>(<args>) = <status> <dur>us[ -> <outputs>][ [injected]]'"
_CALLBACK_FORM = "'notify(<notification>, <length>, <data>, <user>) <dur>us'"
_BOARD_FORM = "'<event>[ <detail>]'"
_CHECK_FORM = "'<check> <entry>: <detail>'"


def _parse_call(r, body):
    r.name, r.args = body.invocation("a call does not start with an entry name and '('")
    tail = body.expect(_CALL_TAIL, "the call's status and duration are missing or broken")
    r.status = "0x" + tail.group(1)[2:].upper()
    r.dur = int(tail.group(2))
    if body.text.startswith(" -> ", body.pos):
        body.pos += 4
        r.outputs = body.outputs()
    if body.rest() == " [injected]":
        r.injected = True
    elif body.rest():
        body.fail("unexpected text after the call: '%s'" % _short(body.rest()))


def _parse_callback(r, body):
    r.name, r.args = body.invocation("a callback does not start with its name and '('")
    r.dur = int(body.expect(_CALLBACK_TAIL, "the callback's duration is missing or broken").group(1))


def _parse_board(r, body):
    event, _, detail = body.text.partition(" ")
    if not _EVENT.match(event):
        body.fail("the board event '%s' is not one word" % _short(event))
    r.name = event
    for item in detail.split():
        name, eq, value = item.partition("=")
        r.detail.append((name, value) if eq else ("", item))


def _parse_check(r, body):
    m = _CHECK.match(body.text)
    if m is None:
        body.fail("a check line is broken")
    r.name = m.group(1)
    r.detail = [(m.group(2), m.group(3) or "")]


_KINDS = {
    "call": (_parse_call, _CALL_FORM),
    "callback": (_parse_callback, _CALLBACK_FORM),
    "board": (_parse_board, _BOARD_FORM),
    "check": (_parse_check, _CHECK_FORM),
}


def _short(text, limit=60):
    text = text.encode("unicode_escape").decode("ascii")
    return text if len(text) <= limit else text[:limit] + "..."


def _record(path, number, text):
    fields = text.split(" ", 3)
    if len(fields) < 4 or not fields[3]:
        raise TraceError(path, number, "a record line needs four parts, found '%s'" % _short(text),
                         "'%s'" % RECORD_FORM)
    t, thread, kind, body = fields
    if not _TIME.match(t):
        raise TraceError(path, number, "the time '%s' is not a number" % _short(t),
                         "<time> as decimal microseconds")
    if not _THREAD.match(thread):
        raise TraceError(path, number, "the thread '%s' is not one of the trace's" % _short(thread),
                         "<thread> as main, driver or thread-N")
    r = Record(number, int(t), thread, kind, body)
    if kind in _KINDS:
        parse, form = _KINDS[kind]
        parse(r, _Body(path, number, body, form))
    elif not _WORD.match(kind):
        # A kind added to the format later is drawn as a plain mark; a word
        # that cannot be a kind means the line is not a record.
        raise TraceError(path, number, "the kind '%s' is not a word" % _short(kind),
                         "<kind> as call, callback, board or check")
    return r


def read_trace(path):
    """Every run of the trace file at path (a file is appended to, one header
    line per run). Raises TraceError for anything the format does not allow,
    OSError when the file cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        raise TraceError(path, 1, "the file is empty", "the header line '%s'" % HEADER_FORM)
    lines = data.split(b"\n")
    complete = lines[-1] == b""
    if complete:
        lines.pop()
    runs = []
    for index, raw in enumerate(lines):
        number = index + 1
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        if text is not None and text.endswith("\r"):
            text = text[:-1]
        if number == 1 and (text is None or not _HEADER.match(text)):
            found = "binary data" if text is None else "'%s'" % _short(text)
            raise TraceError(path, 1, "not a morz trace: the first line is %s" % found,
                             "the header line '%s'" % HEADER_FORM)
        if not complete and index == len(lines) - 1:
            raise TraceError(path, number, "the last line is cut short (no line end): the trace is truncated",
                             "every line to end with a line feed")
        if text is None:
            raise TraceError(path, number, "the line is not text (UTF-8)", "'%s'" % RECORD_FORM)
        if text.startswith("# morz-trace"):
            m = _HEADER.match(text)
            if m is None:
                raise TraceError(path, number, "a broken header line '%s'" % _short(text), "'%s'" % HEADER_FORM)
            if m.group(1) != FORMAT_VERSION:
                raise TraceError(path, number, "format version %s is not one this converter reads" % m.group(1),
                                 "version %s" % FORMAT_VERSION)
            if not _WORD.match(m.group(2)):
                raise TraceError(path, number, "the source '%s' is not a word" % _short(m.group(2)),
                                 "sim or check")
            runs.append(Run(number, m.group(2), int(m.group(3))))
        elif text.startswith("#"):
            continue
        elif text == "":
            raise TraceError(path, number, "an empty line", "'%s'" % RECORD_FORM)
        else:
            runs[-1].records.append(_record(path, number, text))
    return runs


# ---- The timeline of one run -------------------------------------------------

class Pause(object):
    """A gap on the main thread between two calls."""

    def __init__(self, t, end, preceding, following):
        self.t = t
        self.end = end
        self.preceding = preceding    # the call that ended when the pause began
        self.following = following    # the call that began when it ended


class Lane(object):
    def __init__(self, key, title, kind):
        self.key = key            # main, driver, thread-N, board, checks
        self.title = title
        self.kind = kind          # thread, board, checks
        self.slices = []          # calls and callbacks, by time
        self.marks = []           # instants, by time
        self.rows = 1


def _thread_order(name):
    if name == "main":
        return (0, 0)
    if name == "driver":
        return (1, 0)
    return (2, int(name.split("-")[1]))


def _nest(slices):
    """Depth of each slice on one thread: a call made within a callback (or
    a callback within a call) lies inside it. A slice that would end after
    the one it lies in (a clock's rounding) is cut to that end, so that the
    viewers see proper nesting; the trace's duration stays in its args."""
    stack = []
    deepest = 0
    for s in sorted(slices, key=lambda s: (s.t, -s.dur, s.line)):
        while stack and stack[-1].end <= s.t:
            stack.pop()
        s.end = s.t + s.dur
        if stack and s.end > stack[-1].end:
            s.end = stack[-1].end
            s.clipped = True
        s.depth = len(stack)
        deepest = max(deepest, s.depth)
        stack.append(s)
    return deepest + 1


class Timeline(object):
    """One run, sorted and laid out in lanes."""

    def __init__(self, path, runs, run_index, pause_us):
        run = runs[run_index]
        self.name = os.path.basename(path)
        self.source = run.source
        self.pid = run.pid
        self.run_number = run_index + 1
        self.run_count = len(runs)
        self.pause_us = pause_us
        self.records = sorted(run.records, key=lambda r: (r.t, r.line))
        threads = {}
        for r in self.records:
            if r.kind not in ("board", "check"):
                threads.setdefault(r.thread, []).append(r)
        self.lanes = []
        for name in sorted(threads, key=_thread_order):
            lane = Lane(name, name, "thread")
            lane.slices = [r for r in threads[name] if r.kind in ("call", "callback")]
            lane.marks = [r for r in threads[name] if r.kind not in ("call", "callback")]
            lane.rows = _nest(lane.slices)
            lane.slices.sort(key=lambda s: (s.t, s.line))
            self.lanes.append(lane)
        board = [r for r in self.records if r.kind == "board"]
        checks = [r for r in self.records if r.kind == "check"]
        if board or self.source == "sim":
            lane = Lane("board", "board", "board")
            lane.marks = board
            self.lanes.append(lane)
        if checks or self.source == "check":
            lane = Lane("checks", "checks", "checks")
            lane.marks = checks
            self.lanes.append(lane)
        self.pauses = self._pauses()
        ends = [r.end for r in self.records] + [r.t for r in self.records]
        self.end = max(ends) if ends else 0

    def _pauses(self):
        """Gaps on the main thread between one call's end and the next call's
        start longer than the threshold: the program sleeping."""
        main = [s for lane in self.lanes if lane.key == "main" for s in lane.slices if s.depth == 0]
        pauses = []
        last = None
        for s in main:
            if last is not None and s.t - last.end > self.pause_us:
                pauses.append(Pause(last.end, s.t, last, s))
            if last is None or s.end >= last.end:
                last = s
        return pauses

    def calls(self):
        return [r for r in self.records if r.kind == "call"]

    def busiest(self):
        """The stretch of the run with the most records between two gaps
        longer than the pause threshold; a stretch that is most of the run
        is narrowed to its busiest twentieth."""
        if not self.records:
            return (0, max(self.end, 1))
        clusters = []
        for r in self.records:
            if clusters and r.t - clusters[-1][1] <= self.pause_us:
                c = clusters[-1]
                c[1] = max(c[1], r.end)
                c[2] += 1
            else:
                clusters.append([r.t, r.end, 1])
        best = max(clusters, key=lambda c: (c[2], -c[0]))
        t0, t1 = best[0], best[1]
        span = max(self.end, 1)
        if t1 - t0 > span // 4:
            width = max(span // 20, 1)
            times = [r.t for r in self.records if t0 <= r.t <= t1]
            best_count, best_start = 0, t0
            j = 0
            for i, t in enumerate(times):
                while times[j] < t - width:
                    j += 1
                if i - j + 1 > best_count:
                    best_count, best_start = i - j + 1, times[j]
            t0, t1 = best_start, best_start + width
        pad = max((t1 - t0) // 50, 1)
        return (max(t0 - pad, 0), t1 + pad)


# ---- Trace Event Format ------------------------------------------------------

_BOARD_CLASSES = {
    "state": "state", "host-ready": "host", "host-not-ready": "host",
    "request-taken": "mailbox", "confirmation": "mailbox", "notify": "notify",
    "power-on": "power", "power-off": "power", "watchdog-expired": "warning",
    "reset": "power", "reset-done": "power", "watchdog-time": "host",
    "config-locked": "host", "config-unlocked": "host", "file": "mailbox",
    "fault": "warning",
}


def board_class(r):
    """How a board event is drawn: unknown events are plain marks, except
    that a fault or an error taking effect is drawn as a warning."""
    cls = _BOARD_CLASSES.get(r.name)
    if cls == "state" and ("to", "error") in r.detail:
        return "warning"
    if cls is None:
        name = r.name.lower()
        cls = "warning" if ("fault" in name or "error" in name or "expired" in name) else "other"
    return cls


def _call_args(r):
    args = {"arguments": list(r.args)}
    if r.kind == "call":
        args["status"] = r.status
        if r.outputs:
            args["outputs"] = dict(r.outputs)
        args["injected"] = r.injected
    if r.clipped:
        args["trace_dur_us"] = r.dur
    args["line"] = r.line
    return args


def _callback_name(r):
    if r.name == "notify" and r.args:
        return "notify(%s)" % r.args[0]
    return r.name


def trace_events(tl):
    """The run as a Trace Event Format object (JSON Object Format)."""
    pid = tl.pid
    tids = dict((lane.key, i + 1) for i, lane in enumerate(tl.lanes))
    events = [{"ph": "M", "pid": pid, "tid": 0, "name": "process_name",
               "args": {"name": "morz %s trace, pid %d" % (tl.source, pid)}}]
    for i, lane in enumerate(tl.lanes):
        events.append({"ph": "M", "pid": pid, "tid": tids[lane.key], "name": "thread_name",
                       "args": {"name": lane.title}})
        events.append({"ph": "M", "pid": pid, "tid": tids[lane.key], "name": "thread_sort_index",
                       "args": {"sort_index": i}})
    timed = []
    for r in tl.records:
        if r.kind == "call":
            cat = "call"
            if r.failed():
                cat += ",failed"
            if r.injected:
                cat += ",injected"
            e = {"ph": "X", "pid": pid, "tid": tids[r.thread], "ts": r.t, "dur": r.end - r.t,
                 "name": r.name, "cat": cat, "args": _call_args(r)}
            if r.failed():
                e["cname"] = "terrible"
            timed.append((r.t, r.line, 0, e))
            if r.injected:
                timed.append((r.t, r.line, 1, {
                    "ph": "i", "s": "t", "pid": pid, "tid": tids.get("board", tids[r.thread]), "ts": r.t,
                    "name": "injected " + r.name, "cat": "fault",
                    "args": {"entry": r.name, "status": r.status, "thread": r.thread, "line": r.line}}))
        elif r.kind == "callback":
            args = _call_args(r)
            if r.name == "notify" and len(r.args) == 4:
                args = {"notification": r.args[0], "length": r.args[1], "data": r.args[2],
                        "user": r.args[3], "line": r.line}
                if r.clipped:
                    args["trace_dur_us"] = r.dur
            timed.append((r.t, r.line, 0, {
                "ph": "X", "pid": pid, "tid": tids[r.thread], "ts": r.t, "dur": r.end - r.t,
                "name": _callback_name(r), "cat": "callback", "args": args}))
        elif r.kind == "board":
            args = {}
            for name, value in r.detail:
                if name:
                    args[name] = value
                else:
                    args.setdefault("more", []).append(value)
            args["thread"] = r.thread
            args["line"] = r.line
            timed.append((r.t, r.line, 0, {
                "ph": "i", "s": "t", "pid": pid, "tid": tids["board"], "ts": r.t, "name": r.name,
                "cat": "board," + board_class(r), "args": args}))
        elif r.kind == "check":
            entry, detail = r.detail[0]
            timed.append((r.t, r.line, 0, {
                "ph": "i", "s": "t", "pid": pid, "tid": tids["checks"], "ts": r.t, "name": r.name,
                "cat": "check", "args": {"entry": entry, "detail": detail, "thread": r.thread,
                                         "line": r.line}}))
        else:
            timed.append((r.t, r.line, 0, {
                "ph": "i", "s": "t", "pid": pid, "tid": tids[r.thread], "ts": r.t, "name": r.kind,
                "cat": r.kind, "args": {"body": r.body, "line": r.line}}))
    for p in tl.pauses:
        timed.append((p.t, p.preceding.line, 2, {
            "ph": "X", "pid": pid, "tid": tids["main"], "ts": p.t, "dur": p.end - p.t,
            "name": "pause", "cat": "pause",
            "args": {"after": p.preceding.name, "before": p.following.name,
                     "threshold_ms": tl.pause_us / 1000.0}}))
    # By time; at one time a slice before the slices it holds (the longer
    # first), as the viewers read nesting from the order too.
    timed.sort(key=lambda item: (item[0], -item[3].get("dur", 0)) + item[1:3])
    events.extend(item[3] for item in timed)
    other = {"trace": tl.name, "source": tl.source, "pid": pid, "run": tl.run_number,
             "runs": tl.run_count, "pause_threshold_ms": tl.pause_us / 1000.0}
    return events, other


def render_json(tl):
    """The JSON text: one event per line, so that it reads and diffs well."""
    events, other = trace_events(tl)
    dump = lambda obj: json.dumps(obj, sort_keys=False, ensure_ascii=True, separators=(", ", ": "))
    return ('{"displayTimeUnit": "ms", "otherData": %s,\n"traceEvents": [\n%s\n]}\n'
            % (dump(other), ",\n".join(dump(e) for e in events)))


# ---- SVG ---------------------------------------------------------------------

WIDTH = 1600
LEFT = 96                 # lane titles
RIGHT = 24
PLOT = WIDTH - LEFT - RIGHT
ROW = 18                  # one row of bars
FONT = 11
CHAR = FONT * 0.62        # width of one monospace character, with room
LANE_GAP = 4
MARK_ROW = 26            # one row of marks with their labels beneath
# The board lane's rows: the board's own state, its mailboxes, the
# notifications it raises; an event of a name not known here is drawn in
# the first.
BOARD_ROWS = [["state", "host", "power", "warning", "other"], ["mailbox"], ["notify"]]
BOARD_CAPTIONS = ["state", "mailbox", "notify"]
MERGE_PX = 4            # bars narrower than this may be drawn as one

COLOURS = {
    "ok": "#4c78a8", "failed": "#d62728", "injected": "#ff7f0e", "callback": "#9467bd",
    "state": "#2ca02c", "host": "#17becf", "mailbox": "#8c564b", "notify": "#bcbd22",
    "power": "#7f7f7f", "warning": "#d62728", "other": "#aaaaaa", "check": "#e377c2",
    "unknown": "#aaaaaa",
}

_STYLE = """
text{font-family:monospace;font-size:11px;fill:#222}
.title{font-size:14px;font-weight:bold}
.panel-title{font-size:12px;font-weight:bold}
.lane-title{font-size:12px}.row-title{font-size:10px;fill:#888}
.bar text{fill:#fff}
.bar rect{stroke:#fff;stroke-width:0.5}
.ok rect{fill:%(ok)s}.failed rect{fill:%(failed)s}.callback rect{fill:%(callback)s}
.injected rect{stroke:%(injected)s;stroke-width:2}
.pause rect{fill:url(#pause-hatch)}.pause text{fill:#666}
.axis line{stroke:#888}.axis .tick line{stroke:#ddd}.tick text{fill:#555}
.lane-bg{fill:#f6f6f6}
.window{fill:#fff3b0;fill-opacity:0.35;stroke:#a08000;stroke-dasharray:4 2}
.zoom{stroke:#a08000;stroke-dasharray:4 2;fill:none}
""" % COLOURS


def _f(x):
    """A coordinate, rounded: no -0.0, one decimal."""
    v = round(x, 1) + 0.0
    return ("%.1f" % v).rstrip("0").rstrip(".")


def _esc(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


_UNIT_DIV = {"s": 1000000, "ms": 1000, "us": 1}


def _unit_name(unit):
    return "\u00b5s" if unit == "us" else unit


def fmt_time(us, unit):
    """A moment of the run in unit, to the microsecond."""
    decimals = {"s": 6, "ms": 3, "us": 0}[unit]
    text = "%.*f" % (decimals, us / float(_UNIT_DIV[unit]))
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text + " " + _unit_name(unit)


def fmt_dur(us):
    """A duration with three significant figures and a fitting unit."""
    if us < 1000:
        return "%d \u00b5s" % us
    for unit in ("ms", "s"):
        text = "%.3g" % (us / float(_UNIT_DIV[unit]))
        if "e" not in text and float(text) < 1000:
            return text + " " + unit
    return "%d s" % round(us / 1e6)


def time_unit(t0, t1):
    """The unit in which a range reads best: seconds for seconds, else
    milliseconds, except for a short range near the run's start."""
    if t1 - t0 >= 2000000:
        return "s"
    if t1 - t0 >= 2000 or t1 >= 10000:
        return "ms"
    return "us"


def axis_ticks(t0, t1, max_ticks):
    """Ticks at 1, 2 or 5 times a power of ten µs, at most max_ticks of
    them; the unit follows the range (s, ms or µs)."""
    span = max(t1 - t0, 1)
    step = 1
    while True:
        for m in (1, 2, 5):
            if span // (step * m) <= max_ticks:
                step *= m
                break
        else:
            step *= 10
            continue
        break
    unit = time_unit(t0, t1)
    div = _UNIT_DIV[unit]
    decimals = 0
    while (step * 10 ** decimals) % div:
        decimals += 1
    first = -(-t0 // step) * step
    ticks = []
    t = first
    while t <= t1:
        value = "%.*f" % (decimals, t / float(div)) if decimals else "%d" % (t // div)
        ticks.append((t, value + " " + _unit_name(unit)))
        t += step
    return ticks


def _abbreviations(name):
    """The entry's name, then shorter forms of it, for a bar too narrow."""
    forms = [name]
    for prefix in ("xChannel", "xSysdevice", "xDriver", "morZ"):
        if name.startswith(prefix) and len(name) > len(prefix):
            forms.append(name[len(prefix):])
            break
    shortest = forms[-1]
    for n in range(len(shortest) - 1, 2, -1):
        forms.append(shortest[:n] + "\u2026")
    return forms


def _fit(forms, width):
    for text in forms:
        if len(text) * CHAR + 4 <= width:
            return text
    return None


def _slice_title(r, unit):
    if r.kind == "call":
        text = "%s(%s) = %s" % (r.name, ", ".join(r.args), r.status)
        if r.outputs:
            text += "\n-> " + ", ".join("%s=%s" % kv for kv in r.outputs)
        if r.injected:
            text += "\n[injected fault]"
    else:
        text = "callback %s(%s)" % (r.name, ", ".join(r.args))
    text += "\n%s on %s at %s, line %d" % (fmt_dur(r.dur), r.thread, fmt_time(r.t, unit), r.line)
    return text


def _slice_class(r):
    if r.kind == "callback":
        return "callback"
    return "failed" if r.failed() else "ok"


class _Svg(object):
    def __init__(self):
        self.parts = []

    def add(self, text):
        self.parts.append(text)


class _Panel(object):
    """One view of the run: lanes over a time range."""

    def __init__(self, tl, key, t0, t1, title):
        self.tl = tl
        self.key = key
        self.t0 = t0
        self.t1 = max(t1, t0 + 1)
        self.title = title
        self.unit = time_unit(self.t0, self.t1)

    def x(self, t):
        return LEFT + (t - self.t0) * PLOT / float(self.t1 - self.t0)

    @staticmethod
    def lane_height(lane):
        if lane.kind == "thread":
            return lane.rows * ROW + 6
        if lane.kind == "board":
            return len(BOARD_ROWS) * MARK_ROW + 4
        return MARK_ROW + 4

    def height(self):
        return 22 + sum(self.lane_height(l) + LANE_GAP for l in self.tl.lanes) + 26

    def draw(self, svg, y0):
        tl = self.tl
        svg.add('<g class="panel" data-panel="%s" data-t0="%d" data-t1="%d">' % (self.key, self.t0, self.t1))
        svg.add('<text class="panel-title" x="%d" y="%s">%s</text>' % (LEFT, _f(y0 + 14), _esc(self.title)))
        top = y0 + 22
        bottom = top + sum(self.lane_height(l) + LANE_GAP for l in tl.lanes) - LANE_GAP
        # Lane backgrounds, the grid and the pauses behind everything else.
        y = top
        for lane in tl.lanes:
            svg.add('<rect class="lane-bg" x="%d" y="%s" width="%d" height="%d"/>'
                    % (LEFT, _f(y), PLOT, self.lane_height(lane)))
            y += self.lane_height(lane) + LANE_GAP
        ticks = axis_ticks(self.t0, self.t1, max(PLOT // 120, 2))
        svg.add('<g class="axis">')
        svg.add('<line x1="%d" y1="%s" x2="%d" y2="%s"/>' % (LEFT, _f(bottom + 2), LEFT + PLOT, _f(bottom + 2)))
        for t, label in ticks:
            x = self.x(t)
            anchor = "middle"
            if x - len(label) * CHAR / 2 < LEFT - 8:
                anchor = "start"
            elif x + len(label) * CHAR / 2 > WIDTH - 2:
                anchor = "end"
            svg.add('<g class="tick"><line x1="%s" y1="%s" x2="%s" y2="%s"/>'
                    '<text x="%s" y="%s" text-anchor="%s">%s</text></g>'
                    % (_f(x), _f(top), _f(x), _f(bottom + 6), _f(x), _f(bottom + 18), anchor, _esc(label)))
        svg.add('</g>')
        for p in tl.pauses:
            if p.end < self.t0 or p.t > self.t1:
                continue
            x0, x1 = self.x(max(p.t, self.t0)), self.x(min(p.end, self.t1))
            title = "pause of %s on main, after %s, before %s" % (fmt_dur(p.end - p.t), p.preceding.name,
                                                                  p.following.name)
            svg.add('<g class="pause"><title>%s</title><rect x="%s" y="%s" width="%s" height="%s"/>'
                    % (_esc(title), _f(x0), _f(top), _f(max(x1 - x0, 1)), _f(bottom - top)))
            # The label goes into the main lane, which is idle in a pause.
            label = "pause " + fmt_dur(p.end - p.t)
            if len(label) * CHAR + 6 <= x1 - x0:
                svg.add('<text x="%s" y="%s" text-anchor="middle">%s</text>'
                        % (_f((x0 + x1) / 2), _f(top + ROW - 4), _esc(label)))
            svg.add('</g>')
        y = top
        for lane in tl.lanes:
            svg.add('<g class="lane" data-lane="%s">' % lane.key)
            svg.add('<text class="lane-title" x="%d" y="%s">%s</text>'
                    % (8, _f(y + min(self.lane_height(lane), 2 * ROW) / 2 + 5), _esc(lane.title)))
            if lane.kind == "thread":
                self._slices(svg, lane, y + 3)
                self._marks(svg, lane, y + 3, [["unknown"]], lambda r: "unknown", None, _other_title)
            elif lane.kind == "board":
                self._marks(svg, lane, y + 2, BOARD_ROWS, board_class, _board_label, _board_title)
                for i, (caption, _) in enumerate(zip(BOARD_CAPTIONS, BOARD_ROWS)):
                    svg.add('<text class="row-title" x="%d" y="%s" text-anchor="end">%s</text>'
                            % (LEFT - 4, _f(y + 2 + i * MARK_ROW + 10), caption))
            else:
                self._marks(svg, lane, y + 2, [["check"]], lambda r: "check", lambda r: r.name, _check_title)
            svg.add('</g>')
            y += self.lane_height(lane) + LANE_GAP
        svg.add('</g>')
        return top, bottom

    def _slices(self, svg, lane, y0):
        """Calls and callbacks as bars, one row per nesting level; bars that
        would share a pixel are drawn as one, with their count."""
        for depth in range(lane.rows):
            groups = []
            for s in lane.slices:
                if s.depth != depth or s.end < self.t0 or s.t > self.t1:
                    continue
                x0 = self.x(max(s.t, self.t0))
                x1 = max(self.x(min(s.end, self.t1)), x0 + 1.5)
                cls = _slice_class(s)
                # Only bars too narrow to tell apart are drawn together.
                narrow = x1 - x0 < MERGE_PX
                if (narrow and groups and groups[-1][2] == cls and groups[-1][4] and x0 <= groups[-1][1] + 1.0):
                    g = groups[-1]
                    g[1] = max(g[1], x1)
                    g[3].append(s)
                else:
                    groups.append([x0, x1, cls, [s], narrow])
            y = y0 + depth * ROW
            for i, (x0, x1, cls, members, _) in enumerate(groups):
                room = (groups[i + 1][0] if i + 1 < len(groups) else LEFT + PLOT) - x0
                room = min(room, x1 - x0)
                injected = any(s.injected for s in members)
                # "bar call ok", "bar call failed injected", "bar callback"
                classes = "bar " + ("callback" if cls == "callback" else "call " + cls)
                if injected:
                    classes += " injected"
                if len(members) == 1:
                    s = members[0]
                    title = _slice_title(s, self.unit)
                    if s.kind == "callback":
                        forms = [_callback_name(s)] + (["(%s)" % s.args[0]] if s.args else [])
                    else:
                        forms = _abbreviations(s.name)
                else:
                    what = "callbacks" if cls == "callback" else "calls"
                    names = []
                    for s in members:
                        if s.name not in names:
                            names.append(s.name)
                    title = "%d %s from %s to %s: %s" % (
                        len(members), what, fmt_time(members[0].t, self.unit),
                        fmt_time(max(s.end for s in members), self.unit),
                        ", ".join(names[:8]) + (", \u2026" if len(names) > 8 else ""))
                    if cls == "failed":
                        title += " (all failed)"
                    forms = ["%d %s" % (len(members), what), "\u00d7%d" % len(members)]
                svg.add('<g class="%s" data-count="%d"><title>%s</title>'
                        '<rect x="%s" y="%s" width="%s" height="%d"/>'
                        % (classes, len(members), _esc(title), _f(x0), _f(y), _f(x1 - x0), ROW - 3))
                text = _fit(forms, room)
                if text is not None:
                    svg.add('<text x="%s" y="%s">%s</text>' % (_f(x0 + 2), _f(y + ROW - 7), _esc(text)))
                svg.add('</g>')
                if injected:
                    svg.add('<path class="injected-mark" d="M%s %sl5 0l-2.5 -5z" fill="%s"><title>injected fault'
                            '</title></path>' % (_f(x0 - 2.5), _f(y), COLOURS["injected"]))

    def _marks(self, svg, lane, y0, rows, classify, label, title):
        """Instants as small marks, one row of them per entry of rows (the
        classes drawn in it), each row with its labels beneath: the marks of
        one class in one pixel column drawn as one, a label only where it
        keeps clear of the one before it."""
        row_of = {}
        for i, classes in enumerate(rows):
            for cls in classes:
                row_of[cls] = i
        groups = []
        for r in lane.marks:
            if r.t < self.t0 or r.t > self.t1:
                continue
            x = self.x(r.t)
            cls = classify(r)
            same = [g for g in groups[-len(rows) - 2:] if g[1] == cls and x - g[0] < 1.0]
            if same:
                same[0][2].append(r)
            else:
                groups.append([x, cls, [r]])
        row_ends = [-1e9] * len(rows)
        kind = "check" if lane.kind == "checks" else "event"
        for x, cls, members in groups:
            row = row_of.get(cls, 0)
            y = y0 + row * MARK_ROW
            lines = [title(r, self.unit) for r in members[:12]]
            if len(members) > 12:
                lines.append("\u2026 and %d more" % (len(members) - 12))
            svg.add('<g class="mark %s %s" data-count="%d"><title>%s</title>'
                    % (kind, cls, len(members), _esc("\n".join(lines))))
            colour = COLOURS[cls]
            if kind == "check":
                svg.add('<path d="M%s %sl8 8m0 -8l-8 8" stroke="%s" stroke-width="2.5"/>'
                        % (_f(x - 4), _f(y + 1), colour))
            else:
                svg.add('<path d="M%s %sl8 0l-4 9z" fill="%s"/>' % (_f(x - 4), _f(y + 1), colour))
            if label is not None:
                names = []
                for r in members:
                    if label(r) not in names:
                        names.append(label(r))
                text = names[0] + (" +%d" % (len(members) - 1) if len(members) > 1 else "")
                start = max(x - 2, LEFT)
                if start > row_ends[row] + 6 and start + len(text) * CHAR <= LEFT + PLOT:
                    svg.add('<text x="%s" y="%s">%s</text>' % (_f(start), _f(y + 21), _esc(text)))
                    row_ends[row] = start + len(text) * CHAR
            svg.add('</g>')


def _board_label(r):
    detail = dict(r.detail)
    if r.name == "state" and "to" in detail:
        return "state\u2192" + detail["to"]
    if r.name == "notify" and "notification" in detail:
        return "notify %s" % detail["notification"]
    return r.name


def _board_title(r, unit):
    detail = " ".join(("%s=%s" % (n, v)) if n else v for n, v in r.detail)
    return "board %s%s\nat %s, line %d" % (r.name, " " + detail if detail else "", fmt_time(r.t, unit), r.line)


def _other_title(r, unit):
    return "%s %s\non %s at %s, line %d" % (r.kind, r.body, r.thread, fmt_time(r.t, unit), r.line)


def _check_title(r, unit):
    entry, detail = r.detail[0]
    return "check %s %s: %s\non %s at %s, line %d" % (r.name, entry, detail, r.thread, fmt_time(r.t, unit), r.line)


_LEGEND = [
    ("bar", "ok", "call"), ("bar", "failed", "failed call (status not 0)"),
    ("bar-injected", "failed", "injected fault"), ("bar", "callback", "callback"),
    ("pause", None, "pause"), ("mark", "state", "state change"), ("mark", "host", "host state"),
    ("mark", "mailbox", "mailbox"), ("mark", "notify", "notification"), ("mark", "power", "power"),
    ("mark", "warning", "watchdog, fault, error"), ("mark", "other", "other board event"),
    ("check", "check", "broken check"),
]


def _legend(svg, y):
    x = LEFT
    svg.add('<g class="legend">')
    for shape, cls, text in _LEGEND:
        width = 20 + len(text) * CHAR + 18
        if x + width > WIDTH - RIGHT:
            x = LEFT
            y += 18
        if shape == "bar":
            svg.add('<g class="%s"><rect x="%s" y="%s" width="14" height="11"/></g>' % (cls, _f(x), _f(y - 9)))
        elif shape == "bar-injected":
            svg.add('<g class="failed injected"><rect x="%s" y="%s" width="14" height="11"/></g>' % (_f(x), _f(y - 9)))
        elif shape == "pause":
            svg.add('<g class="pause"><rect x="%s" y="%s" width="14" height="11" stroke="#bbb"/></g>' % (_f(x), _f(y - 9)))
        elif shape == "mark":
            svg.add('<path d="M%s %sl10 0l-5 10z" fill="%s"/>' % (_f(x + 2), _f(y - 9), COLOURS[cls]))
        else:
            svg.add('<path d="M%s %sl8 8m0 -8l-8 8" stroke="%s" stroke-width="2.5"/>'
                    % (_f(x + 3), _f(y - 8), COLOURS[cls]))
        svg.add('<text x="%s" y="%s">%s</text>' % (_f(x + 20), _f(y), _esc(text)))
        x += width
    svg.add('</g>')
    return y


def _count(n, noun):
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


def render_svg(tl, detail_range, range_given):
    """The SVG text: a summary line, the legend, the overview of the whole
    run and the detail view of detail_range (t0, t1 in µs)."""
    calls = tl.calls()
    failed = sum(1 for r in calls if r.failed())
    injected = sum(1 for r in calls if r.injected)
    callbacks = sum(1 for r in tl.records if r.kind == "callback")
    board = sum(1 for r in tl.records if r.kind == "board")
    checks = sum(1 for r in tl.records if r.kind == "check")
    summary = "%s (%s trace, pid %d%s): %s, %s (%d failed, %d injected), %s" % (
        tl.name, tl.source, tl.pid,
        ", run %d of %d" % (tl.run_number, tl.run_count) if tl.run_count > 1 else "",
        fmt_dur(tl.end), _count(len(calls), "call"), failed, injected, _count(callbacks, "callback"))
    if board or tl.source == "sim":
        summary += ", " + _count(board, "board event")
    if checks or tl.source == "check":
        summary += ", " + _count(checks, "broken check")
    summary += ", %s over %s" % (_count(len(tl.pauses), "pause"), fmt_dur(tl.pause_us))
    overview = _Panel(tl, "overview", 0, max(tl.end, 1), "Whole run")
    d0, d1 = detail_range
    detail = _Panel(tl, "detail", d0, d1, "")
    detail.title = "Detail: %s to %s (%s)" % (
        fmt_time(d0, detail.unit), fmt_time(d1, detail.unit),
        "the range asked for" if range_given else "the busiest stretch between pauses")

    body = _Svg()
    body.add('<text class="title" x="8" y="20">%s</text>' % _esc(summary))
    y = _legend(body, 42) + 16
    o_top, o_bottom = overview.draw(body, y)
    y += overview.height() + 40
    d_y = y
    detail.draw(body, y)
    # Where the detail lies in the whole run.
    x0 = min(overview.x(max(d0, 0)), LEFT + PLOT - 3)
    x1 = max(overview.x(min(d1, overview.t1)), x0 + 3)
    body.add('<rect class="window" x="%s" y="%s" width="%s" height="%s"><title>the detail view below</title></rect>'
             % (_f(x0), _f(o_top), _f(x1 - x0), _f(o_bottom - o_top)))
    body.add('<path class="zoom" d="M%s %sL%d %sM%s %sL%d %s"/>'
             % (_f(x0), _f(o_bottom + 24), LEFT, _f(d_y), _f(x1), _f(o_bottom + 24), LEFT + PLOT, _f(d_y)))
    height = int(y + detail.height() + 8)

    head = ['<?xml version="1.0" encoding="UTF-8"?>',
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
            % (WIDTH, height, WIDTH, height),
            '<title>Timeline of %s</title>' % _esc(tl.name),
            '<style>%s</style>' % _STYLE,
            '<defs><pattern id="pause-hatch" width="8" height="8" patternUnits="userSpaceOnUse" '
            'patternTransform="rotate(45)"><rect width="8" height="8" fill="#ebebeb"/>'
            '<line x1="0" y1="0" x2="0" y2="8" stroke="#dcdcdc" stroke-width="4"/></pattern></defs>',
            '<rect width="100%" height="100%" fill="#fff"/>']
    return "\n".join(head + body.parts + ["</svg>"]) + "\n"


# ---- Command line --------------------------------------------------------------

_UNITS = dict(_UNIT_DIV, **{"\u00b5s": 1})


def parse_time(text, default_unit="ms"):
    m = re.match(r"\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*(us|\u00b5s|ms|s)?\s*\Z", text)
    if m is None:
        raise ValueError(text)
    return int(round(float(m.group(1)) * _UNITS[m.group(2) or default_unit]))


def parse_range(text):
    """START:END, each a number with an optional unit (us, ms, s; ms when
    none), either side may be left out."""
    start, sep, end = text.partition(":")
    if not sep:
        raise argparse.ArgumentTypeError("'%s' is not START:END (e.g. 6016:6023 or 6.01s:6.03s)" % text)
    try:
        t0 = parse_time(start) if start.strip() else None
        t1 = parse_time(end) if end.strip() else None
    except ValueError as e:
        raise argparse.ArgumentTypeError("'%s' is not a time (a number, then us, ms or s)" % e.args[0])
    if t0 is not None and t1 is not None and t1 <= t0:
        raise argparse.ArgumentTypeError("the range %s ends before it starts" % text)
    return (t0, t1)


def write_atomically(path, text):
    """Writes text to path through a temporary file in the same folder and a
    rename: the file is either what it was or complete."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        # mkstemp makes the file private; the result gets the mode of the
        # file it replaces, or the one a new file would get.
        if os.path.exists(path):
            mode = os.stat(path).st_mode & 0o777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temp, mode)
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Turn a morz trace into a timeline: <stem>.json (Trace Event Format, for "
        "Perfetto UI or chrome://tracing) and <stem>.svg (overview and detail view).")
    parser.add_argument("trace", help="the trace file (MORZ_SIM_TRACE or MORZ_CHECK_TRACE)")
    parser.add_argument("-o", "--output", metavar="STEM",
                        help="write STEM.json and STEM.svg (default: the trace's path without its extension)")
    parser.add_argument("--range", type=parse_range, metavar="START:END",
                        help="the SVG's detail view: a time range of the run, e.g. 6016:6023 (ms), "
                        "6.01s:6.03s or 250us:900us; default: the busiest stretch between pauses")
    parser.add_argument("--pause-ms", type=float, default=DEFAULT_PAUSE_MS, metavar="MS",
                        help="a gap on the main thread longer than this is a pause (default %(default)s)")
    parser.add_argument("--run", type=int, metavar="N",
                        help="a trace file appended to by several runs: convert the Nth (default: the last)")
    args = parser.parse_args(argv)
    if args.pause_ms < 0:
        parser.error("--pause-ms must not be negative")

    stem = args.output
    if stem is None:
        stem = os.path.splitext(args.trace)[0]
    elif os.path.splitext(stem)[1] in (".json", ".svg"):
        stem = os.path.splitext(stem)[0]
    outputs = (stem + ".json", stem + ".svg")
    for out in outputs:
        if os.path.exists(out) and os.path.exists(args.trace) and os.path.samefile(out, args.trace):
            parser.error("%s is the trace itself: choose another STEM with -o" % out)

    try:
        runs = read_trace(args.trace)
    except TraceError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    except OSError as e:
        sys.stderr.write("%s: cannot read %s: %s\n" % (PROG, args.trace, e.strerror or e))
        return 1
    if args.run is not None and not 1 <= args.run <= len(runs):
        parser.error("--run %d: %s holds %d run%s" % (args.run, args.trace, len(runs), "s" if len(runs) > 1 else ""))
    index = len(runs) - 1 if args.run is None else args.run - 1
    if len(runs) > 1 and args.run is None:
        sys.stderr.write("%s: %s holds %d runs; converting the last (line %d), --run N chooses another\n"
                         % (PROG, args.trace, len(runs), runs[index].line))
    tl = Timeline(args.trace, runs, index, int(round(args.pause_ms * 1000)))
    if args.range is not None:
        t0 = 0 if args.range[0] is None else args.range[0]
        t1 = max(tl.end, t0 + 1) if args.range[1] is None else args.range[1]
        detail = (t0, t1)
    else:
        detail = tl.busiest()
    texts = (render_json(tl), render_svg(tl, detail, args.range is not None))
    for out, text in zip(outputs, texts):
        try:
            write_atomically(out, text)
        except OSError as e:
            sys.stderr.write("%s: cannot write %s: %s\n" % (PROG, out, e.strerror or e))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
