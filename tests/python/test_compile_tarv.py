"""compile_tarv and _compile_tarv: arguments, results, the hand-over to a separately installed compiler
package, errors, and other Python threads running while a program compiles."""
import os
import sys
import textwrap
import threading
import time
import warnings

import pytest

from conftest import run_python, sanitizer_loaded

import oxmira.core as core

PROGRAM = "wave w = zeros(64);\nplayWave(w);\nsetTrigger(1);\n"


@pytest.fixture(autouse=True)
def _home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))


def test_returns_bytes_and_the_summary():
    image, output = core._compile_tarv(PROGRAM, "KVTYS4")
    assert isinstance(image, bytes) and len(image) % 4 == 0 and image[:4] == b"\x7fELF"
    assert set(output) == {"messages", "maxelfsize", "wavemem"}
    assert output["messages"] == "" and output["maxelfsize"] == 0x80000000
    as_list, _ = core._compile_tarv(PROGRAM, "WKFEB8", ["ME", "PC"], 0, samplerate=2.4e9, filename="x")
    as_text, _ = core._compile_tarv(PROGRAM, "WKFEB8", "ME\nPC\n", 0, samplerate=2.4e9, filename="x")
    assert as_list == as_text


@pytest.mark.parametrize("kwargs, code, text", [
    ({"sequencer": None}, 0x801F, "'sequencer' must be one of 'qa', 'sg', or 'auto'."),
    ({"samplerate": 2.0e9}, 0x801F, "'samplerate' is relevant for WKFEB only."),
    ({"waveforms": "../x.csv"}, 0x801F, "must name a file inside the waveform folder"),
    # A misspelt keyword is refused, not ignored, naming the keywords that exist.
    ({"wavpath": "/nonexistent"}, 0x801F,
     "Unknown keyword argument 'wavpath'; the keyword arguments are 'filename', 'pipeliner', 'samplerate', "
     "'sequencer', 'waveforms', 'wavepath'."),
    ({"samplrate": 2.4e9, "filename": "x"}, 0x801F, "Unknown keyword argument 'samplrate';"),
])
def test_bad_keywords_are_bad_requests(kwargs, code, text):
    with pytest.raises(core.errors.CoreError) as caught:
        core._compile_tarv(PROGRAM, "KVTYS4", **kwargs)
    assert caught.value.code == code and text in str(caught.value)


@pytest.mark.parametrize("compile_", [core.compile_tarv, core._compile_tarv], ids=["compile_tarv", "_compile_tarv"])
def test_a_misspelt_keyword_is_an_invalid_argument_of_either_function(compile_):
    with pytest.raises(core.errors.InvalidArgumentError, match="^Unknown keyword argument 'wavpath'; "):
        compile_(PROGRAM, "KVTEN", wavpath="/nonexistent")


@pytest.mark.parametrize("index, shown", [(-1, "-1"), (2**31, "2147483648"), (2**70, str(2**70))])
@pytest.mark.parametrize("compile_", [core.compile_tarv, core._compile_tarv], ids=["compile_tarv", "_compile_tarv"])
def test_an_index_out_of_range_is_a_value_error(compile_, index, shown):
    with pytest.raises(core.errors.ValueError) as caught:
        compile_(PROGRAM, "KVTYS4", "", index)
    assert str(caught.value) == f"index must be from 0 to 2147483647, got {shown}." and caught.value.code == 0x801F
    # Given by keyword too.
    with pytest.raises(core.errors.ValueError):
        compile_(PROGRAM, "KVTYS4", index=index)


def test_a_failed_compile_names_the_report():
    with pytest.raises(core.errors.CoreError) as caught:
        core.compile_tarv("setTrigger(1)\n", "KVTYS4")
    assert str(caught.value).startswith("Compilation failed: Compiler Error (line: ")
    assert caught.value.code == 0x8000


