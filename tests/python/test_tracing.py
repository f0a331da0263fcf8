"""The `_tracing` submodule: exporters and processors, the process-wide switch, tracers and spans.

Spans are read back from an `OstreamExporter`, whose text has one block per span. Tests that need the
unconfigured state run in a fresh interpreter; the others configure tracing anew first.
"""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import oxmira.core as core

tracing = core._core._tracing

_here = os.path.dirname(os.path.abspath(__file__))
_python_dir = os.path.abspath(os.environ.get("OXMIRA_PYTHON_DIR", os.path.join(_here, "..", "..", "build", "python")))
_peer = os.environ.get("OXMIRA_TEST_PEER", os.path.join(os.path.dirname(_python_dir), "tests", "peer", "test-peer"))


def _fresh_python(code):
    environment = dict(os.environ, PYTHONPATH=_python_dir)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, timeout=120)


def parse_spans(text):
    """The exported spans as dictionaries: the scalar lines, plus attributes, events and resources."""
    spans = []
    span = None
    section = None
    event = None
    for line in text.splitlines():
        if line == "{":
            span = {"attributes": {}, "events": [], "resources": {}}
        elif line == "}":
            spans.append(span)
            span = None
        elif line == "\t{":
            event = {"attributes": {}}
        elif line == "\t}":
            span["events"].append(event)
            event = None
        elif event is not None:
            if line.startswith("\t\t"):
                key, value = line[2:].split(": ", 1)
                event["attributes"][key] = value
            else:
                key, _, value = line.strip().partition(":")
                if key.strip() != "attributes":
                    event[key.strip()] = value.strip()
        elif line.startswith("\t"):
            key, value = line[1:].split(": ", 1)
            span[section][key] = value
        else:
            key, _, value = line.strip().partition(":")
            key = key.strip()
            if key in ("attributes", "events", "resources"):
                section = key
            else:
                span[key] = value.strip()
    return spans


@pytest.fixture
def exporter():
    """Tracing configured anew over a stream exporter; shut down afterwards."""
    ostream = tracing.OstreamExporter()
    tracing.configure({"service.name": "pytest"}, tracing.BatchSpanProcessor(ostream, 2048, 5000, 512))
    yield ostream
    tracing.shutdown()


def flushed(ostream):
    tracing.force_flush()
    return parse_spans(ostream.read_traces())


def by_name(spans):
    return {span["name"]: span for span in spans}


def test_unconfigured_tracing_is_a_no_op():
    result = _fresh_python("""
        import oxmira.core as core
        t = core._core._tracing
        tracer = t.get_tracer("a", "1")
        assert type(tracer) is t.NoopTracer and tracer is t.get_tracer("b")
        t.enable_tracing()
        assert t.get_tracer("c") is tracer
        t.force_flush(); t.shutdown(); t.disable_tracing()
        span = tracer.start_span("x", {"k": 1})
        assert type(span) is t.NoopSpan and span is tracer.start_span("y")
        with tracer.start_span("z") as inner:
            assert inner is span
            inner.set_attribute("k", 1); inner.add_event("e"); inner.add_event("e", {"k": 2})
            inner.register_error("bad")
        assert type(tracer.get_current_span()) is t.NoopSpan
        own = t.TelemetryTracer("mine", "2")
        assert type(own.start_span("s")) is t.NoopSpan
        assert type(t.NoopTracer("n").start_span("s", span)) is t.NoopSpan
        # A no-op tracer stays one after tracing is switched on.
        ostream = t.OstreamExporter()
        t.configure({}, t.BatchSpanProcessor(ostream, 10, 10, 10))
        assert type(tracer.start_span("late")) is t.NoopSpan
        assert type(t.get_tracer("now")) is t.TelemetryTracer
        t.force_flush()
        assert ostream.read_traces() == ""
    """)
    assert result.returncode == 0, result.stderr


def test_spans_reach_the_stream_with_the_converted_resource():
    ostream = tracing.OstreamExporter()
    resource = {1: "int key", "list": [1, 2], "i": 42, "b": True, "f": 0.5, "s": "text", "none": None}
    tracing.configure(resource, tracing.BatchSpanProcessor(ostream, 2048, 5000, 512))
    try:
        tracer = tracing.get_tracer("tests", "0.1")
        assert type(tracer) is tracing.TelemetryTracer
        span = tracer.start_span("work", {"n": 3, 7: "skipped"})
        assert type(span) is tracing.TelemetrySpan
        span.end()
        spans = flushed(ostream)
        assert [s["name"] for s in spans] == ["work"]
        assert spans[0]["scope"] == "tests" and spans[0]["scope_version"] == "0.1"
        assert spans[0]["attributes"] == {"n": "3"}
        # Exactly the text, integer, boolean and float entries, with their kinds.
        assert spans[0]["resources"] == {"b": "true", "f": "0.5", "i": "42", "s": "text"}
        ostream.clear_traces()
        assert ostream.read_traces() == ""
    finally:
        tracing.shutdown()


