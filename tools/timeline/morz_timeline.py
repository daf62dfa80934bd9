#!/usr/bin/env python3
"""A picture of a run: turns a trace of the simulated board or of the
checking layer (trace/README.md) into a timeline.

    python3 tools/timeline/morz_timeline.py run.trace -o run

writes run.json, the Trace Event Format that the Chromium tracing viewer
and Perfetto's UI open as they are (run.json.gz with --gzip), and run.svg,
a self-contained picture with an overview of the whole run and a detail
view (of its busiest stretch, a few cycles of a cyclic run, or --range).

A trace of any length is read as a stream, twice, after a quick look at
each line's time and duration that finds the calls that took long (their
lines come when they return, long after the lines of what happened
meanwhile): the first reading checks every line, writes the JSON as it
goes and finds the pauses to fold and the detail view's range; the second
gathers what each pixel of the picture shows. Memory depends on the
picture's width, on the lines within 30 s of each other that arrive out
of time order and on the number of long calls, not on the run's length
nor on how long a call took.

Both files are written whole or not at all: a trace that is truncated,
foreign, empty or broken is refused with the file, the line and what was
expected, and the exit code is 1 (2 for a wrong command line). The output
depends on the trace alone: the same trace gives the same bytes.

The code is in three parts: reading the trace (records, one type per line
kind, and the board events' classes), the model of a run (order, nesting,
pauses, what the whole run holds) and the two renderings (the JSON; the
SVG's pixel grouping, then its text).
"""

import argparse
import bisect
import collections
import gzip
import heapq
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
MAX_U64 = (1 << 64) - 1
# Lines are written when a record is complete, so a call's line comes after
# the lines of what happened while it ran. Lines are put back in time order
# within this much of the run; a record that began earlier than that before
# the records on the lines above it ended (a long call's) is found by a
# quick reading ahead and put in its place, however long it took. A record
# that ended that much before them is not where its writer puts it: the
# lines are out of order and the trace is refused.
REORDER_US = 30 * 1000000


class TraceError(Exception):
    """A trace that cannot be read: where, what is wrong, what was expected."""

    def __init__(self, path, line, problem, expected=None):
        super().__init__(problem)
        self.path = path
        self.line = line
        self.problem = problem
        self.expected = expected

    def __str__(self):
        text = "%s:%d: %s" % (self.path, self.line, self.problem)
        if self.expected:
            text += "; expected " + self.expected
        return text


# ==== Reading a trace ========================================================

# One record type per kind of line. Records are not changed once read.
Header = collections.namedtuple("Header", "line source pid")
Call = collections.namedtuple("Call", "line t thread name args status dur outputs injected")
Callback = collections.namedtuple("Callback", "line t thread name args dur")
BoardEvent = collections.namedtuple("BoardEvent", "line t thread event detail")
Check = collections.namedtuple("Check", "line t thread check entry detail")
OtherRecord = collections.namedtuple("OtherRecord", "line t thread kind body")


def failed(r):
    """A call whose status is not 0: any bit set is a failure to draw."""
    return isinstance(r, Call) and int(r.status, 16) != 0


def went_wrong(r):
    """A call that failed, or whose status the simulator injected."""
    return isinstance(r, Call) and (r.injected or int(r.status, 16) != 0)


def duration(r):
    return r.dur if isinstance(r, (Call, Callback)) else 0


# The board events of trace/README.md and how each is drawn: "state" (the
# channel's state), "host" (what the host declared or set), "power" (power,
# resets), "warning" (watchdog, faults), "mailbox", "file", "notify" and
# "cycle" (the bus cycle's image handshake). An event of a name not known
# here is drawn as "other", or as a warning when its name says fault,
# error or expired.
BOARD_EVENTS = {
    "power-on": "power", "power-off": "power", "reset": "power", "reset-done": "power",
    "state": "state",
    "host-ready": "host", "host-not-ready": "host", "watchdog-time": "host",
    "config-locked": "host", "config-unlocked": "host",
    "watchdog-expired": "warning", "fault": "warning",
    "request-taken": "mailbox", "confirmation": "mailbox",
    "file": "file",
    "notify": "notify", "notify-lost": "warning", "trace-lost": "warning",
    "image-taken": "cycle", "image-ready": "cycle",
}


def board_class(r):
    cls = BOARD_EVENTS.get(r.event)
    if cls == "state" and ("to", "error") in r.detail:
        return "warning"
    if cls == "file" and r.detail and r.detail[0][1].endswith("-failed"):
        return "warning"
    if cls is None:
        name = r.event.lower()
        cls = "warning" if ("fault" in name or "error" in name or "expired" in name) else "other"
    return cls