@pytest.mark.parametrize("options, index, text", [
    ("AWG\nNOPE", 0, "Unknown device option(s) 'NOPE' ignored; the device options are 10G, 4RV, AWG, BIK, "),
    ("AWG", 1, "AWG core 1 of a KVTEN is that of its signal output sigout1: an instrument with one signal output "
               "has core 0 only, and the AWG module refuses another there"),
], ids=["an unknown option", "a core beyond the first"])
def test_what_the_device_ignores_or_may_lack_compiles_with_a_warning(options, index, text):
    program = "wave w = zeros(64);\nplayWave(w);\n"
    with pytest.warns(UserWarning) as caught:
        image, output = core.compile_tarv(program, "KVTEN", options, index)
    assert [str(warning.message)[:len(text)] for warning in caught] == [text]
    assert output["messages"].startswith("Warning: " + text)
    assert image[:4] == b"\x7fELF"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        core.compile_tarv(program, "KVTEN", "awg\n", 0)


def test_an_unknown_name_in_a_calls_arguments_is_its_one_error():
    # The call itself is not refused as well for an argument fewer than it was given.
    with pytest.raises(core.errors.CoreError) as caught:
        core._compile_tarv("wave w = zeros(64);\nplayWave(nope);\n", "KVTYS4")
    assert str(caught.value) == "Compilation failed: Compiler Error (line: 2): tried to access unknown variable 'nope'\n"


# (program, the report's one line): a mistake is reported once, in the program's words, at a line it has.
ONE_ERROR_ROWS = {
    "an unknown function": ("wave w = guass(1000, 500, 100);\nplayWave(w);\n",
                            "Compiler Error (line: 1): calling unknown function 'guass'"),
    "too few arguments": ("wave w = gauss(1000);\nplayWave(w);\n",
                          "Compiler Error (line: 1): function 'gauss' expects 3 argument(s), 1 argument(s) given"),
    "a negative length": ("wave w = gauss(-1000, 500, 100);\nplayWave(w);\n",
                          "Compiler Error (line: 1): argument 1 (length) of gauss must be positive"),
    "a missing file": ("wave w = \"nosuchfile\";\nplayWave(w);\n",
                       "Compiler Error (line: 1): no waveform with the name 'nosuchfile' found"),
    "a missing brace": ("while (true) {\n  playWave(zeros(64));\n",
                        "Compiler Error (line: 2): syntax error, unexpected end of the program, expecting '}'"),
}


@pytest.mark.parametrize("program, line", ONE_ERROR_ROWS.values(), ids=ONE_ERROR_ROWS.keys())
def test_a_mistake_is_its_one_error_in_the_programs_words(program, line):
    # Before, each failed wave line was followed by "Compiler Error (line: 2): tried to access uninitialized
    # waveform", and the missing brace said "syntax error, unexpected $end" at line 3.
    with pytest.raises(core.errors.CoreError) as caught:
        core._compile_tarv(program, "KVTYS4")
    assert str(caught.value) == f"Compilation failed: {line}\n"


def test_a_warning_names_the_waveform_as_the_program_does():
    # Before: "waveform '__gauss_1_1' size 1000 ...".
    _, output = core._compile_tarv("wave w = gauss(1000, 500, 100);\nplayWave(w);\n", "KVTYS4")
    assert output["messages"] == ("Warning (line: 2): waveform 'w' size 1000 is not aligned to 16 samples and will "
                                  "be zero-extended to 1008 samples\n")


def test_a_waveform_file_that_cannot_be_read_ends_the_call_at_once(tmp_path):
    os.mkfifo(tmp_path / "pipe.wave")
    with pytest.raises(core.errors.CoreError) as caught:
        core._compile_tarv(PROGRAM, "KVTYS4", wavepath=str(tmp_path), waveforms="pipe.wave")
    assert str(caught.value) == (
        f"Compilation failed: Waveform file '{tmp_path}/pipe.wave' cannot be read: it is a pipe, not a file")