def test_bad_arguments_are_refused():
    ostream = tracing.OstreamExporter()
    cases = [
        lambda: tracing.BatchSpanProcessor(ostream, 2048, 65536, 512),
        lambda: tracing.BatchSpanProcessor(ostream, -1, 5000, 512),
        lambda: tracing.BatchSpanProcessor(ostream, 2048.0, 5000, 512),
        lambda: tracing.BatchSpanProcessor(None, 2048, 5000, 512),
        lambda: tracing.configure({}, None),
        lambda: tracing.configure({}, ostream),
        lambda: tracing.configure([], tracing.BatchSpanProcessor(ostream, 1, 1, 1)),
        lambda: tracing.SpanExporter(),
        lambda: tracing.SpanProcessor(),
        lambda: tracing.get_tracer(None),
    ]
    for case in cases:
        with pytest.raises(TypeError):
            case()


def test_attributes_events_and_errors(exporter):
    tracer = tracing.get_tracer("tests")
    span = tracer.start_span("annotated")
    for value in (None, [1], {"a": 1}, object()):
        span.set_attribute("ignored", value)
    span.set_attribute("flag", True)
    span.set_attribute("count", 5)
    span.set_attribute("ratio", 2.5)
    span.set_attribute("count", 6)
    # The binding's cast error (a CoreError where the error classes translate it).
    with pytest.raises((RuntimeError, getattr(getattr(core, "errors", None), "CoreError", RuntimeError))):
        span.set_attribute("huge", 2 ** 63)
    span.add_event("plain")
    span.add_event("detailed", {"k": "v", "n": -1, 3: "skipped", "l": []})
    span.register_error("it failed")
    # The error leaves the span open: nothing is exported until it ends.
    assert flushed(exporter) == []
    span.end()
    span.end()
    [done] = flushed(exporter)
    assert done["attributes"] == {"flag": "true", "count": "6", "ratio": "2.5"}
    assert [e["name"] for e in done["events"]] == ["plain", "detailed"]
    assert done["events"][1]["attributes"] == {"k": "v", "n": "-1"}
    assert done["status"] == "Error" and done["description"] == "it failed"
    assert done["resources"] == {"service.name": "pytest"}


def test_a_with_block_left_by_an_exception_marks_the_span(exporter):
    tracer = tracing.get_tracer("tests")
    with pytest.raises(ValueError, match="boom"):
        with tracer.start_span("failing") as span:
            assert type(span) is tracing.TelemetrySpan
            raise ValueError("boom")
    with tracer.start_span("fine"):
        pass
    spans = by_name(flushed(exporter))
    assert spans["failing"]["status"] == "Error"
    assert "ValueError: boom" in exporter.read_traces()
    assert "Traceback" in spans["failing"]["description"]
    assert spans["fine"]["status"] == "Unset"


def test_parents_explicit_active_and_across_threads(exporter):
    tracer = tracing.get_tracer("tests")
    noop = tracing.NoopTracer("n").start_span("noop")
    with tracer.start_span("outer") as outer:
        with tracer.start_span("nested"):
            pass
        # A no-op parent names no span: the active span is the parent.
        tracer.start_span("under noop", {"k": 1}, noop).end()
        current = tracer.get_current_span()
        assert type(current) is tracing.TelemetrySpan and current is not outer
        current.set_attribute("via current", True)
        # Dropping the wrapper ends its activation; ending it would end the outer span itself.
        del current

        def elsewhere():
            tracer.start_span("explicit", outer).end()
            tracer.start_span("orphan").end()
        thread = threading.Thread(target=elsewhere)
        thread.start()
        thread.join()
    # Without an active span, the current span is the invalid one: spans under it are roots.
    invalid = tracer.get_current_span()
    tracer.start_span("root under invalid").end()
    invalid.end()
    spans = by_name(flushed(exporter))
    outer_id = spans["outer"]["span_id"]
    assert spans["outer"]["attributes"] == {"via current": "true"}
    for child in ("nested", "under noop", "explicit"):
        assert spans[child]["parent_span_id"] == outer_id, child
        assert spans[child]["trace_id"] == spans["outer"]["trace_id"]
    for root in ("outer", "orphan", "root under invalid"):
        assert set(spans[root]["parent_span_id"]) == {"0"}, root


