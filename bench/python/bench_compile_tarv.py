"""Python's compile_tarv beside the same compile made from C++ in this process, on a 10,000-line program.

The baseline is compileTarv called straight from C++ through the test kit (`compile_tarv_native`: the same
text, device and keyword JSON, the interpreter lock released around the call as compile_tarv releases it).
Python's side is the public `oxmira.core.compile_tarv` with its keyword arguments, the span, the conversion of
the options, the keyword JSON and the result. Both are alternated in rounds, the order changing each round, so
that both meet the same load; each side's figure is the median of its rounds. Goal: Python at most 1.05 times
the C++ call. The program is the one of bench/api/common/compile_tarv_bench.cpp (kind 256, model DXREN, about
two instruction words a line).

Run from the build tree's package:
    OXMIRA_PYTHON_DIR=<build>/python /usr/bin/python3 bench/python/bench_compile_tarv.py [--rounds N]
The machine's load (os.getloadavg) is printed at the start and the end.
"""
import json
import os
import statistics
import sys
import time

_python_dir = os.environ.get("OXMIRA_PYTHON_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                               "python"))
# The test-only companion lives in its own folder beside the package.
sys.path[0:0] = [_python_dir, os.path.join(os.path.dirname(os.path.abspath(_python_dir)), "python-testkit")]
import oxmira.core as core  # noqa: E402
import _core_testkit as kit  # noqa: E402

DEVICE = "DXREN"
KWARGS = {"waveforms": ""}
SHARED_WAVES = 8
GOAL = 1.05


def program(lines):
    """Ten-line blocks, as the C++ benchmark builds them."""
    text = [f"wave s{w} = gauss(128, 64, {8 + w}) * 0.5;\n" for w in range(SHARED_WAVES)]
    text += ["var acc = 0;\n", "var step = getUserReg(1);\n"]
    text += ["// shared waveforms above\n"] * (10 - SHARED_WAVES - 2)
    for block in range(1, lines // 10):
        n = str(block)
        text += [
            f"// block {n}\n",
            f"const a{n} = {n} * 0.5 + 3;\n",
            f"cvar c{n} = a{n} * 2 - 1;\n",
            f"for (cvar i = 0; i < 4; i++) {{ c{n} = c{n} + i; }}\n",
            f"if (c{n} > 10) {{ wait(4); }} else {{ wait(8); }}\n",
            "acc = acc + step;\n",
            f"if (acc > {n}) {{ acc = acc - 2; }}\n",
            "setUserReg(2, acc);\n",
            f"playWave(s{block % SHARED_WAVES});\n",
            f"wait({16 + block % 7});\n",
        ]
    return "".join(text)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    rounds = 9
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    print(f"load average at start: {os.getloadavg()}")
    text = program(10000)
    kwargs_json = json.dumps(KWARGS)

    def from_python():
        image, summary = core.compile_tarv(text, DEVICE, "", 0, **KWARGS)
        assert len(image) % 4 == 0 and "wavemem" in summary

    def from_cpp():
        size, summary = kit.compile_tarv_native(text, DEVICE, "", 0, kwargs_json)
        assert size % 4 == 0 and summary

    from_python()
    from_cpp()
    python_times, cpp_times = [], []
    for round_index in range(rounds):
        sides = [(from_python, python_times), (from_cpp, cpp_times)]
        if round_index % 2:
            sides.reverse()
        for call, times in sides:
            times.append(timed(call))
    python_median = statistics.median(python_times)
    cpp_median = statistics.median(cpp_times)
    ratio = python_median / cpp_median
    print(f"compile_tarv, 10,000 lines: Python {python_median * 1e3:.1f} ms, C++ {cpp_median * 1e3:.1f} ms "
          f"(medians of {rounds} rounds)")
    print(f"  ratio Python / C++: {ratio:.3f} (goal: at most {GOAL}) {'ok' if ratio <= GOAL else 'MISSED'}")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