# (model, keyword arguments, whether each sum is played, the line its bound ends the compile at, the bound, the
# waveforms held beyond the four named). Each line holds one waveform of 500 kSa, its sum; its other two (the
# shared ones(500000) and its scaled one) go once the line is over: 256 wave memories of 192 Ki samples end it at
# the 96th line, 256 of 512 Ki at the 523rd (the sum of the 262nd wave line, each also played).
LARGE_WAVEFORM_ROWS = [
    ("KVTYS4", {}, False, 96, 50331648, 96),
    ("WKFEB8", {"samplerate": 2.4e9}, True, 523, 134217728, 264),
]


@pytest.mark.parametrize("model, kwargs, played, line, bound, more", LARGE_WAVEFORM_ROWS,
                         ids=[row[0] for row in LARGE_WAVEFORM_ROWS])
def test_a_program_whose_waveforms_pass_the_bound_ends_with_its_message(model, kwargs, played, line, bound, more):
    # 1,500 such lines grew by some 18 MB a line until the host was killed. The child's address space is limited
    # so that a compile without the bound runs out of memory there, not on the machine; a sanitizer's runtime
    # needs an address space of its own, and compiles a few lines past the bound instead.
    sanitized = sanitizer_loaded()
    if sanitized and played:
        pytest.skip("the smaller row serves under a sanitizer")
    lines = line + 5 if sanitized else 1500
    result = run_python(f"""
        import resource, time
        if not {sanitized}:
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import oxmira.core as core
        text = ""
        for i in range({lines}):
            text += f"wave w{{i}} = add(ones(500000) * 0.5, ones(500000) * {{0.25 + i * 1e-4}});\\n"
            if {played}:
                text += f"playWave(w{{i}});\\n"
        start = time.monotonic()
        try:
            core._compile_tarv(text, {model!r}, **{kwargs!r})
        except Exception as failure:
            print(type(failure).__name__, hex(getattr(failure, "code", 0)))
            print(str(failure).splitlines()[0])
        print(time.monotonic() - start)
        """, timeout=300)
    assert result.returncode == 0, result.stderr
    kind, first, seconds = result.stdout.splitlines()
    assert kind == "CoreError 0x8000"
    # The new sum, or the scaled ones(500000) before it.
    making = "a new one made by add" if model == "KVTYS4" else "a new one made by scale"
    assert first == (f"Compilation failed: Compiler Error (line: {line}): the waveforms the program holds would "
                     f"pass {bound} samples together with {making} of 500000 samples, the most one compilation "
                     f"keeps for a device whose wave memory holds {bound // 256} samples; the largest held: "
                     f"w0 (500000 samples), w1 (500000 samples), w2 (500000 samples), w3 (500000 samples) and "
                     f"{more} more of {more * 500000} samples; make fewer or shorter waveforms")
    assert float(seconds) < 60


# Each builds one waveform by hundreds or thousands of steps, each step's waveform taking the place of the one
# before, and makes more samples in all than the 48 Mi a compilation holds on a KVTYS4 (79, 128 and 59 M): they
# were refused at their loop's line holding 500 MB (before the bound they compiled holding 1.1 to 1.4 GB).
WAVEFORM_STEPS = {
    "200 sums": "cvar i;\nwave w = zeros(196608);\n"
                "for (i = 0; i < 200; i++) w = add(w, sine(196608, 0.004, 0, i + 1));\nplayWave(w);\n",
    "2000 joined pulses": "cvar i;\nwave w = gauss(64, 32, 8);\n"
                          "for (i = 1; i < 2000; i++) w = join(w, gauss(64, 32, 8));\nplayWave(w);\n",
    "300 scalings": "cvar i;\nwave w = sine(196608, 1.0, 0, 10);\nfor (i = 0; i < 300; i++) w = w * 0.999;\n"
                    "playWave(w);\n",
}