def test_spans_ended_out_of_order_or_on_another_thread_do_no_harm(exporter):
    tracer = tracing.get_tracer("tests")
    a = tracer.start_span("a")
    b = tracer.start_span("b")
    a.end()  # out of order: b stays the active span
    tracer.start_span("after a").end()
    # b ends on another thread; this thread has no active span any more then.
    ender = threading.Thread(target=b.end)
    ender.start()
    ender.join()
    tracer.start_span("after b").end()
    # A span whose object dies on another thread detaches there, harmlessly.
    holder = [tracer.start_span("dropped elsewhere")]
    dropper = threading.Thread(target=holder.clear)
    dropper.start()
    dropper.join()
    tracer.start_span("after drop").end()
    spans = by_name(flushed(exporter))
    assert spans["b"]["parent_span_id"] == spans["a"]["span_id"]
    assert spans["after a"]["parent_span_id"] == spans["b"]["span_id"]
    assert set(spans["after b"]["parent_span_id"]) == {"0"}
    assert set(spans["after drop"]["parent_span_id"]) == {"0"}
    assert "dropped elsewhere" in spans


def test_switching_off_and_shutting_down(exporter):
    tracer = tracing.get_tracer("tests")
    tracing.disable_tracing()
    assert type(tracer.start_span("while off")) is tracing.NoopSpan
    assert type(tracing.get_tracer("off")) is tracing.NoopTracer
    tracing.enable_tracing()
    tracer.start_span("on again").end()
    assert [s["name"] for s in flushed(exporter)] == ["on again"]
    tracing.shutdown()
    tracing.shutdown()
    assert type(tracer.start_span("after shutdown")) is tracing.NoopSpan
    # Enabled again after shutdown: spans go to the provider that is shut down, and are dropped.
    tracing.enable_tracing()
    tracer.start_span("dropped").end()
    tracing.force_flush()
    assert "dropped" not in exporter.read_traces()


def test_one_exporter_serves_several_processors_and_outlives_them():
    ostream = tracing.OstreamExporter()
    first = tracing.BatchSpanProcessor(ostream, 100, 1, 10)
    tracing.configure({"run": 1}, first)
    tracer = tracing.get_tracer("tests")
    open_span = tracer.start_span("from first")
    # A second configure releases the first processor while a span of it is still open.
    tracing.configure({"run": 2}, tracing.BatchSpanProcessor(ostream, 100, 1, 10))
    del first
    open_span.end()
    tracer.start_span("from second").end()
    spans = by_name(flushed(ostream))
    assert spans["from second"]["resources"] == {"run": "2"}
    tracing.shutdown()
    # Exporter and processor objects may go before the provider that uses them.
    lonely = tracing.OstreamExporter()
    tracing.configure({}, tracing.BatchSpanProcessor(lonely, 10, 10, 0))
    del lonely
    tracing.get_tracer("tests").start_span("into a stream nobody reads").end()
    tracing.force_flush()
    tracing.shutdown()


def _start_peer():
    process = subprocess.Popen([_peer, "--front", "binmsg", "--devices", "dev1234"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    ready = process.stdout.readline().split()
    assert ready and ready[0] == "READY", ready
    ports = dict(item.split("=", 1) for item in ready[1:])
    return process, int(ports["front"])


@pytest.mark.skipif(not hasattr(core, "vxDAQServer"), reason="needs the server class")
def test_debug_routes_the_system_spans_with_merged_resources():
    result = _fresh_python(f"""
        import subprocess, sys
        sys.path.insert(0, {_here!r})
        from test_tracing import _start_peer, parse_spans
        import oxmira.core as core
        t = core._core._tracing
        peer, port = _start_peer()
        try:
            server = core.vxDAQServer("127.0.0.1", port, 6)
            for merge in (True, False):
                ostream = t.OstreamExporter()
                t.configure({{"service.name": "mine", "lab": "b12"}}, t.BatchSpanProcessor(ostream, 2048, 5000, 512),
                            debug=True, merge_attributes=merge)
                with t.get_tracer("py").start_span("outer") as outer:
                    server.getInt("/dev1234/demods/0/enable")
                t.force_flush()
                spans = parse_spans(ostream.read_traces())
                outer = [s for s in spans if s["name"] == "outer"][0]
                internal = [s for s in spans if s["name"] != "outer"]
                assert internal, ostream.read_traces()
                assert outer["resources"] == {{"service.name": "mine", "lab": "b12"}}
                for span in internal:
                    assert span["trace_id"] == outer["trace_id"]
                    assert span["resources"]["service.name"] == "kestro"
                    assert ("lab" in span["resources"]) == merge
                assert any(s["parent_span_id"] == outer["span_id"] for s in internal)
            # Switched off with debug: the system's spans stop as well.
            t.disable_tracing()
            ostream.clear_traces()
            server.getInt("/dev1234/demods/0/enable")
            t.force_flush()
            assert ostream.read_traces() == ""
        finally:
            peer.stdin.close()
            peer.wait(timeout=20)
    """)
    assert result.returncode == 0, result.stdout + result.stderr
