#!/usr/bin/env python3
"""The timeline converter (tools/timeline/morz_timeline.py) run as users run
it: a small committed trace to both files, checked by their structure; bad
input refused without touching the outputs; the lenient corners of the
grammar; the README's picture; and a whole run of the program.

    python3 tests/timeline/timeline_test.py [TestClass ...]

The end-to-end class needs MORZ_TIMELINE_DEMO, the program's path (CTest
sets it).
"""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CONVERTER = os.path.join(ROOT, "tools", "timeline", "morz_timeline.py")
FIXTURE = os.path.join(HERE, "small_run.trace")
DOCS_TRACE = os.path.join(ROOT, "docs", "normal_road.trace")
DOCS_STEM = os.path.join(ROOT, "docs", "normal_road")
DOCS_SVG = DOCS_STEM + ".svg"
NS = "{http://www.w3.org/2000/svg}"
LANES = ["main", "driver", "thread-1", "board", "checks"]

# No __pycache__ left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(CONVERTER))
import morz_timeline  # noqa: E402  (its pixel grouping, its widths)


def run_converter(*args):
    return subprocess.run([sys.executable, CONVERTER] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


def classes(element):
    return (element.get("class") or "").split()


def panels(root):
    return dict((g.get("data-panel"), g) for g in root.iter(NS + "g") if "panel" in classes(g))


def lanes(panel):
    return dict((g.get("data-lane"), g) for g in panel.iter(NS + "g") if "lane" in classes(g))


def groups(element, *wanted):
    return [g for g in element.iter(NS + "g") if set(wanted) <= set(classes(g))]


def title_of(element):
    t = element.find(NS + "title")
    return "" if t is None else t.text


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="morz-timeline-")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def convert(self, trace, *options, **kw):
        """Converts trace; returns the JSON object, the SVG's root and the
        converter's standard error."""
        stem = os.path.join(self.dir, kw.get("stem", "out"))
        r = run_converter(trace, "-o", stem, *options)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(stem + ".json", encoding="utf-8") as f:
            trace_events = json.load(f)
        return trace_events, ET.parse(stem + ".svg").getroot(), r.stderr

    def assertLabelsApart(self, root):
        """No two texts of a lane share a line where they would overlap, and
        a bar's label fits within its bar."""
        width = lambda text: len(text) * morz_timeline.CHAR
        for panel in panels(root).values():
            for lane in lanes(panel).values():
                placed = {}
                for g in lane.iter(NS + "g"):
                    text = g.find(NS + "text")
                    if text is None:
                        continue
                    x = float(text.get("x"))
                    placed.setdefault(text.get("y"), []).append((x, x + width(text.text), text.text))
                    if "bar" in classes(g):
                        self.assertLessEqual(width(text.text), float(g.find(NS + "rect").get("width")), text.text)
                for row in placed.values():
                    row.sort()
                    for a, b in zip(row, row[1:]):
                        self.assertLessEqual(a[1], b[0], "labels %r and %r overlap" % (a[2], b[2]))
            ticks = [t.find(NS + "text") for t in panel.iter(NS + "g") if "tick" in classes(t)]
            xs = sorted(float(t.get("x")) for t in ticks)
            longest = max(width(t.text) for t in ticks)
            for a, b in zip(xs, xs[1:]):
                self.assertGreater(b - a, longest, "tick labels overlap")

    def assertProperlyNested(self, events):
        """On every track the slices nest, each after the one that holds it
        (the viewers drop those that do not)."""
        tracks = {}
        for e in events:
            if e["ph"] == "X":
                tracks.setdefault(e["tid"], []).append(e)
        for slices in tracks.values():
            stack = []
            for e in slices:
                while stack and stack[-1] <= e["ts"]:
                    stack.pop()
                if stack:
                    self.assertLessEqual(e["ts"] + e["dur"], stack[-1], e)
                stack.append(e["ts"] + e["dur"])

    def assertWhatWentWrongShows(self, trace_events, root):
        """In each view: every failed or injected call is a mark at least
        3 px wide, drawn after every bar and gathered group of its lane that
        it overlaps; every state change, host state, power and warning event
        has a labelled mark; the bus cycle has a row of its own."""
        events = trace_events["traceEvents"]
        wrong_cats = ("board,state", "board,host", "board,power", "board,warning")
        for key, panel in panels(root).items():
            t0, t1 = int(panel.get("data-t0")), int(panel.get("data-t1"))
            failed = [e for e in events if e["ph"] == "X" and {"failed", "injected"} & set(e["cat"].split(","))
                      and e["ts"] + e["dur"] >= t0 and e["ts"] <= t1]
            marks = 0
            for lane in lanes(panel).values():
                drawn = [g for g in lane.iter(NS + "g") if {"bar", "group", "wrong"} & set(classes(g))]
                for i, g in enumerate(drawn):
                    if "wrong" not in classes(g):
                        continue
                    marks += int(g.get("data-count"))
                    rect = g.find(NS + "rect")
                    x0, x1 = float(rect.get("x")), float(rect.get("x")) + float(rect.get("width"))
                    self.assertGreaterEqual(x1 - x0, 3 - 1e-6)
                    for later in drawn[i + 1:]:
                        if "wrong" in classes(later):
                            continue
                        box = later.find(NS + "rect")
                        if box is not None:
                            bx0, bx1 = float(box.get("x")), float(box.get("x")) + float(box.get("width"))
                        else:
                            d = later.find(NS + "path").get("d")
                            bx0 = float(d[1:].split()[0])
                            bx1 = float(d.rsplit("H", 1)[1].split("V")[0])
                        self.assertFalse(bx0 < x1 and x0 < bx1, "%s: a bar is drawn over a failed call" % key)
            self.assertEqual(marks, len(failed), key)
            state = [e for e in events if e.get("cat") in wrong_cats and t0 <= e["ts"] <= t1]
            board = lanes(panel).get("board")
            drawn = [] if board is None else [g for cls in ("state", "host", "power", "warning")
                                              for g in groups(board, "mark", cls)]
            self.assertEqual(sum(int(g.get("data-count")) for g in drawn), len(state), key)
            for g in drawn:
                self.assertIsNotNone(g.find(NS + "text"), "%s: %s has no label" % (key, title_of(g)))
            if board is not None:
                self.assertFalse(groups(board, "mark", "other") and not [
                    e for e in events if e.get("cat") == "board,other"], key)

    def assertSelfContained(self, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        root = ET.fromstring(text.encode("utf-8"))
        self.assertEqual(root.tag, NS + "svg")
        for element in root.iter():
            self.assertNotEqual(element.tag, NS + "script")
            self.assertFalse([k for k in element.attrib if k.endswith("href")], element.tag)
        self.assertEqual(text.count("url("), text.count("url(#"))
        self.assertNotIn("@import", text)


class FixtureToTraceEventFormat(Case):
    def test_tracks_slices_and_instants(self):
        trace_events, _, _ = self.convert(FIXTURE)
        events = trace_events["traceEvents"]
        names = dict((e["tid"], e["args"]["name"]) for e in events if e["name"] == "thread_name")
        order = dict((e["tid"], e["args"]["sort_index"]) for e in events if e["name"] == "thread_sort_index")
        self.assertEqual([names[t] for t in sorted(names, key=order.get)], LANES)
        tid = dict((v, k) for k, v in names.items())
        self.assertEqual(len(set(e["pid"] for e in events)), 1)
        self.assertEqual(events[0]["pid"], 4242)

        timed = [e for e in events if e["ph"] != "M"]
        self.assertEqual([e["ts"] for e in timed], sorted(e["ts"] for e in timed))
        self.assertProperlyNested(events)
        slices = [e for e in timed if e["ph"] == "X"]
        on = lambda thread, cat: [e for e in slices if e["tid"] == tid[thread] and cat in e["cat"].split(",")]
        self.assertEqual([e["name"] for e in on("main", "call")],
                         ["morZInitDriver", "xDriverOpen", "xChannelOpen", "xDriverEnumBoards", "xChannelIORead",
                          "xChannelPutPacket", "xDriverGetErrorDescription", "morZDeinitDriver"])
        call = dict((e["name"], e) for e in on("main", "call"))
        self.assertEqual(call["xChannelOpen"]["args"]["arguments"],
                         ["0x4d5a00000001", '"morZ0"', "0", "0x7ffd5c1e2a30"])
        self.assertEqual(call["xChannelOpen"]["args"]["outputs"], {"hChannel": "0x4d5a03000003"})
        self.assertEqual(call["xDriverGetErrorDescription"]["args"]["outputs"],
                         {"text": '"Simulated \\"fault\\", injected"'})
        self.assertEqual((call["xChannelPutPacket"]["ts"], call["xChannelPutPacket"]["dur"]), (200500, 900))

        # The failed call and the injected one, marked in category, colour and args.
        failed = call["xDriverEnumBoards"]
        self.assertEqual((failed["cat"], failed["args"]["status"], failed["cname"]),
                         ("call,failed", "0x800C0010", "terrible"))
        self.assertFalse(failed["args"]["injected"])
        injected = call["xChannelIORead"]
        self.assertEqual(injected["cat"], "call,failed,injected")
        self.assertTrue(injected["args"]["injected"])
        fault = [e for e in timed if e["cat"] == "fault"]
        self.assertEqual([(e["name"], e["tid"], e["ts"], e["s"]) for e in fault],
                         [("injected xChannelIORead", tid["board"], 90, "t")])

        # Callbacks on the threads that ran them: within the call on main,
        # around the synchronisation call on the driver's thread.
        callbacks = [(names[e["tid"]], e["name"], e["ts"], e["dur"]) for e in slices if e["cat"] == "callback"]
        self.assertEqual(callbacks, [("main", "notify(1)", 200520, 5), ("driver", "notify(2)", 200640, 30),
                                     ("thread-1", "notify(2)", 200790, 12)])
        sync = on("driver", "call")
        self.assertEqual([(e["name"], e["ts"]) for e in sync], [("xChannelSyncState", 200650)])

        # The pause: the gap on main between the injected call's end and the next call.
        pauses = [(e["tid"], e["ts"], e["dur"], e["args"]["after"], e["args"]["before"])
                  for e in slices if e["cat"] == "pause"]
        self.assertEqual(pauses, [(tid["main"], 102, 200398, "xChannelIORead", "xChannelPutPacket")])

        # Board events on their track (one of a name unknown to the
        # converter, as a plain one), the broken check on its own.
        board = [(e["name"], e["cat"]) for e in timed if e["tid"] == tid["board"] and e["cat"] != "fault"]
        self.assertEqual(board, [("power-on", "board,power"), ("request-taken", "board,mailbox"),
                                 ("notify", "board,notify"), ("bus-glitch", "board,other"),
                                 ("state", "board,state")])
        glitch = [e for e in timed if e["name"] == "bus-glitch"][0]
        self.assertEqual((glitch["ph"], glitch["args"]["lasted_us"], glitch["args"]["line"]), ("i", "40", 17))
        checks = [e for e in timed if e["tid"] == tid["checks"]]
        self.assertEqual([(e["name"], e["ts"], e["args"]["entry"], e["args"]["thread"]) for e in checks],
                         [("callback-registered", 200800, "callback", "thread-1")])

    def test_same_trace_same_bytes(self):
        first = os.path.join(self.dir, "first")
        second = os.path.join(self.dir, "second")
        for stem in (first, second):
            self.assertEqual(run_converter(FIXTURE, "-o", stem).returncode, 0)
        for suffix in (".json", ".svg"):
            with open(first + suffix, "rb") as a, open(second + suffix, "rb") as b:
                self.assertEqual(a.read(), b.read(), suffix)
        # Compressed when asked for, the same events, the same bytes each time.
        for stem in (first, second):
            self.assertEqual(run_converter(FIXTURE, "-o", stem, "--gzip").returncode, 0)
        with open(first + ".json.gz", "rb") as a, open(second + ".json.gz", "rb") as b:
            self.assertEqual(a.read(), b.read())
        with gzip.open(first + ".json.gz", "rt", encoding="utf-8") as a, open(first + ".json") as b:
            self.assertEqual(json.load(a), json.load(b))


class FixtureToSvg(Case):
    def test_lanes_bars_and_marks(self):
        _, root, _ = self.convert(FIXTURE)
        self.assertSelfContained(os.path.join(self.dir, "out.svg"))
        views = panels(root)
        self.assertEqual(sorted(views), ["detail", "overview"])
        for view in views.values():
            self.assertEqual(list(lanes(view)), LANES)
        overview, detail = views["overview"], views["detail"]

        # The overview holds the whole run with its pause; the detail the
        # busy stretch after the pause.
        self.assertEqual(overview.get("data-t0"), "0")
        self.assertGreaterEqual(int(overview.get("data-t1")), 201630)
        self.assertTrue(100 < int(detail.get("data-t0")) <= 200500)
        self.assertGreaterEqual(int(detail.get("data-t1")), 201630)
        self.assertEqual(len(groups(overview, "pause")), 1)
        self.assertIn("pause of 200 ms", title_of(groups(overview, "pause")[0]))
        # Folded to a narrow break, labelled with its length; the stretches
        # on either side labelled with the calls that open them.
        brk = groups(overview, "pause", "break")[0]
        self.assertLess(float(brk.find(NS + "rect").get("width")), 50)
        self.assertEqual(brk.find(NS + "text").text, "200ms")
        self.assertEqual([g.find(NS + "text").text for g in groups(overview, "stretch")],
                         ["morZInitDriver", "xChannelPutPacket"])
        self.assertEqual((root.get("width"), root.get("height")), ("100%", None))
        self.assertTrue(root.get("viewBox").startswith("0 0 1600 "))

        # The failed and the injected call at the start, marked.
        start = lanes(overview)["main"]
        self.assertTrue(groups(start, "bar", "failed"))
        injected = groups(start, "bar", "injected")
        self.assertEqual(len(injected), 1)
        self.assertTrue([p for p in start.iter(NS + "path") if "injected-mark" in classes(p)])

        # The detail: each callback on its thread's lane; the one within the
        # call on main in the row beneath that call.
        busy = lanes(detail)
        put = [g for g in groups(busy["main"], "bar", "ok") if "xChannelPutPacket(" in title_of(g)]
        self.assertEqual(len(put), 1)
        self.assertIn("xChannelPutPacket(0x4d5a03000003, 0x7ffd5c1e2a00, 10) = 0x00000000", title_of(put[0]))
        self.assertEqual(put[0].find(NS + "text").text, "xChannelPutPacket")
        self.assertIn("\n900 \u00b5s on main at", title_of(put[0]))
        for lane in ("main", "driver", "thread-1"):
            self.assertEqual(len(groups(busy[lane], "bar", "callback")), 1, lane)
        row = lambda g: float(g.find(NS + "rect").get("y"))
        self.assertGreater(row(groups(busy["main"], "bar", "callback")[0]), row(put[0]))
        self.assertGreater(row(groups(busy["driver"], "bar", "call")[0]),
                           row(groups(busy["driver"], "bar", "callback")[0]))
        kinds = [c for g in groups(busy["board"], "mark") for c in classes(g) if c not in ("mark", "event")]
        self.assertEqual(sorted(kinds), ["mailbox", "notify", "other", "state"])
        checks = groups(busy["checks"], "mark", "check")
        self.assertEqual(len(checks), 1)
        self.assertIn("callback-registered callback: notification 2", title_of(checks[0]))

        legend = [t.text for g in root.iter(NS + "g") if "legend" in classes(g) for t in g.iter(NS + "text")]
        for entry in ("call", "failed call (status not 0)", "injected fault", "callback", "pause", "broken check"):
            self.assertIn(entry, legend)
        self.assertLabelsApart(root)


    def test_durations_read_in_their_unit(self):
        # The trace's durations are microseconds.
        rows = [(0, "0 \u00b5s"), (999, "999 \u00b5s"), (1500, "1.5 ms"), (900000, "900 ms"),
                (2500000, "2.5 s"), (90 * 1000000, "90 s"), (1500 * 1000000, "25 min")]
        for us, text in rows:
            self.assertEqual(morz_timeline.fmt_dur(us), text)


WRONG_TRACE = (
    b"# morz-trace 1 sim pid=7\n"
    b"100 driver board power-on cycle_us=4000 startup_us=10000 autostart=1 io_mode=handshake\n"
    b"100 driver board state channel=0 from=stopped to=starting\n"
    b"100 driver board host-ready channel=0\n"
    b"101 driver board state channel=0 from=starting to=running\n"
    b"200 driver board image-ready channel=0\n"
    b"300 driver board image-taken channel=0\n"
    + b"".join(b"%d main call xChannelIORead(0x1, 0, 0, 32, 0x2, 10) = 0x00000000 2us\n" % (1000 + 10 * i)
               for i in range(50))
    + b"1205 main call xChannelIOWrite(0x1, 0, 0, 32, 0x2, 10) = 0x00000001 2us\n"
    b"1305 main call xChannelIORead(0x1, 0, 0, 32, 0x2, 10) = 0x800C0021 2us [injected]\n"
    b"1405 main call xChannelIOWrite(0x1, 0, 0, 32, 0x2, 10) = 0x00000000 2us [injected]\n"
    b"500000 main call xChannelGetPacket(0x1, 64, 0x3, 100) = 0x800C0010 200000us\n"
    b"600000 driver board state channel=0 from=running to=error error=0xC0000120\n"
    b"600000 driver board watchdog-expired channel=0\n"
    b"1000000 main call morZDeinitDriver() = 0x00000000 30us\n"
    b"1000100 driver board power-off\n")


class WhatWentWrongIsVisible(Case):
    def test_failed_calls_over_the_calls_gathered_with_them(self):
        trace_events, root, _ = self.convert(self.write("wrong.trace", WRONG_TRACE), "--range", "0:2")
        self.assertWhatWentWrongShows(trace_events, root)
        views = panels(root)
        main = lanes(views["overview"])["main"]
        # A status without the high bit is a failure too.
        self.assertIn("0x00000001", "".join(title_of(g) for g in groups(main, "wrong")))
        held = groups(main, "group", "holds-failed")
        self.assertEqual([g.get("data-failed") for g in held], ["2"])
        # An injected status, even 0, is marked as what went wrong.
        self.assertEqual(sum(int(g.get("data-count")) for g in groups(main, "wrong", "injected")), 2)
        self.assertTrue([p for p in main.iter(NS + "path") if "injected-mark" in classes(p)])

    def test_every_state_change_labelled_and_the_cycle_in_its_row(self):
        trace_events, root, _ = self.convert(self.write("wrong.trace", WRONG_TRACE), "--range", "0:2")
        for key, view in panels(root).items():
            board = lanes(view)["board"]
            labels = [g.find(NS + "text").text for g in groups(board, "mark") if g.find(NS + "text") is not None]
            self.assertIn("state\u2192starting\u2192running", labels, key)
            self.assertIn("host-ready", labels, key)
            self.assertIn("power-on", labels, key)
            self.assertEqual(sum(int(g.get("data-count")) for g in groups(board, "mark", "cycle")), 2, key)
        self.assertLabelsApart(root)

    def test_every_board_event_of_the_format_has_a_class(self):
        with open(os.path.join(ROOT, "trace", "README.md"), encoding="utf-8") as f:
            text = f.read()
        table = text.split("## Board events of the simulator", 1)[1].split("\n## ", 1)[0]
        events = [name for line in table.splitlines() if line.startswith("| `")
                  for name in re.findall(r"`([a-z-]+)`", line.split("|")[1])]
        self.assertIn("image-taken", events)
        for event in events:
            self.assertIn(event, morz_timeline.BOARD_EVENTS, event)


class BadInputIsRefused(Case):
    """Each row: the trace, the line the error must name and a word it must
    say. Nothing is written: the outputs of an earlier run stay as they were."""

    def rows(self):
        with open(FIXTURE, "rb") as f:
            good = f.read()
        lines = good.split(b"\n")
        number = lambda prefix: [i + 1 for i, l in enumerate(lines) if l.startswith(prefix)][0]
        return [
            ("empty file", b"", 1, "empty"),
            ("foreign text", b"<html>\n<body>hello</body>\n", 1, "not a morz trace"),
            ("foreign binary", b"\x7fELF\x02\x01\x01\x00\x00\x00\n\x00\x00", 1, "not a morz trace"),
            ("truncated last line", good[:-6], len(lines) - 1, "truncated"),
            ("a bad number", good.replace(b"\n200600 driver", b"\n2006OO driver"), number(b"200600 "),
             "2006OO"),
            ("an unknown thread", good.replace(b"\n62 main", b"\n62 worker"), number(b"62 "), "worker"),
            ("a call without its status", good.replace(b"= 0x00000000 3us -> hDriver", b"= 0x0000 3us -> hDriver"),
             number(b"62 "), "status"),
            ("an open text literal", good.replace(b'"morZ0", 0', b'"morZ0, 0'), number(b"70 "), "not closed"),
            ("a later format version", b"# morz-trace 2 sim pid=1\n5 main call f() = 0x00000000 1us\n", 1,
             "version 2"),
            ("an empty line", good.replace(b"\n80 main", b"\n\n80 main"), number(b"80 "), "empty line"),
            ("two writers in one file", good.replace(b"\n80 main", b"\n# morz-trace 1 check pid=4242\n80 main"),
             number(b"80 "), "two writers"),
            ("a time beyond 64 bits", good.replace(b"\n200600 driver", b"\n18446744073709551616 driver"),
             number(b"200600 "), "64 bits"),
            ("a duration beyond 64 bits", good.replace(b"= 0x00000000 3us -> hDriver",
                                                       b"= 0x00000000 123456789012345678901234567us -> hDriver"),
             number(b"62 "), "64 bits"),
            ("digits of another script", good.replace(b"\n200600 driver", "\n\u0662\u0660\u0660 driver".encode()),
             number(b"200600 "), "not a number"),
            ("a line far out of time order", good + b"40000000 main call f() = 0x00000000 1us\n"
             b"5 main call g() = 0x00000000 1us\n", len(lines) + 1, "before records on earlier lines"),
        ]

    def test_refused_with_file_and_line_and_nothing_written(self):
        for name, data, line, word in self.rows():
            with self.subTest(name):
                case = os.path.join(self.dir, name.replace(" ", "_"))
                os.mkdir(case)
                trace = os.path.join(case, "run.trace")
                with open(trace, "wb") as f:
                    f.write(data)
                stem = os.path.join(case, "run")
                with open(stem + ".svg", "w") as f:
                    f.write("earlier picture")
                r = run_converter(trace, "-o", stem)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.startswith("morz_timeline: %s:%d: " % (trace, line)), r.stderr)
                self.assertIn(word, r.stderr)
                self.assertIn("expected", r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertEqual(sorted(os.listdir(case)), ["run.svg", "run.trace"])
                with open(stem + ".svg") as f:
                    self.assertEqual(f.read(), "earlier picture")

    def test_command_line_mistakes(self):
        rows = [
            ("a range that ends before it starts", ["--range", "5:3"], "ends before it starts"),
            ("a range without a colon", ["--range", "5"], "START:END"),
            ("a range in hours", ["--range", "1h:2h"], "not a time"),
            ("a run the file does not hold", ["--run", "2"], "holds 1 run"),
        ]
        for name, options, word in rows:
            with self.subTest(name):
                r = run_converter(FIXTURE, "-o", os.path.join(self.dir, "out"), *options)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(word, r.stderr)
                self.assertEqual(os.listdir(self.dir), [])
        # Outputs that would replace the trace itself, or land in no folder.
        with open(FIXTURE, "rb") as f:
            trace = self.write("run.json", f.read())
        r = run_converter(trace, "-o", os.path.join(self.dir, "run"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("is the trace itself", r.stderr)
        r = run_converter(FIXTURE, "-o", os.path.join(self.dir, "no-such-folder", "out"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot write", r.stderr)
        self.assertEqual(os.listdir(self.dir), ["run.json"])


class LenientReading(Case):
    def test_line_ends_comments_and_later_kinds(self):
        with open(FIXTURE, "rb") as f:
            good = f.read()
        plain, _, _ = self.convert(FIXTURE, stem="plain")
        crlf, _, _ = self.convert(self.write("small_run.trace", good.replace(b"\n", b"\r\n")), stem="crlf")
        self.assertEqual(plain, crlf)

        # A record kind added to the format later: a plain mark on its thread.
        later = good + b"201700 main marker phase=end\n"
        trace_events, root, _ = self.convert(self.write("later.trace", later), stem="later")
        marker = [e for e in trace_events["traceEvents"] if e.get("cat") == "marker"]
        self.assertEqual([(e["ph"], e["ts"], e["args"]["body"]) for e in marker], [("i", 201700, "phase=end")])
        self.assertTrue(groups(lanes(panels(root)["detail"])["main"], "mark", "unknown"))

    def test_nesting_as_the_viewers_need_it(self):
        # A call made within a callback that ends after it (each end is
        # read from the clock on its own), and one that starts in the same
        # microsecond as its callback (its line, written first, comes first).
        trace = self.write("nest.trace", b"# morz-trace 1 sim pid=1\n"
                           b"10 driver callback notify(7, 1, NULL, 0x1) 5us\n"
                           b"12 driver call xChannelSyncState(0x1, 2, 10, 0x2) = 0x00000000 9us -> missed=0\n"
                           b"40 driver call xChannelSyncState(0x1, 2, 10, 0x2) = 0x00000000 2us -> missed=0\n"
                           b"40 driver callback notify(7, 2, NULL, 0x1) 5us\n")
        trace_events, _, note = self.convert(trace)
        events = trace_events["traceEvents"]
        self.assertProperlyNested(events)
        # The one slice cut to nest is counted.
        self.assertIn(": 1 slice cut to end with the slice it lies within", note)
        slices = [(e["name"], e["ts"], e["dur"], e["args"].get("trace_dur_us")) for e in events if e["ph"] == "X"]
        self.assertEqual(slices, [("notify(7)", 10, 5, None), ("xChannelSyncState", 12, 3, 9),
                                  ("notify(7)", 40, 5, None), ("xChannelSyncState", 40, 2, None)])

    def test_board_events_written_out_of_time_order(self):
        # The board's events are stamped when they happened, which may be
        # before the lines written ahead of them.
        trace = self.write("order.trace", b"# morz-trace 1 sim pid=1\n"
                           b"300 driver board state channel=0 from=starting to=running\n"
                           b"100 driver board state channel=0 from=stopped to=starting\n"
                           b"350 main call xChannelInfo(0x1, 16, 0x2) = 0x00000000 10us\n"
                           b"200 driver board host-ready channel=0\n")
        trace_events, root, _ = self.convert(trace, "--range", "0us:400us")
        board = [(e["ts"], e["name"]) for e in trace_events["traceEvents"] if e.get("cat", "").startswith("board")]
        self.assertEqual(board, [(100, "state"), (200, "host-ready"), (300, "state")])
        at = lambda t: morz_timeline.LEFT + t * morz_timeline.PLOT / 400.0
        marks = groups(lanes(panels(root)["detail"])["board"], "mark")
        placed = sorted((float(g.find(NS + "path").get("d")[1:].split()[0]) + 4, g.find(NS + "text").text)
                        for g in marks)
        self.assertEqual([(round(x, 1), text) for x, text in placed],
                         [(round(at(100), 1), "state\u2192starting"), (round(at(200), 1), "host-ready"),
                          (round(at(300), 1), "state\u2192running")])

    def test_a_call_longer_than_the_reorder_window(self):
        # A call's line is written when it returns: a packet wait of 45 s or
        # of 10 min comes after the lines of everything the other threads
        # did meanwhile, however long before them it began. The second
        # call's text literal looks like a call's status and duration.
        rows = [(0.75, b"xChannelGetPacket", b"(0x3, 64, 0x5, 45000)"),
                (10, b"xSysdeviceDownload", b'(0x3, "fw) = 0x00000000 1us", 0x6)')]
        for minutes, name, args in rows:
            with self.subTest(minutes=minutes):
                dur = int(minutes * 60 * 1000000)
                lines = [b"# morz-trace 1 check pid=7",
                         b'100 main call xChannelOpen(0x1, "morZ0", 0, 0x2) = 0x00000000 5us -> hChannel=0x3']
                t = 2000
                while t <= 1000 + dur:
                    lines.append(b"%d thread-1 call xChannelIORead(0x3, 0, 0, 4, 0x4, 10) = 0x00000000 7us" % t)
                    if t % 1000000 == 2000:
                        lines.append(b"%d driver callback notify(2, 0, NULL, 0x2) 9us" % (t + 300))
                    t += 250000
                lines.append(b"1000 main call %s%s = 0x00000000 %dus" % (name, args, dur))
                lines.append(b"%d thread-1 call xChannelIORead(0x3, 0, 0, 4, 0x4, 10) = 0x00000000 7us" % t)
                lines.append(b"%d main call xChannelClose(0x3) = 0x00000000 6us" % (1000 + dur + 100))
                trace = self.write("long.trace", b"\n".join(lines) + b"\n")
                trace_events, root, _ = self.convert(trace)
                events = [e for e in trace_events["traceEvents"] if e["ph"] in ("X", "i")]
                self.assertEqual(len(events), len(lines) - 1)
                self.assertEqual([e["ts"] for e in events], sorted(e["ts"] for e in events))
                wait = [(e["ts"], e["dur"]) for e in events if e["name"] == name.decode()]
                self.assertEqual(wait, [(1000, dur)])
                self.assertProperlyNested(events)
                overview = panels(root)["overview"]
                t0, t1 = int(overview.get("data-t0")), int(overview.get("data-t1"))
                bar = [g for g in groups(lanes(overview)["main"], "bar") if name.decode() + "(" in title_of(g)]
                self.assertEqual(len(bar), 1)
                self.assertIn("\n%d s on main at" % (dur // 1000000), title_of(bar[0]))
                self.assertGreaterEqual(float(bar[0].find(NS + "rect").get("width")),
                                        0.99 * dur * morz_timeline.PLOT / (t1 - t0))

    def test_a_file_of_several_runs(self):
        with open(FIXTURE, "rb") as f:
            good = f.read()
        both = self.write("two.trace", good + good.replace(b"pid=4242", b"pid=4343"))
        last, root, note = self.convert(both, stem="last")
        self.assertEqual(last["otherData"]["pid"], 4343)
        self.assertEqual((last["otherData"]["run"], last["otherData"]["runs"]), (2, 2))
        self.assertIn("holds 2 runs", note)
        self.assertIn("run 2 of 2", root.find(NS + "text").text)
        first, _, _ = self.convert(both, "--run", "1", stem="first")
        self.assertEqual(first["otherData"]["pid"], 4242)

    def test_range_and_pause_threshold(self):
        rows = [("200.6:200.8", (200600, 200800)), ("200600us:200.8ms", (200600, 200800)),
                ("0.2006s:", (200600, None)), (":0.1", (0, 100))]
        for text, (t0, t1) in rows:
            with self.subTest(text):
                _, root, _ = self.convert(FIXTURE, "--range", text)
                detail = panels(root)["detail"]
                self.assertEqual(int(detail.get("data-t0")), t0)
                if t1 is not None:
                    self.assertEqual(int(detail.get("data-t1")), t1)
                self.assertIn("the range asked for", detail.find(NS + "text").text)
                self.assertLabelsApart(root)
        # A threshold above the gap: no pause.
        trace_events, root, _ = self.convert(FIXTURE, "--pause-ms", "250")
        self.assertFalse([e for e in trace_events["traceEvents"] if e.get("cat") == "pause"])
        self.assertFalse([g for view in panels(root).values() for g in groups(view, "pause")])


class TheWritersQuotingReadBack(Case):
    """A text literal as the trace writer (trace/morz_trace.cpp) quotes it,
    read back: every escape the format has, one row each."""

    ROWS = [b"morZ0", b'say "hi"', b"C:\\drivers\\morz", b"line\nnext", b"cr\r", b"tab\there",
            b"\x01\x1f", b"del\x7f", b"\xc3\xa9t\xc3\xa9", b"\\x41 is not A", b"\\\"", b""]

    def read_back(self, literal):
        line = "5 main call xChannelOpen(0x1, %s, 0, 0x2) = 0x00000000 5us -> text=%s\n" % (literal, literal)
        trace = self.write("quoted.trace", b"# morz-trace 1 sim pid=1\n" + line.encode("ascii"))
        trace_events, _, _ = self.convert(trace)
        call = [e for e in trace_events["traceEvents"] if e.get("name") == "xChannelOpen"][0]
        self.assertEqual(call["args"]["outputs"]["text"], literal)
        self.assertEqual(call["args"]["arguments"][1], literal)
        return morz_timeline.unquote(literal)

    def test_the_writers_literals(self):
        tool = os.environ.get("MORZ_TIMELINE_QUOTE")
        if not tool:
            self.skipTest("MORZ_TIMELINE_QUOTE (the quoting tool's path) is not set")
        for text in self.ROWS:
            with self.subTest(text):
                literal = subprocess.run([tool], input=text, stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(self.read_back(literal.decode("ascii")), text)

    def test_literals_as_written(self):
        rows = [(r'"a\\b"', b"a\\b"), (r'"\"\\\n\r\t"', b'"\\\n\r\t'), (r'"\x7F\xff"', b"\x7f\xff")]
        for literal, text in rows:
            with self.subTest(literal):
                self.assertEqual(self.read_back(literal), text)


class PixelGrouping(Case):
    """What a pixel column shows, apart from the SVG text."""

    def test_a_failed_call_among_many_in_one_pixel(self):
        panel = morz_timeline.PanelData("overview", morz_timeline.Scale(0, 10000000))
        line = 2
        for i in range(1000):
            ok = i != 500
            call = morz_timeline.Call(line, 1000 + i, "main", "xChannelIORead", (), "0x00000000" if ok else "0x00000001",
                                      1, (), False)
            panel.add(morz_timeline.Slice(call, 0, call.t + 1, False))
            line += 1
        (group,) = morz_timeline.group_cells(panel.cells[("main", 0, "call")], panel.scale.us_per_px(), "call")
        self.assertEqual((group.count, group.failed, len(group.cells)), (1000, 1, 1))
        # Busy 1000 us of the column's 6.6 ms: a low density, not a solid bar.
        self.assertAlmostEqual(group.cells[0][1], 1000 * panel.scale.rate, places=6)
        (wrong,) = panel.wrong(("main", 0))
        self.assertEqual(wrong.count, 1)
        self.assertGreaterEqual(wrong.x1 - wrong.x0, morz_timeline.WRONG_PX)

    def test_folded_pauses(self):
        pause = morz_timeline.Pause(1000, 901000, "a", "b", 1)
        scale = morz_timeline.Scale(0, 1000000, [pause])
        left, width = morz_timeline.LEFT, morz_timeline.PLOT
        self.assertEqual(scale.x(0), left)
        self.assertAlmostEqual(scale.x(901000) - scale.x(1000), morz_timeline.BREAK_PX)
        self.assertAlmostEqual(scale.x(1000000), left + width)
        self.assertLess(scale.x(1000), scale.x(2000))

    def test_which_pauses_are_folded(self):
        # Only a pause that would be wider than two breaks unfolded; the
        # breaks a third of the width at most.
        rows = [("one long among short ones", [5000000] + [100000] * 90, 20000000, [5000000]),
                ("more long ones than breaks", [1000000] * 20, 25000000,
                 [1000000] * (morz_timeline.PLOT // 3 // morz_timeline.BREAK_PX))]
        for name, lengths, end, folded in rows:
            with self.subTest(name):
                summary = morz_timeline.RunSummary(morz_timeline.Header(1, "sim", 1), 1, 50000)
                t = 0
                for length in lengths:
                    summary.add(morz_timeline.Pause(t, t + length, "a", "b", 1))
                    t += length + 1000
                summary.end = end
                summary.finish(0)
                self.assertEqual([p.end - p.t for p in summary.folds], folded)

    def test_labels_stacked(self):
        rows = [([(0, 50), (10, 50), (70, 20)], 12, [0, 1, 0]),
                ([(0, 50), (10, 50), (70, 20)], 1, [0, None, 0]),
                ([(0, 50), (52, 10)], 12, [0, 1])]
        for items, lines, placed in rows:
            self.assertEqual(morz_timeline.stack_labels(items, lines), placed)


class ALongCyclicRun(Case):
    """A synthetic cyclic run (the benchmark's trace) of two minutes."""

    def test_detail_a_few_cycles_and_failures_on_top(self):
        import bench_timeline
        trace = os.path.join(self.dir, "long.trace")
        bench_timeline.write_trace(trace, 2)
        trace_events, root, _ = self.convert(trace)
        self.assertWhatWentWrongShows(trace_events, root)
        events = trace_events["traceEvents"]
        first_failed = min(e["ts"] for e in events if "failed" in e.get("cat", ""))
        detail = panels(root)["detail"]
        t0, t1 = int(detail.get("data-t0")), int(detail.get("data-t1"))
        self.assertLessEqual(t1 - t0, 10 * bench_timeline.CYCLE_US)
        self.assertTrue(t0 <= first_failed <= t1)
        # The overview gathers the cycles' calls as a density, low where
        # the calls are short.
        main = lanes(panels(root)["overview"])["main"]
        self.assertTrue(groups(main, "group", "ok"))
        self.assertLabelsApart(root)

    def test_a_cycle_without_the_boards_word_for_it(self):
        # The checking layer's trace has no power-on line: the cycle is
        # the interval at which the program's calls come.
        import bench_timeline
        trace = os.path.join(self.dir, "long.trace")
        bench_timeline.write_trace(trace, 1)
        with open(trace, encoding="ascii") as f:
            lines = [l for l in f if " board " not in l]
        check = self.write("check.trace", ("# morz-trace 1 check pid=5\n" + "".join(lines[1:])).encode("ascii"))
        _, root, _ = self.convert(check)
        detail = panels(root)["detail"]
        self.assertLessEqual(int(detail.get("data-t1")) - int(detail.get("data-t0")),
                             10 * bench_timeline.CYCLE_US)


class DocsPictureIsWhatTheCommandMakes(Case):
    def test_committed_picture(self):
        stem = os.path.join(self.dir, "normal_road")
        r = run_converter(DOCS_TRACE, "-o", stem)
        self.assertEqual(r.returncode, 0, r.stderr)
        for suffix in (".svg", ".json"):
            with open(stem + suffix, "rb") as made, open(DOCS_STEM + suffix, "rb") as committed:
                self.assertTrue(made.read() == committed.read(),
                                "docs/normal_road%s is not what the converter makes of docs/normal_road.trace; "
                                "remake it with: python3 tools/timeline/morz_timeline.py docs/normal_road.trace "
                                "-o docs/normal_road" % suffix)
        self.assertSelfContained(DOCS_SVG)
        self.assertLabelsApart(ET.parse(DOCS_SVG).getroot())
        with open(DOCS_STEM + ".json", encoding="utf-8") as f:
            self.assertWhatWentWrongShows(json.load(f), ET.parse(DOCS_SVG).getroot())


class TimelineEndToEnd(Case):
    """The program against the simulated board (and through the checking
    layer against the hostile driver), its trace to both files."""

    def run_program(self, variable, settings, program="MORZ_TIMELINE_DEMO"):
        demo = os.environ.get(program)
        if not demo or not os.path.exists(demo):
            self.skipTest("%s (the program's path) is not set or not built" % program)
        trace = os.path.join(self.dir, "run.trace")
        env = dict((k, v) for k, v in os.environ.items() if not k.startswith("MORZ_"))
        env.update(settings)
        env[variable] = trace
        r = subprocess.run([demo], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        # A sanitizer build reports on standard error.
        self.assertNotIn(b"Sanitizer", r.stderr)
        return trace, r

    def test_injected_faults_show(self):
        trace, r = self.run_program("MORZ_SIM_TRACE", {"MORZ_SIM_FAULTS": "xChannelIORead@3=0x800C0003, "
                                                       "bus-drop@xChannelBusState#1=recover:200ms"})
        trace_events, root, _ = self.convert(trace)
        self.assertWhatWentWrongShows(trace_events, root)
        self.assertTrue(groups(root, "wrong", "injected"))
        self.assertLabelsApart(root)

    def test_the_checking_layers_trace_of_the_hostile_driver(self):
        hostile = os.environ.get("MORZ_TIMELINE_HOSTILE")
        if not hostile or not os.path.exists(hostile):
            self.skipTest("MORZ_TIMELINE_HOSTILE (the hostile driver) is not set or not built")
        trace, r = self.run_program("MORZ_CHECK_TRACE", {"MORZ_CHECK_DRIVER": hostile, "MORZ_HOSTILE_TEXT": "nonul",
                                                         "MORZ_HOSTILE_CALLBACK_STALE": "1"},
                                    "MORZ_TIMELINE_CHECK_DEMO")
        trace_events, root, _ = self.convert(trace)
        self.assertWhatWentWrongShows(trace_events, root)
        checks = [g for view in panels(root).values() for g in groups(lanes(view)["checks"], "mark", "check")]
        self.assertTrue(checks)
        self.assertLabelsApart(root)

    def test_a_normal_run_becomes_a_picture(self):
        trace, r = self.run_program("MORZ_SIM_TRACE", {})
        self.assertEqual(r.returncode, 0, r.stderr)
        # Nothing on standard error (a sanitizer build reports there).
        self.assertEqual(r.stderr, b"")
        trace_events, root, _ = self.convert(trace)
        self.assertWhatWentWrongShows(trace_events, root)
        events = trace_events["traceEvents"]
        names = dict((e["tid"], e["args"]["name"]) for e in events if e["name"] == "thread_name")
        self.assertEqual(sorted(names.values()), ["board", "driver", "main"])
        tid = dict((v, k) for k, v in names.items())
        slices = [e for e in events if e["ph"] == "X"]
        calls = set(e["name"] for e in slices if e["cat"].startswith("call") and e["tid"] == tid["main"])
        for entry in ("morZInitDriver", "xSysdevicePutPacket", "xChannelIORead", "xChannelRegisterNotification",
                      "xChannelBusState", "morZDeinitDriver"):
            self.assertIn(entry, calls)
        self.assertTrue([e for e in slices if e["cat"] == "callback" and e["tid"] == tid["driver"]])
        self.assertTrue([e for e in slices if e["name"] == "xChannelSyncState" and e["tid"] == tid["driver"]])
        self.assertProperlyNested(events)
        # The program's pauses: a second before the cyclic I/O, then one
        # between its cycles; each at least the time it sleeps.
        pauses = [e["dur"] for e in slices if e["cat"] == "pause"]
        self.assertGreaterEqual(len(pauses), 10)
        self.assertGreaterEqual(max(pauses), 900000)
        # The detail view shows the event demonstration.
        detail = panels(root)["detail"]
        register = min(e["ts"] for e in slices if e["name"] == "xChannelRegisterNotification")
        self.assertTrue(int(detail.get("data-t0")) <= register <= int(detail.get("data-t1")))
        self.assertTrue(groups(lanes(detail)["driver"], "bar", "callback"))
        self.assertLabelsApart(root)


if __name__ == "__main__":
    unittest.main()