@pytest.mark.parametrize("program", WAVEFORM_STEPS.values(), ids=WAVEFORM_STEPS.keys())
def test_a_waveform_built_by_many_steps_compiles_holding_its_last_steps(program):
    result = run_python(f"""
        import resource
        import oxmira.core as core
        image, output = core._compile_tarv({program!r}, "KVTYS4")
        print(image[:4] == b"\\x7fELF", repr(output["messages"]))
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10)
        """, timeout=300)
    assert result.returncode == 0, result.stderr
    compiled, peak = result.stdout.splitlines()
    assert compiled == "True ''"
    # Some 100 MiB with the interpreter; a sanitizer's runtime holds freed memory back for a while.
    if not sanitizer_loaded():
        assert int(peak) < 384


def _fake_package(tmp_path, version, body):
    package = tmp_path / "fake" / "oxmira" / "tarv_compiler"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(f"__version__ = {version!r}\n" + textwrap.dedent(body))
    return str(tmp_path / "fake")


@pytest.mark.parametrize("patch_delta, forwarded", [(0, True), (1, True), (-1, False)])
def test_hands_over_to_a_compatible_package(tmp_path, patch_delta, forwarded):
    year, month, patch = (int(part) for part in core.__version__.split(".")[:3])
    if patch + patch_delta < 0:
        pytest.skip("no lower patch level")
    fake = _fake_package(tmp_path, f"{year}.{month}.{patch + patch_delta}",
                         "def compile_tarv(*args, **kwargs):\n    return 'theirs'\n")
    result = run_python(f"""
        import sys, warnings
        sys.path.insert(0, {fake!r})
        import oxmira.core as core
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            result = core.compile_tarv({PROGRAM!r}, "KVTYS4")
        print(result if isinstance(result, str) else type(result).__name__)
        print([str(w.category.__name__) for w in seen])
        """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if forwarded:
        assert lines == ["theirs", "[]"]
    else:
        assert lines == ["tuple", "['UserWarning']"]


def test_package_runtime_error_becomes_core_error_and_absence_compiles_in_core(tmp_path):
    fake = _fake_package(tmp_path, core.__version__,
                         "def compile_tarv(*args, **kwargs):\n    raise RuntimeError('boom')\n")
    result = run_python(f"""
        import sys, warnings
        sys.path.insert(0, {fake!r})
        import oxmira.core as core
        try:
            core.compile_tarv("", "KVTYS4")
        except core.errors.CoreError as e:
            print(str(e), hex(e.code))
        print(type(core._compile_tarv({PROGRAM!r}, "KVTYS4")).__name__)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["boom 0x8000", "tuple"]
    warnings_off = run_python(f"""
        import warnings
        warnings.simplefilter("error")
        import oxmira.core as core
        print(type(core.compile_tarv({PROGRAM!r}, "KVTYS4")).__name__)
        """)
    assert warnings_off.returncode == 0, warnings_off.stderr
    assert warnings_off.stdout.split() == ["tuple"]


def test_other_threads_run_while_a_program_compiles():
    # About 7,000 instruction words: within the kind's limit, large enough to take a while.
    program = "".join(f"setUserReg(0, {i % 100});\n" for i in range(1000))
    count = 0
    done = threading.Event()

    def counter():
        nonlocal count
        while not done.is_set():
            count += 1
            time.sleep(0)  # lets the main thread take the interpreter back at once

    # The interpreter never takes itself from a thread within the hour: the counting thread counts during a
    # compile only if the compile lets it (it counts not at all while a call holds the interpreter). A busy machine
    # may not run that thread during one compile: compiles are repeated until it has.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(3600)
    thread = threading.Thread(target=counter, daemon=True)
    during = 0
    try:
        thread.start()
        deadline = time.monotonic() + 30
        while during == 0 and time.monotonic() < deadline:
            before = count
            core._compile_tarv(program, "KVTYS4")
            during = max(during, count - before)
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert during > 0
