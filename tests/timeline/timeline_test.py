#!/usr/bin/env python3
"""The timeline converter (tools/timeline/morz_timeline.py) run as users run
it: a small committed trace to both files, checked by their structure; bad
input refused without touching the outputs; the lenient corners of the
grammar; the README's picture; and a whole run of the program.

    python3 tests/timeline/timeline_test.py [TestClass ...]

The end-to-end class needs MORZ_TIMELINE_DEMO, the program's path (CTest
sets it).
"""

import json
import os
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
import morz_timeline  # noqa: E402  (for the width of a character)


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
        for lane in ("main", "driver", "thread-1"):
            self.assertEqual(len(groups(busy[lane], "bar", "callback")), 1, lane)
        row = lambda g: float(g.find(NS + "rect").get("y"))
        self.assertGreater(row(groups(busy["main"], "bar", "callback")[0]), row(put[0]))
        self.assertGreater(row(groups(busy["driver"], "bar", "call")[0]),
                           row(groups(busy["driver"], "bar", "callback")[0]))
        kinds = [c for g in groups(busy["board"], "mark") for c in classes(g) if c not in ("mark", "event")]
        self.assertEqual(kinds, ["mailbox", "notify", "other", "state"])
        checks = groups(busy["checks"], "mark", "check")
        self.assertEqual(len(checks), 1)
        self.assertIn("callback-registered callback: notification 2", title_of(checks[0]))

        legend = [t.text for g in root.iter(NS + "g") if "legend" in classes(g) for t in g.iter(NS + "text")]
        for entry in ("call", "failed call (status not 0)", "injected fault", "callback", "pause", "broken check"):
            self.assertIn(entry, legend)
        self.assertLabelsApart(root)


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
        trace_events, _, _ = self.convert(trace)
        events = trace_events["traceEvents"]
        self.assertProperlyNested(events)
        slices = [(e["name"], e["ts"], e["dur"], e["args"].get("trace_dur_us")) for e in events if e["ph"] == "X"]
        self.assertEqual(slices, [("notify(7)", 10, 5, None), ("xChannelSyncState", 12, 3, 9),
                                  ("notify(7)", 40, 5, None), ("xChannelSyncState", 40, 2, None)])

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


class TimelineEndToEnd(Case):
    """The program against the simulated board, its trace to both files."""

    def test_a_normal_run_becomes_a_picture(self):
        demo = os.environ.get("MORZ_TIMELINE_DEMO")
        if not demo:
            self.skipTest("MORZ_TIMELINE_DEMO (the program's path) is not set")
        trace = os.path.join(self.dir, "run.trace")
        env = dict((k, v) for k, v in os.environ.items() if not k.startswith("MORZ_"))
        env["MORZ_SIM_TRACE"] = trace
        r = subprocess.run([demo], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Nothing on standard error (a sanitizer build reports there).
        self.assertEqual(r.stderr, b"")
        trace_events, root, _ = self.convert(trace)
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