# Every number the format has is ASCII decimal or hex: [0-9] and not \d,
# which would take any script's digits.
_HEADER = re.compile(r"# morz-trace (\S+) (\S+) pid=([0-9]+)\Z")
_TIME = re.compile(r"[0-9]+\Z")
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
# The common call line, without text literals, read in one step.
_PLAIN_CALL = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\(((?:[^\s,\"()]+(?:, [^\s,\"()]+)*)?)\) = "
                         r"(0x[0-9A-Fa-f]{8}) ([0-9]+)us"
                         r"(?: -> ([A-Za-z_][A-Za-z0-9_]*=[^\s,\"()]+(?:, [A-Za-z_][A-Za-z0-9_]*=[^\s,\"()]+)*))?"
                         r"( \[injected\])?\Z")
_ESCAPES = {'"': 0x22, "\\": 0x5C, "n": 0x0A, "r": 0x0D, "t": 0x09}

_CALL_FORM = "'<entry>(<args>) = <status> <dur>us[ -> <outputs>][ [injected]]'"
_CALLBACK_FORM = "'notify(<notification>, <length>, <data>, <user>) <dur>us'"
_BOARD_FORM = "'<event>[ <detail>]'"
_CHECK_FORM = "'<check> <entry>: <detail>'"


def unquote(literal):
    """The bytes a text literal of the trace stands for."""
    out = bytearray()
    s = literal[1:-1]
    i = 0
    while i < len(s):
        c = s[i]
        if c == "\\":
            nxt = s[i + 1]
            if nxt == "x":
                out.append(int(s[i + 2:i + 4], 16))
                i += 4
                continue
            out.append(_ESCAPES[nxt])
            i += 2
            continue
        out.extend(c.encode("utf-8"))
        i += 1
    return bytes(out)


class _Body:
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
                if nxt in _ESCAPES:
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
        return name, tuple(self.arguments())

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
                return tuple(items)
            self.pos += 2


def _number(path, line, text, what):
    """A decimal number of the trace, which must fit in 64 bits."""
    if len(text) > 20 or int(text) > MAX_U64:
        raise TraceError(path, line, "the %s %s does not fit in 64 bits" % (what, _short(text)),
                         "a %s of at most %d" % (what, MAX_U64))
    return int(text)


def _parse_call(path, number, t, thread, text):
    m = _PLAIN_CALL.match(text)
    if m is not None:
        name, args, status, dur, outputs, injected = m.groups()
        args = tuple(args.split(", ")) if args else ()
        outputs = tuple(tuple(item.split("=", 1)) for item in outputs.split(", ")) if outputs else ()
        return Call(number, t, thread, name, args, "0x" + status[2:].upper(),
                    _number(path, number, dur, "duration"), outputs, injected is not None)
    body = _Body(path, number, text, _CALL_FORM)
    name, args = body.invocation("a call does not start with an entry name and '('")
    tail = body.expect(_CALL_TAIL, "the call's status and duration are missing or broken")
    outputs = ()
    if body.text.startswith(" -> ", body.pos):
        body.pos += 4
        outputs = body.outputs()
    injected = body.rest() == " [injected]"
    if body.rest() and not injected:
        body.fail("unexpected text after the call: '%s'" % _short(body.rest()))
    return Call(number, t, thread, name, args, "0x" + tail.group(1)[2:].upper(),
                _number(path, number, tail.group(2), "duration"), outputs, injected)


def _parse_callback(path, number, t, thread, text):
    body = _Body(path, number, text, _CALLBACK_FORM)
    name, args = body.invocation("a callback does not start with its name and '('")
    dur = body.expect(_CALLBACK_TAIL, "the callback's duration is missing or broken").group(1)
    return Callback(number, t, thread, name, args, _number(path, number, dur, "duration"))


def _parse_board(path, number, t, thread, text):
    event, _, rest = text.partition(" ")
    if not _EVENT.match(event):
        raise TraceError(path, number, "the board event '%s' is not one word" % _short(event), _BOARD_FORM)
    detail = []
    for item in rest.split():
        name, eq, value = item.partition("=")
        detail.append((name, value) if eq else ("", item))
    return BoardEvent(number, t, thread, event, tuple(detail))


def _parse_check(path, number, t, thread, text):
    m = _CHECK.match(text)
    if m is None:
        raise TraceError(path, number, "a check line is broken", _CHECK_FORM)
    return Check(number, t, thread, m.group(1), m.group(2), m.group(3) or "")


_KINDS = {"call": _parse_call, "callback": _parse_callback, "board": _parse_board, "check": _parse_check}


def _short(text, limit=60):
    text = text.encode("unicode_escape").decode("ascii")
    return text if len(text) <= limit else text[:limit] + "..."


def parse_record(path, number, text):
    """The record of one record line."""
    fields = text.split(" ", 3)
    if len(fields) < 4 or not fields[3]:
        raise TraceError(path, number, "a record line needs four parts, found '%s'" % _short(text),
                         "'%s'" % RECORD_FORM)
    t, thread, kind, body = fields
    if not _TIME.match(t):
        raise TraceError(path, number, "the time '%s' is not a number" % _short(t),
                         "<time> as decimal microseconds (ASCII digits)")
    t = _number(path, number, t, "time")
    if not _THREAD.match(thread):
        raise TraceError(path, number, "the thread '%s' is not one of the trace's" % _short(thread),
                         "<thread> as main, driver or thread-N")
    parse = _KINDS.get(kind)
    if parse is not None:
        return parse(path, number, t, thread, body)
    if not _WORD.match(kind):
        # A kind added to the format later is drawn as a plain mark; a word
        # that cannot be a kind means the line is not a record.
        raise TraceError(path, number, "the kind '%s' is not a word" % _short(kind),
                         "<kind> as call, callback, board or check")
    return OtherRecord(number, t, thread, kind, body)


def read_lines(path, first=1, last=None):
    """(number, text) of every line of the trace file, from line first to
    last, checked to be text, ending with a line end, and to start with a
    header line; comment lines left out."""
    with open(path, "rb") as f:
        number = 0
        for raw in f:
            number += 1
            if number < first:
                continue
            if last is not None and number > last:
                return
            if number == 1 and not raw.startswith(b"# morz-trace "):
                try:
                    found = "'%s'" % _short(raw.decode("utf-8").rstrip("\r\n"))
                except UnicodeDecodeError:
                    found = "binary data"
                raise TraceError(path, 1, "not a morz trace: the first line is %s" % found,
                                 "the header line '%s'" % HEADER_FORM)
            if not raw.endswith(b"\n"):
                raise TraceError(path, number, "the last line is cut short (no line end): the trace is truncated",
                                 "every line to end with a line feed")
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                raise TraceError(path, number, "the line is not text (UTF-8)", "'%s'" % RECORD_FORM) from None
            text = text[:-2] if text.endswith("\r\n") else text[:-1]
            if text.startswith("#") and not text.startswith("# morz-trace"):
                continue
            yield number, text
        if number == 0:
            raise TraceError(path, 1, "the file is empty", "the header line '%s'" % HEADER_FORM)


def parse_header(path, number, text):
    m = _HEADER.match(text)
    if m is None:
        raise TraceError(path, number, "a broken header line '%s'" % _short(text), "'%s'" % HEADER_FORM)
    if m.group(1) != FORMAT_VERSION:
        raise TraceError(path, number, "format version %s is not one this converter reads" % m.group(1),
                         "version %s" % FORMAT_VERSION)
    if not _WORD.match(m.group(2)):
        raise TraceError(path, number, "the source '%s' is not a word" % _short(m.group(2)), "sim or check")
    return Header(number, m.group(2), _number(path, number, m.group(3), "pid"))


def read_trace(path, first=1, last=None):
    """The headers and records of the trace file at path, in the order of
    the file. Raises TraceError for anything the format does not allow,
    among them two writers in one file (a second header of a pid already
    seen), OSError when the file cannot be read."""
    pids = {}
    for number, text in read_lines(path, first, last):
        if text.startswith("# morz-trace"):
            header = parse_header(path, number, text)
            if header.pid in pids:
                raise TraceError(path, number, "a second header of pid %d (the first is on line %d): two writers "
                                 "in one file, their lines mixed" % (header.pid, pids[header.pid]),
                                 "one writer per file (MORZ_SIM_TRACE and MORZ_CHECK_TRACE set to different files)")
            pids[header.pid] = number
            yield header
        elif text == "":
            raise TraceError(path, number, "an empty line", "'%s'" % RECORD_FORM)
        else:
            yield parse_record(path, number, text)


# ==== The model of one run ===================================================

Slice = collections.namedtuple("Slice", "rec depth end clipped")   # a call or callback as drawn
Pause = collections.namedtuple("Pause", "t end after before line")  # main thread idle


# A call's or a callback's duration, as the full reading finds it in a line
# without text literals.
_QUICK_TIME = re.compile(rb"[0-9]+\Z")
_QUICK_DURATION = {b"call": re.compile(rb" = 0x[0-9A-Fa-f]{8} ([0-9]+)us"),
                   b"callback": re.compile(rb" ([0-9]+)us\r?\n\Z")}


def _line_text(raw):
    text = raw.decode("utf-8")
    return text[:-2] if text.endswith("\r\n") else text[:-1]


def late_records(path, first=1, last=None):
    """The records of lines first to last that began more than REORDER_US
    before a record on a line above them ended: the calls that took long,
    whose lines come when they return. One quick reading of the lines'
    times and durations; what it cannot read is left to the full reading
    to refuse, and it stops where that reading refuses lines out of order."""
    late = {}
    written = 0        # the latest moment a record on the lines read ended
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            if number < first:
                continue
            if last is not None and number > last:
                break
            if b'"' in raw:
                # A text literal may hold anything, even what looks like a
                # call's status and duration: such a line is read in full.
                try:
                    r = parse_record(path, number, _line_text(raw))
                except (UnicodeDecodeError, TraceError):
                    continue
                t, dur = r.t, duration(r)
            else:
                fields = raw.split(b" ", 3)
                if len(fields) < 4 or not _QUICK_TIME.match(fields[0]):
                    continue
                t, dur, r = int(fields[0]), 0, None
                tail = _QUICK_DURATION.get(fields[2])
                if tail is not None:
                    m = tail.search(fields[3])
                    if m is None:
                        continue
                    dur = int(m.group(1))
            if t + dur < written - REORDER_US:
                break
            if t < written - REORDER_US:
                try:
                    late[number] = r or parse_record(path, number, _line_text(raw))
                except (UnicodeDecodeError, TraceError):
                    pass
            written = max(written, t + dur)
    return late


def in_time_order(path, records, late=None):
    """The records of one run in time order (at one time the longer first,
    then the file's order), from records in the file's order and late, the
    run's late_records() by line, which are put in their place before their
    lines are read. Only REORDER_US of the run is held."""
    late = late or {}
    ahead = collections.deque(sorted((r.t, -duration(r), r.line, r) for r in late.values()))
    heap = []
    written = 0        # the latest moment a record on the lines read ended
    for r in records:
        dur = duration(r)
        if r.t + dur < written - REORDER_US:
            raise TraceError(path, r.line, "the record ended at %d us, more than %d s before records on earlier "
                             "lines ended: the lines are out of order" % (r.t + dur, REORDER_US // 1000000),
                             "each line written when its record is complete (lines in the order records "
                             "end, within %d s)" % (REORDER_US // 1000000))
        began_late = r.t < written - REORDER_US
        written = max(written, r.t + dur)
        if r.line in late:
            continue
        if began_late:
            # Cannot be: the quick reading finds what this one reads.
            raise TraceError(path, r.line, "the record began at %d us, more than %d s before records on earlier "
                             "lines ended, and the converter's quick reading ahead missed it (a fault of the "
                             "converter)" % (r.t, REORDER_US // 1000000))
        heapq.heappush(heap, (r.t, -dur, r.line, r))
        while heap and heap[0][0] < written - REORDER_US:
            item = heapq.heappop(heap)
            while ahead and ahead[0] < item:
                yield ahead.popleft()[3]
            yield item[3]
    while heap:
        item = heapq.heappop(heap)
        while ahead and ahead[0] < item:
            yield ahead.popleft()[3]
        yield item[3]
    while ahead:
        yield ahead.popleft()[3]


class RunModel:
    """Nests the calls and callbacks of each thread and finds the pauses,
    from the records of one run in time order. feed() gives what is drawn
    of a record: a Slice, the record itself (a mark), and a Pause that
    ended with it."""

    def __init__(self, pause_us):
        self.pause_us = pause_us
        self.stacks = {}         # thread: ends of the slices it is in
        self.main_last = None    # the top-level slice on main that ended last
        self.clipped = 0

    def feed(self, r):
        if not isinstance(r, (Call, Callback)):
            return [r]
        stack = self.stacks.setdefault(r.thread, [])
        while stack and stack[-1] <= r.t:
            stack.pop()
        end = r.t + r.dur
        clipped = bool(stack) and end > stack[-1]
        if clipped:
            # A slice that would end after the one it lies in (each end is
            # read from the clock on its own) ends with it, so that the
            # viewers see proper nesting; its duration stays in its args.
            end = stack[-1]
            self.clipped += 1
        s = Slice(r, len(stack), end, clipped)
        stack.append(end)
        out = [s]
        if r.thread == "main" and s.depth == 0:
            last = self.main_last
            if last is not None and r.t - last.end > self.pause_us:
                out.append(Pause(last.end, r.t, last.rec.name, r.name, last.rec.line))
            if last is None or end >= last.end:
                self.main_last = s
        return out

    def pause_from(self):
        """The earliest moment at which a pause not found yet can begin."""
        return None if self.main_last is None else self.main_last.end


def _thread_order(name):
    if name == "main":
        return (0, 0)
    if name == "driver":
        return (1, 0)
    return (2, int(name.split("-")[1]))


class _Histogram:
    """Records per stretch of time, in a fixed number of buckets that grow
    as the run does."""

    SIZE = 1024

    def __init__(self):
        self.width = 1000
        self.counts = [0] * self.SIZE

    def add(self, t):
        while t >= self.width * self.SIZE:
            self.counts = [a + b for a, b in zip(self.counts[0::2], self.counts[1::2])] + [0] * (self.SIZE // 2)
            self.width *= 2
        self.counts[t // self.width] += 1

    def busiest(self, t0, t1):
        first, last = t0 // self.width, min(t1 // self.width, self.SIZE - 1)
        best = max(range(first, last + 1), key=lambda i: (self.counts[i], -i))
        return best * self.width


class RunSummary:
    """What the whole run holds, gathered in one reading: the counts, the
    lanes, its end, the longest pauses (those folded in the overview), the
    busiest stretch between pauses, the board's cycle."""

    MAX_FOLDS = 24

    def __init__(self, header, number, pause_us):
        self.pause_us = pause_us
        self.source = header.source
        self.pid = header.pid
        self.run_number = number
        self.calls = self.failed = self.injected = self.callbacks = self.board = self.checks = 0
        self.pauses = 0
        self.pause_total = 0
        self.end = 0
        self.rows = {}               # thread: nesting levels
        self.others = set()          # threads with marks of other kinds
        self.longest = []            # heap of (length, t, Pause)
        self.first_call = None
        self.first_failed = None
        self.cycle_us = None         # the board's, from its power-on line
        self.last_start = {}         # entry: the start of its last call on main
        self.intervals = collections.Counter()  # between calls of one entry on main
        self.cluster = None          # [start, end, records]
        self.best = None
        self.histogram = _Histogram()
        self.clipped = 0

    def add(self, item):
        if isinstance(item, Pause):
            self.pauses += 1
            self.pause_total += item.end - item.t
            entry = (item.end - item.t, -item.t, item)
            if len(self.longest) < self.MAX_FOLDS:
                heapq.heappush(self.longest, entry)
            elif entry > self.longest[0]:
                heapq.heapreplace(self.longest, entry)
            return
        if isinstance(item, Slice):
            r, end = item.rec, item.end
            self.rows[r.thread] = max(self.rows.get(r.thread, 1), item.depth + 1)
            if isinstance(r, Call):
                self.calls += 1
                if r.thread == "main" and item.depth == 0:
                    self._interval(r)
                if self.first_call is None and r.thread == "main":
                    self.first_call = r.name
                if failed(r):
                    self.failed += 1
                    if self.first_failed is None:
                        self.first_failed = r.t
                self.injected += r.injected
            else:
                self.callbacks += 1
        else:
            r, end = item, item.t
            if isinstance(r, BoardEvent):
                self.board += 1
                if r.event == "power-on" and self.cycle_us is None:
                    cycle = dict(r.detail).get("cycle_us", "")
                    if _TIME.match(cycle) and 0 < int(cycle) <= MAX_U64:
                        self.cycle_us = int(cycle)
            elif isinstance(r, Check):
                self.checks += 1
            else:
                self.others.add(r.thread)
                self.rows.setdefault(r.thread, 1)
        self.end = max(self.end, end)
        self.histogram.add(r.t)
        c = self.cluster
        if c is not None and r.t - c[1] <= self.pause_us:
            c[1] = max(c[1], end)
            c[2] += 1
        else:
            self._close_cluster()
            self.cluster = [r.t, end, 1]

    def _interval(self, r):
        last = self.last_start.get(r.name)
        if last is None and len(self.last_start) >= 64:
            return
        self.last_start[r.name] = r.t
        if last is not None and r.t > last:
            # Two significant figures: a cycle's calls start a little early
            # or late.
            step = 10 ** max(len(str(r.t - last)) - 2, 0)
            interval = (r.t - last + step // 2) // step * step
            if interval in self.intervals or len(self.intervals) < 256:
                self.intervals[interval] += 1

    def cycle(self):
        """The board's cycle, or else the interval at which the calls of one
        entry on main come most often (at least ten times)."""
        if self.cycle_us:
            return self.cycle_us
        if self.intervals:
            interval, count = max(self.intervals.items(), key=lambda kv: (kv[1], -kv[0]))
            if count >= 10:
                return interval
        return None

    def _close_cluster(self):
        c = self.cluster
        if c is not None and (self.best is None or c[2] > self.best[2]):
            self.best = list(c)

    def finish(self, clipped):
        self.clipped = clipped
        self._close_cluster()
        self.folds = self._folds()

    def _folds(self):
        """The pauses folded in the overview: the most of the longest that
        would each still be more than two breaks wide unfolded once they
        are folded, the breaks together a third of the width at most."""
        longest = [p for _, _, p in sorted(self.longest, reverse=True)]
        for k in range(min(len(longest), PLOT // 3 // BREAK_PX), 0, -1):
            chosen = longest[:k]
            rate = (PLOT - k * BREAK_PX) / max(self.end - sum(p.end - p.t for p in chosen), 1)
            if (chosen[-1].end - chosen[-1].t) * rate >= 2 * BREAK_PX:
                return sorted(chosen, key=lambda p: p.t)
        return []

    def lanes(self):
        """(key, kind) of each lane, in the order drawn."""
        out = [(name, "thread") for name in sorted(self.rows, key=_thread_order)]
        if self.board or self.source == "sim":
            out.append(("board", "board"))
        if self.checks or self.source == "check":
            out.append(("checks", "checks"))
        return out

    def detail_range(self):
        """The detail view's default: the busiest stretch between pauses;
        in a run that is one long stretch (a cyclic run), a few of the
        board's cycles where the first call failed, or where the run is
        busiest."""
        if self.best is None:
            return (0, max(self.end, 1), "the whole run")
        t0, t1 = self.best[0], self.best[1]
        span = max(self.end, 1)
        if t1 - t0 > span // 4:
            cycle = self.cycle()
            width = 6 * cycle if cycle else max(span // 20, 1)
            width = min(width, t1 - t0)
            if self.first_failed is not None and t0 <= self.first_failed <= t1:
                start = max(self.first_failed - width // 2, t0)
            else:
                start = max(self.histogram.busiest(t0, t1), t0)
            t0, t1 = start, start + width
            reason = ("a few cycles around the first failed call" if self.first_failed is not None
                      and t0 <= self.first_failed <= t1 else "a few cycles where the run is busiest")
        else:
            reason = "the busiest stretch between pauses"
        pad = max((t1 - t0) // 50, 1)
        return (max(t0 - pad, 0), t1 + pad, reason)


def model_run(path, records, pause_us, late=None):
    """The model's items of one run's records (in the file's order; late:
    its late_records()), in time order except that a pause comes when the
    call that ends it does."""
    model = RunModel(pause_us)
    for r in in_time_order(path, records, late):
        for item in model.feed(r):
            yield item, model


# ==== Trace Event Format =====================================================

_TIDS = {"main": 1, "driver": 2, "board": 3, "checks": 4}


def _tid(key):
    return _TIDS.get(key) or 4 + int(key.split("-")[1])


def _slice_args(s):
    r = s.rec
    if isinstance(r, Callback) and r.name == "notify" and len(r.args) == 4:
        args = {"notification": r.args[0], "length": r.args[1], "data": r.args[2], "user": r.args[3]}
    else:
        args = {"arguments": list(r.args)}
    if isinstance(r, Call):
        args["status"] = r.status
        if r.outputs:
            args["outputs"] = dict(r.outputs)
        args["injected"] = r.injected
    if s.clipped:
        args["trace_dur_us"] = r.dur
    args["line"] = r.line
    return args


def _callback_name(r):
    if r.name == "notify" and r.args:
        return "notify(%s)" % r.args[0]
    return r.name


def json_events(item, pid, pause_us):
    """The trace events of one model item, each with its sort key."""
    if isinstance(item, Pause):
        return [((item.t, item.t - item.end, item.line, 2), {
            "ph": "X", "pid": pid, "tid": _tid("main"), "ts": item.t, "dur": item.end - item.t,
            "name": "pause", "cat": "pause",
            "args": {"after": item.after, "before": item.before, "threshold_ms": pause_us / 1000.0}})]
    if isinstance(item, Slice):
        r = item.rec
        key = (r.t, -r.dur, r.line, 0)
        e = {"ph": "X", "pid": pid, "tid": _tid(r.thread), "ts": r.t, "dur": item.end - r.t}
        if isinstance(r, Callback):
            e.update(name=_callback_name(r), cat="callback", args=_slice_args(item))
            return [(key, e)]
        cat = "call"
        if failed(r):
            cat += ",failed"
        if r.injected:
            cat += ",injected"
        e.update(name=r.name, cat=cat, args=_slice_args(item))
        if failed(r):
            e["cname"] = "terrible"
        out = [(key, e)]
        if r.injected:
            out.append(((r.t, -r.dur, r.line, 1), {
                "ph": "i", "s": "t", "pid": pid, "tid": _tid("board"), "ts": r.t,
                "name": "injected " + r.name, "cat": "fault",
                "args": {"entry": r.name, "status": r.status, "thread": r.thread, "line": r.line}}))
        return out
    r = item
    key = (r.t, 0, r.line, 0)
    if isinstance(r, BoardEvent):
        args = {}
        for name, value in r.detail:
            if name:
                args[name] = value
            else:
                args.setdefault("more", []).append(value)
        args["thread"] = r.thread
        args["line"] = r.line
        return [(key, {"ph": "i", "s": "t", "pid": pid, "tid": _tid("board"), "ts": r.t, "name": r.event,
                       "cat": "board," + board_class(r), "args": args})]
    if isinstance(r, Check):
        return [(key, {"ph": "i", "s": "t", "pid": pid, "tid": _tid("checks"), "ts": r.t, "name": r.check,
                       "cat": "check", "args": {"entry": r.entry, "detail": r.detail, "thread": r.thread,
                                                "line": r.line}})]
    return [(key, {"ph": "i", "s": "t", "pid": pid, "tid": _tid(r.thread), "ts": r.t, "name": r.kind,
                   "cat": r.kind, "args": {"body": r.body, "line": r.line}})]


_dump = json.JSONEncoder(ensure_ascii=True, separators=(", ", ": ")).encode


class JsonWriter:
    """Writes the trace events of one run to a file as they come, one per
    line, in time order: events wait only while a pause that would come
    before them may still be found."""

    HOLD = 50000    # events waiting at most; more are written as they come

    def __init__(self, f, pid, pause_us):
        self.f = f
        self.pid = pid
        self.pause_us = pause_us
        self.waiting = []
        self.seq = 0
        self.first = True
        f.write('{"displayTimeUnit": "ms", "traceEvents": [\n')

    def _write(self, event):
        self.f.write(("" if self.first else ",\n") + _dump(event))
        self.first = False

    def add(self, item, model):
        for key, event in json_events(item, self.pid, self.pause_us):
            heapq.heappush(self.waiting, (key, self.seq, event))
            self.seq += 1
        now = item.rec.t if isinstance(item, Slice) else item.t
        since = model.pause_from()
        until = now if since is None else min(now, since)
        while self.waiting and (self.waiting[0][0][0] < until or len(self.waiting) > self.HOLD):
            self._write(heapq.heappop(self.waiting)[2])

    def finish(self, summary, name, runs, lanes):
        while self.waiting:
            self._write(heapq.heappop(self.waiting)[2])
        self._write({"ph": "M", "pid": self.pid, "tid": 0, "name": "process_name",
                     "args": {"name": "morz %s trace, pid %d" % (summary.source, self.pid)}})
        for i, (key, _) in enumerate(lanes):
            self._write({"ph": "M", "pid": self.pid, "tid": _tid(key), "name": "thread_name", "args": {"name": key}})
            self._write({"ph": "M", "pid": self.pid, "tid": _tid(key), "name": "thread_sort_index",
                         "args": {"sort_index": i}})
        other = {"trace": name, "source": summary.source, "pid": self.pid, "run": summary.run_number,
                 "runs": runs, "pause_threshold_ms": self.pause_us / 1000.0}
        self.f.write('\n],\n"otherData": %s}\n' % _dump(other))


# ==== The SVG: what each pixel shows =========================================

WIDTH = 1600
LEFT = 96                 # lane titles
RIGHT = 24
PLOT = WIDTH - LEFT - RIGHT
ROW = 18                  # one row of bars
FONT = 11
CHAR = FONT * 0.62        # width of one monospace character, with room
SMALL_CHAR = 9 * 0.62
LANE_GAP = 4
MARK = 12                 # a row of marks, without its labels
LABEL_LINE = 12           # one line of labels beneath the marks
MERGE_PX = 4              # slices narrower than this are gathered per pixel
WRONG_PX = 3              # the least width of a failed call
BREAK_PX = 34             # a folded pause in the overview
MAX_LABEL_LINES = 12
TITLE_LINES = 12          # the lines of a tooltip of gathered records

# The board lane's rows: (caption, the classes drawn in it, how its
# labels are placed: "stack" every one, on as many lines as they need;
# "room" where there is room on one line; None without labels).
BOARD_ROWS = [
    ("state", ("state", "host", "power", "warning", "other"), "stack"),
    ("mailbox", ("mailbox", "file"), "room"),
    ("notify", ("notify",), "room"),
    ("cycle", ("cycle",), None),
]

COLOURS = {
    "ok": "#4c78a8", "failed": "#d62728", "injected": "#ff7f0e", "callback": "#9467bd",
    "state": "#2ca02c", "host": "#17becf", "mailbox": "#8c564b", "file": "#8c564b", "notify": "#bcbd22",
    "power": "#7f7f7f", "warning": "#d62728", "other": "#aaaaaa", "check": "#e377c2",
    "unknown": "#aaaaaa", "cycle": "#9ecae1",
}


class Scale:
    """Time to x in a panel: linear, except for folded pauses, each drawn
    BREAK_PX wide whatever its length."""

    def __init__(self, t0, t1, folds=()):
        self.t0 = t0
        self.t1 = max(t1, t0 + 1)
        self.folds = [(max(p.t, t0), min(p.end, self.t1)) for p in folds if p.t < self.t1 and p.end > t0]
        self.starts = [a for a, _ in self.folds]
        self.fold_set = set(self.folds)
        folded = sum(b - a for a, b in self.folds)
        room = PLOT - BREAK_PX * len(self.folds)
        self.rate = room / max(self.t1 - self.t0 - folded, 1)
        # x at the start of each fold
        self.fold_x = []
        x, last = LEFT, t0
        for a, b in self.folds:
            x += (a - last) * self.rate
            self.fold_x.append(x)
            x += BREAK_PX
            last = b

    def x(self, t):
        i = bisect.bisect_right(self.starts, t) - 1
        if i < 0:
            return LEFT + (t - self.t0) * self.rate
        a, b = self.folds[i]
        if t < b:
            return self.fold_x[i] + BREAK_PX * (t - a) / (b - a)
        return self.fold_x[i] + BREAK_PX + (t - b) * self.rate

    def column(self, x):
        return min(max(int(x - LEFT), 0), PLOT - 1)

    def us_per_px(self):
        return 1.0 / self.rate


class Cell:
    """The narrow slices of one kind in one pixel column of one row."""

    __slots__ = ("count", "failed", "busy", "names", "t", "end", "one")

    def __init__(self, s):
        self.count = 0
        self.failed = 0
        self.busy = 0
        self.names = []
        self.t = s.rec.t
        self.end = s.end
        self.one = s        # the slice, while it is the only one

    def add(self, s, busy):
        self.count += 1
        self.failed += failed(s.rec)
        self.busy += busy
        self.end = max(self.end, s.end)
        if self.count > 1:
            self.one = None
        name = s.rec.name
        if len(self.names) < 9 and name not in self.names:
            self.names.append(name)


class MarkCell:
    """The marks of one class in one pixel column."""

    __slots__ = ("x", "count", "titles", "parts", "more")  # parts: of its label

    def __init__(self, x):
        self.x = x
        self.count = 0
        self.titles = []
        self.parts = []
        self.more = 0


Group = collections.namedtuple("Group", "kind x0 x1 count failed cells one t end names")
Bar = collections.namedtuple("Bar", "x0 x1 slice")
Wrong = collections.namedtuple("Wrong", "x0 x1 count injected titles")


def group_cells(cells, us_per_px, kind=None):
    """Runs of neighbouring pixel columns of one row and kind: one Group
    each, with the busy share of each column (0..1) for the density."""
    groups = []
    for col in sorted(cells):
        c = cells[col]
        share = min(c.busy / us_per_px, 1.0) if us_per_px > 0 else 1.0
        if groups and col - groups[-1]["last"] <= 1:
            g = groups[-1]
            g["last"] = col
            g["count"] += c.count
            g["failed"] += c.failed
            g["cells"].append((col, share))
            g["end"] = max(g["end"], c.end)
            g["names"].extend(n for n in c.names if n not in g["names"])
        else:
            groups.append({"first": col, "last": col, "count": c.count, "failed": c.failed,
                           "cells": [(col, share)], "t": c.t, "end": c.end, "names": list(c.names),
                           "one": c.one})
    return [Group(kind, LEFT + g["first"], LEFT + g["last"] + 1, g["count"], g["failed"], tuple(g["cells"]),
                  g["one"] if g["count"] == 1 else None, g["t"], g["end"], g["names"]) for g in groups]


def stack_labels(items, lines=MAX_LABEL_LINES, gap=6):
    """Places labels (x, width) on lines beneath a row of marks, each on the
    first line where it keeps clear of the one before it: the line of each
    (None where none of lines has room), in the order given."""
    ends = []
    placed = []
    for x, width in items:
        for i, end in enumerate(ends):
            if x >= end + gap:
                ends[i] = x + width
                placed.append(i)
                break
        else:
            if len(ends) < lines:
                ends.append(x + width)
                placed.append(len(ends) - 1)
            else:
                placed.append(None)
    return placed


class PanelData:
    """Everything one view draws, gathered record by record: wide bars one
    by one, narrow ones per pixel column, failed calls apart, marks per
    class and column, pauses per column."""

    def __init__(self, key, scale):
        self.key = key
        self.scale = scale
        self.bars = collections.defaultdict(list)       # (lane, depth): [Bar]
        self.cells = collections.defaultdict(dict)      # (lane, depth, kind): {column: Cell}
        self.wrong_bars = collections.defaultdict(list)  # (lane, depth): [Wrong]
        self.wrong_cells = collections.defaultdict(dict)  # (lane, depth): {column: [count, injected, titles]}
        self.marks = collections.defaultdict(dict)      # (lane, class): {column: MarkCell}
        self.pauses = []                                # [x0, x1, count, total, first, folded]
        self.unit = time_unit(scale.t0, scale.t1)

    def add(self, item):
        sc = self.scale
        if isinstance(item, Slice):
            if item.end < sc.t0 or item.rec.t > sc.t1:
                return
        elif item.t > sc.t1 or (item.t < sc.t0 and not isinstance(item, Pause)):
            return
        if isinstance(item, Pause):
            if item.end <= sc.t0 or item.t >= sc.t1:
                return
            x0, x1 = sc.x(max(item.t, sc.t0)), sc.x(min(item.end, sc.t1))
            folded = (max(item.t, sc.t0), min(item.end, sc.t1)) in sc.fold_set
            if folded:
                self.pauses.append([x0, x1, 1, item.end - item.t, item, True])
            elif self.pauses and not self.pauses[-1][5] and x0 <= self.pauses[-1][1] + 1:
                p = self.pauses[-1]
                p[1] = max(p[1], x1)
                p[2] += 1
                p[3] += item.end - item.t
            else:
                self.pauses.append([x0, x1, 1, item.end - item.t, item, False])
            return
        if isinstance(item, Slice):
            r = item.rec
            if item.end < sc.t0 or r.t > sc.t1:
                return
            a, b = max(r.t, sc.t0), min(item.end, sc.t1)
            x0, x1 = sc.x(a), sc.x(b)
            key = (r.thread, item.depth)
            if went_wrong(r):
                self._wrong(key, item, x0, x1)
            if x1 - x0 >= MERGE_PX:
                self.bars[key].append(Bar(x0, x1, item))
                return
            kind = "callback" if isinstance(r, Callback) else "call"
            cells = self.cells[key + (kind,)]
            col = sc.column(x0)
            cell = cells.get(col)
            if cell is None:
                cell = cells[col] = Cell(item)
            cell.add(item, b - a)
            return
        r = item
        if r.t < sc.t0 or r.t > sc.t1:
            return
        if isinstance(r, BoardEvent):
            lane, cls, title, part = "board", board_class(r), _board_title, _board_label(r)
        elif isinstance(r, Check):
            lane, cls, title, part = "checks", "check", _check_title, r.check
        else:
            lane, cls, title, part = r.thread, "unknown", _other_title, r.kind
        x = sc.x(r.t)
        cells = self.marks[(lane, cls)]
        col = sc.column(x)
        m = cells.get(col)
        if m is None:
            m = cells[col] = MarkCell(x)
        m.count += 1
        if len(m.titles) < TITLE_LINES:
            m.titles.append(title(r, self.unit))
        # State changes in their order; of the others each name once.
        if len(m.parts) < 4 and (cls == "state" or part not in m.parts):
            m.parts.append(part)
        elif cls == "state" or part not in m.parts:
            m.more += 1

    def _wrong(self, key, s, x0, x1):
        r = s.rec
        if x1 - x0 >= WRONG_PX:
            self.wrong_bars[key].append(Wrong(x0, x1, 1, int(r.injected), [_slice_title(r, s, self.unit)]))
            return
        cells = self.wrong_cells[key]
        col = self.scale.column(x0)
        c = cells.get(col)
        if c is None:
            c = cells[col] = [0, 0, []]
        c[0] += 1
        c[1] += r.injected
        if len(c[2]) < TITLE_LINES:
            c[2].append(_slice_title(r, s, self.unit))

    def wrong(self, key):
        """The failed calls of a row: wide ones as they are, narrow ones one
        mark per pixel column, at least WRONG_PX wide."""
        out = list(self.wrong_bars.get(key, ()))
        for col, (count, injected, titles) in sorted(self.wrong_cells.get(key, {}).items()):
            x = LEFT + col + 0.5
            out.append(Wrong(x - WRONG_PX / 2.0, x + WRONG_PX / 2.0, count, injected, titles))
        return out

    def mark_cells(self, lane, classes):
        """(class, MarkCell) of the marks of the classes given, by x."""
        out = [(cls, m) for cls in classes for m in self.marks.get((lane, cls), {}).values()]
        out.sort(key=lambda cm: (cm[1].x, classes.index(cm[0])))
        return out


# ==== The SVG: text ===========================================================

_STYLE = """
text{font-family:monospace;font-size:11px;fill:#222}
.title{font-size:14px;font-weight:bold}
.panel-title{font-size:12px;font-weight:bold}
.lane-title{font-size:12px}.row-title{font-size:10px;fill:#888}
.bar text{fill:#fff}
.bar rect{stroke:#fff;stroke-width:0.5}
.ok rect,.ok path{fill:%(ok)s}.failed rect{fill:%(failed)s}.callback rect,.callback path{fill:%(callback)s}
.wrong rect{fill:%(failed)s;stroke:#fff;stroke-width:0.5}.wrong.injected rect{fill:%(injected)s;stroke:%(failed)s}
.injected rect{stroke:%(injected)s;stroke-width:2}
.pause rect{fill:url(#pause-hatch)}.pause text,.break text{fill:#555;font-size:9px}
.break rect{fill:#fff;stroke:#999;stroke-dasharray:2 2}
.stretch text{font-size:10px;fill:#333}.stretch line{stroke:#333}
.axis line{stroke:#888}.axis .tick line{stroke:#ddd}.tick text{fill:#555}
.lane-bg{fill:#f6f6f6}
.window{fill:#fff3b0;fill-opacity:0.6;stroke:#a08000;stroke-dasharray:4 2}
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
    text = "%.*f" % (decimals, us / _UNIT_DIV[unit])
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text + " " + _unit_name(unit)


def fmt_at(us):
    """A moment of the run, short: three significant figures."""
    return "0 s" if us == 0 else fmt_dur(us)


def fmt_dur(us, sep=" "):
    """A duration (µs) with three significant figures and a fitting unit."""
    if us < 1000:
        return "%d%s\u00b5s" % (us, sep)
    for unit in ("ms", "s"):
        text = "%.3g" % (us / _UNIT_DIV[unit])
        if "e" not in text and float(text) < 1000:
            return text + sep + unit
    if us < 3600 * 1000000:
        return "%.3g%smin" % (us / 60e6, sep)
    return "%.3g%sh" % (us / 3600e6, sep)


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
        value = "%.*f" % (decimals, t / div) if decimals else "%d" % (t // div)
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


def _fit(forms, width, char=CHAR):
    for text in forms:
        if len(text) * char + 4 <= width:
            return text
    return None


def _slice_title(r, s, unit):
    if isinstance(r, Call):
        text = "%s(%s) = %s" % (r.name, ", ".join(r.args), r.status)
        if r.outputs:
            text += "\n-> " + ", ".join("%s=%s" % kv for kv in r.outputs)
        if r.injected:
            text += "\n[injected fault]"
    else:
        text = "callback %s(%s)" % (r.name, ", ".join(r.args))
    text += "\n%s on %s at %s, line %d" % (fmt_dur(r.dur), r.thread, fmt_time(r.t, unit), r.line)
    if s is not None and s.clipped:
        text += " (drawn to the end of the slice it lies in)"
    return text


def _board_label(r):
    detail = dict(r.detail)
    if r.event == "state" and "to" in detail:
        channel = detail.get("channel", "0")
        return ("state" if channel == "0" else "state[%s]" % channel) + "\u2192" + detail["to"]
    if r.event == "notify" and "notification" in detail:
        return "notify %s" % detail["notification"]
    if r.event == "file" and r.detail:
        return "file " + r.detail[0][1]
    return r.event


def _board_title(r, unit):
    detail = " ".join(("%s=%s" % (n, v)) if n else v for n, v in r.detail)
    return "board %s%s\nat %s, line %d" % (r.event, " " + detail if detail else "", fmt_time(r.t, unit), r.line)


def _other_title(r, unit):
    return "%s %s\non %s at %s, line %d" % (r.kind, r.body, r.thread, fmt_time(r.t, unit), r.line)


def _check_title(r, unit):
    return "check %s %s: %s\non %s at %s, line %d" % (r.check, r.entry, r.detail, r.thread,
                                                      fmt_time(r.t, unit), r.line)


def _mark_label(cls, m):
    """"state\u2192starting\u2192running" for the state changes gathered in one
    column, in their order ("state[1]\u2192..." for channel 1); the names
    of others, each once."""
    if cls == "state":
        channels = []
        for p in m.parts:
            prefix, _, target = p.partition("\u2192")
            if not channels or channels[-1][0] != prefix:
                channels.append((prefix, []))
            channels[-1][1].append(target)
        text = ", ".join(prefix + "".join("\u2192" + t for t in targets) for prefix, targets in channels)
    else:
        text = ", ".join(m.parts)
    if m.more:
        text += " +%d" % m.more
    return text


def _count(n, noun):
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


_LEGEND = [
    ("bar", "ok", "call"), ("bar", "failed", "failed call (status not 0)"),
    ("bar-injected", "failed", "injected fault"), ("bar", "callback", "callback"),
    ("density", "ok", "calls gathered per pixel (height: time busy)"),
    ("pause", None, "pause"), ("break", None, "long pause, folded"),
    ("mark", "state", "state change"), ("mark", "host", "host state"),
    ("mark", "power", "power, reset"), ("mark", "warning", "watchdog, fault, error"),
    ("mark", "mailbox", "mailbox, file"), ("mark", "notify", "notification"),
    ("mark", "cycle", "bus cycle (image)"), ("mark", "other", "other board event"),
    ("check", "check", "broken check"),
]


class SvgPicture:
    """The SVG text of a run from its two views' pixel data."""

    def __init__(self, summary, name, runs, overview, detail, reason):
        self.summary = summary
        self.name = name
        self.runs = runs
        self.lanes = summary.lanes()
        self.overview = overview
        self.detail = detail
        self.reason = reason
        self.parts = []

    def add(self, text):
        self.parts.append(text)

    # -- layout

    def _mark_rows(self, panel, lane, kind):
        """(caption, [(class, MarkCell, label or None, line)], label lines)
        for each row of marks of a lane."""
        if kind == "board":
            rows = BOARD_ROWS
        elif kind == "checks":
            rows = [("", ("check",), "stack3")]
        else:
            rows = [("", ("unknown",), "room")]
        out = []
        for caption, classes, labels in rows:
            cells = panel.mark_cells(lane, list(classes))
            placed = []
            if labels is None:
                placed = [(cls, m, None, None) for cls, m in cells]
                out.append((caption, placed, 0))
                continue
            texts = [_mark_label(cls, m) for cls, m in cells]
            # A label starts at its mark, or ends at the plot's right edge.
            items = [(min(max(m.x - 2, LEFT), LEFT + PLOT - len(t) * CHAR), len(t) * CHAR)
                     for (_, m), t in zip(cells, texts)]
            lines = stack_labels(items, {"stack": MAX_LABEL_LINES, "stack3": 3}.get(labels, 1))
            for (cls, m), text, (x, w), line in zip(cells, texts, items, lines):
                placed.append((cls, m, None if line is None else (text, x), line))
            used = max([l + 1 for _, _, _, l in placed if l is not None] or [1 if labels else 0])
            out.append((caption, placed, used))
        return out

    def _lane_layout(self, panel, lane, kind):
        if kind == "thread":
            rows = self.summary.rows.get(lane, 1)
            marks = self._mark_rows(panel, lane, kind) if lane in self.summary.others else []
            height = rows * ROW + 6 + sum(MARK + n * LABEL_LINE for _, _, n in marks)
            return height, rows, marks
        marks = self._mark_rows(panel, lane, kind)
        return 4 + sum(MARK + n * LABEL_LINE for _, _, n in marks), 0, marks

    # -- drawing

    def panel(self, panel, y0, title, stretches, window=None):
        sc = panel.scale
        layouts = [(lane, kind) + self._lane_layout(panel, lane, kind) for lane, kind in self.lanes]
        self.add('<g class="panel" data-panel="%s" data-t0="%d" data-t1="%d">' % (panel.key, sc.t0, sc.t1))
        self.add('<text class="panel-title" x="%d" y="%s">%s</text>' % (LEFT, _f(y0 + 14), _esc(title)))
        top = y0 + 22
        if stretches:
            top = self._stretches(panel, top)
        bottom = top + sum(h + LANE_GAP for _, _, h, _, _ in layouts) - LANE_GAP
        y = top
        for lane, kind, h, _, _ in layouts:
            self.add('<rect class="lane-bg" x="%d" y="%s" width="%d" height="%d"/>' % (LEFT, _f(y), PLOT, h))
            y += h + LANE_GAP
        if window is not None:
            # Where the detail view lies, behind what is drawn.
            x0 = min(sc.x(max(window[0], sc.t0)), LEFT + PLOT - 3)
            x1 = max(sc.x(min(window[1], sc.t1)), x0 + 3)
            self.add('<rect class="window" x="%s" y="%s" width="%s" height="%s"><title>the detail view below'
                     '</title></rect>' % (_f(x0), _f(top), _f(x1 - x0), _f(bottom - top)))
            self.window = (x0, x1)
        self._axis(panel, top, bottom)
        self._pauses(panel, top, bottom)
        y = top
        for lane, kind, h, rows, marks in layouts:
            self.add('<g class="lane" data-lane="%s">' % lane)
            self.add('<text class="lane-title" x="%d" y="%s">%s</text>'
                     % (8, _f(y + min(h, 2 * ROW) / 2 + 5), _esc(lane)))
            my = y + 2
            if kind == "thread":
                for depth in range(rows):
                    self._slices(panel, lane, depth, y + 3 + depth * ROW)
                # What went wrong, after (above) everything else of the lane.
                for depth in range(rows):
                    self._wrong(panel, lane, depth, y + 3 + depth * ROW)
                my = y + 3 + rows * ROW + 2
            for caption, placed, lines in marks:
                if caption:
                    self.add('<text class="row-title" x="%d" y="%s" text-anchor="end">%s</text>'
                             % (LEFT - 4, _f(my + 10), caption))
                self._marks(placed, my, "check" if kind == "checks" else "event")
                my += MARK + lines * LABEL_LINE
            self.add('</g>')
            y += h + LANE_GAP
        self.add('</g>')
        return top, bottom, bottom + 26 - y0

    def _stretches(self, panel, top):
        """The overview's folded pauses as breaks, and where the stretches
        between them begin, labelled by the call that opens them (a
        stretch that opens with the same call as the one before it is a
        cycle of the same work, left unlabelled)."""
        sc = panel.scale
        items = []
        before = self.summary.first_call
        if before is not None:
            items.append((sc.x(sc.t0), before, sc.t0))
        for p in self.summary.folds:
            if p.before != before:
                items.append((sc.x(p.end), p.before, p.end))
            before = p.before
        texts = [(max(x, LEFT), len(name) * 10 * 0.62) for x, name, _ in items]
        lines = stack_labels(texts, 3)
        used = max([l + 1 for l in lines if l is not None] or [0])
        for (x, name, t), line in zip(items, lines):
            if line is None or x + len(name) * 6.2 > LEFT + PLOT:
                continue
            ty = top + 10 + line * 11
            self.add('<g class="stretch"><title>%s</title><line x1="%s" y1="%s" x2="%s" y2="%s"/>'
                     '<text x="%s" y="%s">%s</text></g>'
                     % (_esc("from %s: begins with %s" % (fmt_time(t, panel.unit), name)), _f(x), _f(ty - 9),
                        _f(x), _f(top + used * 11 + 2), _f(x + 2), _f(ty), _esc(name)))
        return top + used * 11 + 4

    def _axis(self, panel, top, bottom):
        sc = panel.scale
        self.add('<g class="axis">')
        self.add('<line x1="%d" y1="%s" x2="%d" y2="%s"/>' % (LEFT, _f(bottom + 2), LEFT + PLOT, _f(bottom + 2)))
        if sc.folds:
            edges = [sc.t0] + [t for a, b in sc.folds for t in (a, b)] + [sc.t1]
            longest = max(len(fmt_at(t)) for t in edges) * CHAR
            ticks = []
            last_x = -1e9
            # Folded: a tick where each stretch begins and ends, as room allows.
            for t in edges:
                x = sc.x(t)
                if x - last_x > longest + 4:
                    ticks.append((t, fmt_at(t)))
                    last_x = x
        else:
            ticks = axis_ticks(sc.t0, sc.t1, max(PLOT // 120, 2))
        for t, label in ticks:
            x = sc.x(t)
            anchor = "middle"
            if x - len(label) * CHAR / 2 < LEFT - 8:
                anchor = "start"
            elif x + len(label) * CHAR / 2 > WIDTH - 2:
                anchor = "end"
            self.add('<g class="tick"><line x1="%s" y1="%s" x2="%s" y2="%s"/>'
                     '<text x="%s" y="%s" text-anchor="%s">%s</text></g>'
                     % (_f(x), _f(top), _f(x), _f(bottom + 6), _f(x), _f(bottom + 18), anchor, _esc(label)))
        self.add('</g>')

    def _pauses(self, panel, top, bottom):
        for x0, x1, count, total, first, is_break in panel.pauses:
            if count == 1:
                title = "pause of %s on main, after %s, before %s" % (fmt_dur(total), first.after, first.before)
            else:
                title = "%d pauses on main, %s in all" % (count, fmt_dur(total))
            cls = "pause break" if is_break else "pause"
            self.add('<g class="%s"><title>%s</title><rect x="%s" y="%s" width="%s" height="%s"/>'
                     % (cls, _esc(title), _f(x0), _f(top), _f(max(x1 - x0, 1)), _f(bottom - top)))
            label = fmt_dur(total, "") if is_break else "pause " + fmt_dur(total)
            if count == 1 and len(label) * SMALL_CHAR + 2 <= x1 - x0:
                self.add('<text x="%s" y="%s" text-anchor="middle">%s</text>'
                         % (_f((x0 + x1) / 2), _f(top + ROW - 5), _esc(label)))
            self.add('</g>')

    def _slices(self, panel, lane, depth, y):
        """The row's wide bars, then its narrow slices gathered per pixel as
        a density (the column's height: the share of its time busy)."""
        key = (lane, depth)
        items = [(b.x0, 0, b) for b in panel.bars.get(key, ())]
        for kind in ("call", "callback"):
            for g in group_cells(panel.cells.get(key + (kind,), {}), panel.scale.us_per_px(), kind):
                items.append((g.x0, 1, g))
        items.sort(key=lambda i: (i[0], i[1]))
        for i, (x0, _, item) in enumerate(items):
            room = (items[i + 1][0] if i + 1 < len(items) else LEFT + PLOT) - x0
            if isinstance(item, Bar):
                self._bar(panel, item.slice, item.x0, item.x1, y, min(room, item.x1 - item.x0))
            elif item.one is not None:
                self._bar(panel, item.one, item.x0, max(item.x1, item.x0 + 1.5), y, 0)
            else:
                self._group(panel, item, y)

    def _bar(self, panel, s, x0, x1, y, room):
        r = s.rec
        if isinstance(r, Callback):
            classes = "bar callback"
            forms = [_callback_name(r)]
        else:
            classes = "bar call " + ("failed" if failed(r) else "ok")
            forms = _abbreviations(r.name)
        if isinstance(r, Call) and r.injected:
            classes += " injected"
        self.add('<g class="%s" data-count="1"><title>%s</title><rect x="%s" y="%s" width="%s" height="%d"/>'
                 % (classes, _esc(_slice_title(r, s, panel.unit)), _f(x0), _f(y), _f(x1 - x0), ROW - 3))
        text = _fit(forms, room)
        if text is not None:
            self.add('<text x="%s" y="%s">%s</text>' % (_f(x0 + 2), _f(y + ROW - 7), _esc(text)))
        self.add('</g>')

    def _group(self, panel, g, y):
        what = "callbacks" if g.kind == "callback" else "calls"
        names = g.names[:8] + (["\u2026"] if len(g.names) > 8 else [])
        title = "%d %s from %s to %s: %s\n(drawn per pixel; the height is the share of the time busy)" % (
            g.count, what, fmt_time(g.t, panel.unit), fmt_time(g.end, panel.unit), ", ".join(names))
        classes = "group %s %s" % (g.kind, "callback" if g.kind == "callback" else "ok")
        if g.failed:
            title += "\n%d of them failed, marked in red" % g.failed
            classes += " holds-failed"
        base = y + ROW - 3
        full = ROW - 5
        d = ["M%s %s" % (_f(g.x0), _f(base))]
        for col, share in g.cells:
            h = max(2.0, share * full)
            d.append("V%sH%s" % (_f(base - h), _f(LEFT + col + 1)))
        d.append("V%sZ" % _f(base))
        self.add('<g class="%s" data-count="%d" data-failed="%d"><title>%s</title><path d="%s"/>'
                 % (classes, g.count, g.failed, _esc(title), "".join(d)))
        text = _fit(["%d %s" % (g.count, what), "\u00d7%d" % g.count], g.x1 - g.x0)
        if text is not None:
            self.add('<text x="%s" y="%s" fill="#333">%s</text>' % (_f(g.x0 + 2), _f(y + 9), _esc(text)))
        self.add('</g>')

    def _wrong(self, panel, lane, depth, y):
        for w in panel.wrong((lane, depth)):
            classes = "wrong call failed" + (" injected" if w.injected else "")
            titles = list(w.titles)
            if w.count > len(titles):
                titles.append("\u2026 and %d more" % (w.count - len(titles)))
            self.add('<g class="%s" data-count="%d"><title>%s</title><rect x="%s" y="%s" width="%s" height="%d"/>'
                     % (classes, w.count, _esc("\n".join(titles)), _f(w.x0), _f(y), _f(w.x1 - w.x0), ROW - 3))
            if w.injected:
                self.add('<path class="injected-mark" d="M%s %sl6 0l-3 -5z" fill="%s"/>'
                         % (_f((w.x0 + w.x1) / 2 - 3), _f(y), COLOURS["injected"]))
            self.add('</g>')

    def _marks(self, placed, y, kind):
        for cls, m, label, line in placed:
            titles = list(m.titles)
            if m.count > len(titles):
                titles.append("\u2026 and %d more" % (m.count - len(titles)))
            self.add('<g class="mark %s %s" data-count="%d"><title>%s</title>'
                     % (kind, cls, m.count, _esc("\n".join(titles))))
            colour = COLOURS[cls]
            if kind == "check":
                self.add('<path d="M%s %sl8 8m0 -8l-8 8" stroke="%s" stroke-width="2.5"/>'
                         % (_f(m.x - 4), _f(y + 1), colour))
            else:
                self.add('<path d="M%s %sl8 0l-4 9z" fill="%s"/>' % (_f(m.x - 4), _f(y + 1), colour))
            if label is not None:
                self.add('<text x="%s" y="%s">%s</text>'
                         % (_f(label[1]), _f(y + MARK + 9 + line * LABEL_LINE), _esc(label[0])))
            self.add('</g>')

    def legend(self, y):
        x = LEFT
        self.add('<g class="legend">')
        for shape, cls, text in _LEGEND:
            width = 20 + len(text) * CHAR + 18
            if x + width > WIDTH - RIGHT:
                x = LEFT
                y += 18
            if shape == "bar":
                self.add('<g class="%s"><rect x="%s" y="%s" width="14" height="11"/></g>' % (cls, _f(x), _f(y - 9)))
            elif shape == "bar-injected":
                self.add('<g class="wrong injected"><rect x="%s" y="%s" width="14" height="11"/></g>'
                         % (_f(x), _f(y - 9)))
            elif shape == "density":
                self.add('<g class="ok"><path d="M%s %sv-3h4v-8h3v5h4v-2h3v8z"/></g>' % (_f(x), _f(y + 2)))
            elif shape == "pause":
                self.add('<g class="pause"><rect x="%s" y="%s" width="14" height="11" stroke="#bbb"/></g>'
                         % (_f(x), _f(y - 9)))
            elif shape == "break":
                self.add('<g class="break"><rect x="%s" y="%s" width="14" height="11"/></g>' % (_f(x), _f(y - 9)))
            elif shape == "mark":
                self.add('<path d="M%s %sl10 0l-5 10z" fill="%s"/>' % (_f(x + 2), _f(y - 9), COLOURS[cls]))
            else:
                self.add('<path d="M%s %sl8 8m0 -8l-8 8" stroke="%s" stroke-width="2.5"/>'
                         % (_f(x + 3), _f(y - 8), COLOURS[cls]))
            self.add('<text x="%s" y="%s">%s</text>' % (_f(x + 20), _f(y), _esc(text)))
            x += width
        self.add('</g>')
        return y

    def text(self):
        s = self.summary
        summary = "%s (%s trace, pid %d%s): %s, %s (%d failed, %d injected), %s" % (
            self.name, s.source, s.pid, ", run %d of %d" % (s.run_number, self.runs) if self.runs > 1 else "",
            fmt_dur(s.end), _count(s.calls, "call"), s.failed, s.injected, _count(s.callbacks, "callback"))
        if s.board or s.source == "sim":
            summary += ", " + _count(s.board, "board event")
        if s.checks or s.source == "check":
            summary += ", " + _count(s.checks, "broken check")
        summary += ", %s over %s (%s in all)" % (_count(s.pauses, "pause"), fmt_dur(s.pause_us),
                                                 fmt_dur(s.pause_total))
        self.add('<text class="title" x="8" y="20">%s</text>' % _esc(summary))
        y = self.legend(42) + 16
        title = "Whole run"
        if s.folds:
            title += " (the %s longest pauses folded, each labelled with its length)" % len(s.folds) \
                if s.pauses > len(s.folds) else " (pauses folded, each labelled with its length)"
        d = self.detail.scale
        o_top, o_bottom, o_height = self.panel(self.overview, y, title, True, (d.t0, d.t1))
        y += o_height + 40
        d_y = y
        title = "Detail: %s to %s (%s)" % (
            fmt_time(d.t0, self.detail.unit), fmt_time(d.t1, self.detail.unit),
            self.reason)
        _, _, d_height = self.panel(self.detail, y, title, False)
        x0, x1 = self.window
        self.add('<path class="zoom" d="M%s %sL%d %sM%s %sL%d %s"/>'
                 % (_f(x0), _f(o_bottom + 24), LEFT, _f(d_y), _f(x1), _f(o_bottom + 24), LEFT + PLOT, _f(d_y)))
        height = int(y + d_height + 8)
        head = ['<?xml version="1.0" encoding="UTF-8"?>',
                '<svg xmlns="http://www.w3.org/2000/svg" width="100%%" viewBox="0 0 %d %d">' % (WIDTH, height),
                '<title>Timeline of %s</title>' % _esc(self.name),
                '<style>%s</style>' % _STYLE,
                '<defs><pattern id="pause-hatch" width="8" height="8" patternUnits="userSpaceOnUse" '
                'patternTransform="rotate(45)"><rect width="8" height="8" fill="#ebebeb"/>'
                '<line x1="0" y1="0" x2="0" y2="8" stroke="#dcdcdc" stroke-width="4"/></pattern></defs>',
                '<rect width="100%" height="100%" fill="#fff"/>']
        return "\n".join(head + self.parts + ["</svg>"]) + "\n"


# ==== Command line ===========================================================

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


class AtomicFile:
    """A file written through a temporary file in the same folder and
    renamed when done: the file is either what it was or complete."""

    def __init__(self, path, compress=False):
        self.path = path
        folder = os.path.dirname(os.path.abspath(path))
        fd, self.temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
        self.raw = os.fdopen(fd, "wb")
        if compress:
            # No name and no time in the header: the same bytes every time.
            self.gz = gzip.GzipFile(filename="", mode="wb", fileobj=self.raw, mtime=0)
            self.f = _TextOut(self.gz)
        else:
            self.gz = None
            self.f = _TextOut(self.raw)

    def restart(self):
        self.f.flush()
        if self.gz is not None:
            self.gz.close()
        self.raw.seek(0)
        self.raw.truncate()
        if self.gz is not None:
            self.gz = gzip.GzipFile(filename="", mode="wb", fileobj=self.raw, mtime=0)
            self.f = _TextOut(self.gz)
        return self.f

    def commit(self):
        self.f.flush()
        if self.gz is not None:
            self.gz.close()
        self.raw.close()
        # mkstemp makes the file private; the result gets the mode of the
        # file it replaces, or the one a new file would get.
        if os.path.exists(self.path):
            mode = os.stat(self.path).st_mode & 0o777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(self.temp, mode)
        os.replace(self.temp, self.path)

    def discard(self):
        try:
            self.raw.close()
        except (OSError, ValueError):
            pass
        try:
            os.unlink(self.temp)
        except OSError:
            pass


class _TextOut:
    """Text to a binary file through a buffer of its own."""

    def __init__(self, raw):
        self.raw = raw
        self.parts = []
        self.size = 0

    def write(self, text):
        self.parts.append(text)
        self.size += len(text)
        if self.size > 1 << 16:
            self.flush()

    def flush(self):
        if self.parts:
            self.raw.write("".join(self.parts).encode("utf-8"))
            self.parts = []
            self.size = 0


def header_lines(path):
    """The numbers of the lines that may be header lines, found without
    reading the lines themselves."""
    with open(path, "rb") as f:
        return [number for number, raw in enumerate(f, 1) if raw.startswith(b"# morz-trace")]


def first_reading(path, first, last, pause_us, late, out):
    """Reads the whole trace, every line checked; models the run from the
    header line first to the line last (None: the end) and writes its JSON
    to out. Returns the run's summary and its JSON writer."""
    found = {"runs": 0}

    def records():
        for r in read_trace(path):
            if isinstance(r, Header):
                found["runs"] += 1
                if r.line == first:
                    found["summary"] = RunSummary(r, found["runs"], pause_us)
                    found["writer"] = JsonWriter(out, r.pid, pause_us)
            elif r.line > first and (last is None or r.line <= last):
                yield r

    clipped = 0
    for item, model in model_run(path, records(), pause_us, late):
        found["summary"].add(item)
        found["writer"].add(item, model)
        clipped = model.clipped
    summary = found["summary"]
    summary.finish(clipped)
    return summary, found["writer"]


def second_reading(path, first, last, pause_us, late, panels):
    """Reads the run again into the pixel data of the views."""
    records = (r for r in read_trace(path, first + 1, last))
    for item, _ in model_run(path, records, pause_us, late):
        for panel in panels:
            panel.add(item)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Turn a morz trace into a timeline: <stem>.json (Trace Event Format, for "
        "Perfetto UI or chrome://tracing) and <stem>.svg (overview and detail view).")
    parser.add_argument("trace", help="the trace file (MORZ_SIM_TRACE or MORZ_CHECK_TRACE)")
    parser.add_argument("-o", "--output", metavar="STEM",
                        help="write STEM.json and STEM.svg (default: the trace's path without its extension)")
    parser.add_argument("--gzip", action="store_true",
                        help="write the JSON compressed, as STEM.json.gz (the viewers open it as it is)")
    parser.add_argument("--range", type=parse_range, metavar="START:END",
                        help="the SVG's detail view: a time range of the run, e.g. 6016:6023 (ms), "
                        "6.01s:6.03s or 250us:900us; default: the busiest stretch between pauses, or a few "
                        "cycles of a cyclic run")
    parser.add_argument("--pause-ms", type=float, default=DEFAULT_PAUSE_MS, metavar="MS",
                        help="a gap on the main thread longer than this is a pause (default %(default)s)")
    parser.add_argument("--run", type=int, metavar="N",
                        help="a trace file appended to by several runs: convert the Nth (default: the last)")
    args = parser.parse_args(argv)
    if args.pause_ms < 0:
        parser.error("--pause-ms must not be negative")
    if args.run is not None and args.run < 1:
        parser.error("--run %d: runs are counted from 1" % args.run)

    stem = args.output
    if stem is None:
        stem = os.path.splitext(args.trace)[0]
    elif os.path.splitext(stem)[1] in (".json", ".svg"):
        stem = os.path.splitext(stem)[0]
    json_path = stem + (".json.gz" if args.gzip else ".json")
    svg_path = stem + ".svg"
    for out in (json_path, svg_path):
        if os.path.exists(out) and os.path.exists(args.trace) and os.path.samefile(out, args.trace):
            parser.error("%s is the trace itself: choose another STEM with -o" % out)
    pause_us = int(round(args.pause_ms * 1000))
    name = os.path.basename(args.trace)

    files = []
    try:
        try:
            headers = header_lines(args.trace)
            index = len(headers) - 1 if args.run is None else args.run - 1
            if headers and index >= len(headers):
                parser.error("--run %d: %s holds %d run%s" % (args.run, args.trace, len(headers),
                                                             "s" if len(headers) > 1 else ""))
            first = headers[index] if headers else 1
            last = headers[index + 1] - 1 if index + 1 < len(headers) else None
            json_out = AtomicFile(json_path, args.gzip)
            files.append(json_out)
            late = late_records(args.trace, first + 1, last)
            summary, writer = first_reading(args.trace, first, last, pause_us, late, json_out.f)
            writer.finish(summary, name, len(headers), summary.lanes())
            if len(headers) > 1 and args.run is None:
                sys.stderr.write("%s: %s holds %d runs; converting the last (line %d), --run N chooses another\n"
                                 % (PROG, args.trace, len(headers), first))
            if args.range is not None:
                t0 = 0 if args.range[0] is None else args.range[0]
                t1 = max(summary.end, t0 + 1) if args.range[1] is None else args.range[1]
                detail_range = (t0, t1, "the range asked for")
            else:
                detail_range = summary.detail_range()
            overview = PanelData("overview", Scale(0, max(summary.end, 1), summary.folds))
            detail = PanelData("detail", Scale(detail_range[0], detail_range[1]))
            second_reading(args.trace, first, last, pause_us, late, (overview, detail))
            svg_text = SvgPicture(summary, name, len(headers), overview, detail, detail_range[2]).text()
            svg_out = AtomicFile(svg_path)
            files.append(svg_out)
            svg_out.f.write(svg_text)
        except TraceError as e:
            sys.stderr.write("%s: %s\n" % (PROG, e))
            return 1
        except OSError as e:
            if e.filename is not None and os.path.abspath(e.filename) == os.path.abspath(args.trace):
                sys.stderr.write("%s: cannot read %s: %s\n" % (PROG, args.trace, e.strerror or e))
            else:
                sys.stderr.write("%s: cannot write %s: %s\n" % (PROG, e.filename or stem, e.strerror or e))
            return 1
        for f in files:
            f.commit()
        files = []
    finally:
        for f in files:
            f.discard()
    if summary.clipped:
        sys.stderr.write("%s: %s: %s cut to end with the slice %s within (a clock read on its own at each end); "
                         "the JSON keeps %s duration as trace_dur_us\n"
                         % (PROG, args.trace, _count(summary.clipped, "slice"),
                            "it lies" if summary.clipped == 1 else "each lies",
                            "its" if summary.clipped == 1 else "each one's"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
