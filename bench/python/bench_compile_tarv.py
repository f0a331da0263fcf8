"""Python's compile_tarv on programs that fit the device, beside what a user would use instead, in one run.

The programs are those of bench/api/common/compile_tarv_bench.cpp (kind 256, model DXREN): 10,000 lines of
ten-line blocks (about two instruction words a line) and 100,000 short lines (4 to 9 characters, about 0.3
words a line). Three rows, each side's figure the median of its rounds, the sides alternated with the order
changing each round so that both meet the same load:

1. Python beside C++: compileTarv called straight from C++ through the test kit (`compile_tarv_native`: the
   same text, device and keyword JSON, the interpreter lock released around the call as compile_tarv
   releases it) is the baseline. Python's side is the public `oxmira.core.compile_tarv` with its keyword
   arguments, the span, the conversion of the options, the keyword JSON and the result. Goal: Python at
   most 1.05 times the C++ call.
2. Python beside gcc's parse: `gcc -fsyntax-only` of a C program of the same lines (each declaration's Tarv
   type written as a C type, the called functions declared in front, the statements in main), in wall time
   like the compile. Goal: at most 0.5 times. Skipped without a gcc on the path.
3. A process's first compile beside its later ones: fresh interpreters, one a round, each importing the
   package and compiling the same program three times; the first compile's wall time over the median of the
   other two, the median over the interpreters (a fresh process's first compile varies more than a later
   one: a few interpreters leave the median to one or two of them). Goal: at most 1.2.

All of it runs on one processor (the first the process may use, or --cpu N), the compile threads of both
modules, gcc and the fresh interpreters included: on a virtual machine one processor can run a thread half
as fast as another for minutes, and a compile thread keeps the processor it started on, so that without it a
ratio measured where each side found its own processor.

Run from the build tree's package:
    OXMIRA_PYTHON_DIR=<build>/python /usr/bin/python3 bench/python/bench_compile_tarv.py [--rounds N] [--cpu N]
The machine's load (os.getloadavg) is printed at the start and the end.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

_python_dir = os.environ.get("OXMIRA_PYTHON_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                               "python"))
_kit_dir = os.path.join(os.path.dirname(os.path.abspath(_python_dir)), "python-testkit")
# The test-only companion lives in its own folder beside the package.
sys.path[0:0] = [_python_dir, _kit_dir]

DEVICE = "DXREN"
KWARGS = {"waveforms": ""}
SHARED_WAVES = 8
GOAL_BESIDE_CPP = 1.05
GOAL_BESIDE_GCC = 0.5
GOAL_FIRST_COMPILE = 1.2
SIZES = (10000, 100000)


def block_program(lines):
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


def short_lines_program(lines):
    """Two declarations, then ten-line blocks of short lines, as the C++ benchmark builds them."""
    text = ["var r = 0;\n", "cvar k = 0;\n"]
    for block in range(lines // 10):
        n = str(block % 97 + 2)
        text.append(f"k={n};\nk=k*2+1;\nk-=3;\nif(k>9)\nk=k-9;\nr+=k;\nwait(k);\nk++;\nk=k*3;\n// {n}\n")
    return "".join(text)


def program(lines):
    return block_program(lines) if lines < 100000 else short_lines_program(lines)


def c_of_tarv(tarv):
    """The same lines as a C program, as the C++ benchmark writes it."""
    types = (("wave ", "double "), ("var ", "int "), ("cvar ", "double "), ("const ", "const double "))
    c = ["double gauss(int, int, int); void wait(int); void playWave(double); void setUserReg(int, int); "
         "int getUserReg(int);\nint main(void) {\n"]
    for line in tarv.splitlines():
        for tarv_type, c_type in types:
            if line.startswith(tarv_type):
                line = c_type + line[len(tarv_type):]
                break
        c.append(line.replace("for (cvar ", "for (int ", 1) + "\n")
    c.append("return 0;\n}\n")
    return "".join(c)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def alternated(rounds, first, second):
    """Both calls' medians over `rounds` rounds, the order changing each round."""
    first_times, second_times = [], []
    for round_index in range(rounds):
        sides = [(first, first_times), (second, second_times)]
        if round_index % 2:
            sides.reverse()
        for call, times in sides:
            times.append(timed(call))
    return statistics.median(first_times), statistics.median(second_times)


def verdict(ratio, goal):
    return "ok" if ratio <= goal else "MISSED"


def beside_cpp(core, kit, text, lines, rounds):
    kwargs_json = json.dumps(KWARGS)

    def from_python():
        image, summary = core.compile_tarv(text, DEVICE, "", 0, **KWARGS)
        assert len(image) % 4 == 0 and "wavemem" in summary

    def from_cpp():
        size, summary = kit.compile_tarv_native(text, DEVICE, "", 0, kwargs_json)
        assert size % 4 == 0 and summary

    from_python()
    from_cpp()
    python_median, cpp_median = alternated(rounds, from_python, from_cpp)
    ratio = python_median / cpp_median
    print(f"compile_tarv, {lines:,} lines: Python {python_median * 1e3:.1f} ms, C++ {cpp_median * 1e3:.1f} ms "
          f"(medians of {rounds} rounds)")
    print(f"  ratio Python / C++: {ratio:.3f} (goal: at most {GOAL_BESIDE_CPP}) {verdict(ratio, GOAL_BESIDE_CPP)}")


def beside_gcc(core, text, lines, rounds, folder):
    c_file = os.path.join(folder, f"program{lines}.c")
    with open(c_file, "w") as out:
        out.write(c_of_tarv(text))

    def from_python():
        core.compile_tarv(text, DEVICE, "", 0, **KWARGS)

    def gcc():
        subprocess.run(["gcc", "-fsyntax-only", "-x", "c", c_file], check=True)

    from_python()
    python_median, gcc_median = alternated(rounds, from_python, gcc)
    ratio = python_median / gcc_median
    print(f"compile_tarv, {lines:,} lines: Python {python_median * 1e3:.1f} ms, gcc -fsyntax-only "
          f"{gcc_median * 1e3:.1f} ms (medians of {rounds} rounds)")
    print(f"  ratio Python / gcc: {ratio:.3f} (goal: at most {GOAL_BESIDE_GCC}) {verdict(ratio, GOAL_BESIDE_GCC)}")


# A fresh interpreter's three compiles of one program: each one's wall seconds on a line of its own.
_FIRST_COMPILE_CHILD = """
import sys, time
sys.path[0:0] = [{python_dir!r}]
import oxmira.core as core
text = sys.stdin.read()
for _ in range(3):
    start = time.perf_counter()
    core.compile_tarv(text, {device!r}, "", 0, **{kwargs!r})
    print(time.perf_counter() - start)
"""


def first_compile(text, lines, rounds):
    child = _FIRST_COMPILE_CHILD.format(python_dir=_python_dir, device=DEVICE, kwargs=KWARGS)
    ratios, firsts, laters = [], [], []
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-c", child], input=text, capture_output=True, text=True,
                             check=True).stdout
        seconds = [float(line) for line in out.split()]
        later = statistics.median(seconds[1:])
        firsts.append(seconds[0])
        laters.append(later)
        ratios.append(seconds[0] / later)
    ratio = statistics.median(ratios)
    print(f"compile_tarv, {lines:,} lines, in fresh processes: first {statistics.median(firsts) * 1e3:.1f} ms, "
          f"later {statistics.median(laters) * 1e3:.1f} ms (medians of {rounds} processes)")
    print(f"  ratio first / later: {ratio:.3f} (goal: at most {GOAL_FIRST_COMPILE}) "
          f"{verdict(ratio, GOAL_FIRST_COMPILE)}")


def main():
    cpu = min(os.sched_getaffinity(0))
    if "--cpu" in sys.argv:
        cpu = int(sys.argv[sys.argv.index("--cpu") + 1])
    # Before the modules start their compile threads, which take the affinity of the thread that starts them.
    os.sched_setaffinity(0, {cpu})
    import oxmira.core as core
    import _core_testkit as kit

    rounds = 9
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    print(f"load average at start: {os.getloadavg()}; on processor {cpu}")
    texts = {lines: program(lines) for lines in SIZES}
    for lines in SIZES:
        beside_cpp(core, kit, texts[lines], lines, rounds)
    if shutil.which("gcc") is None:
        print("gcc not found: the rows beside gcc's parse are skipped")
    else:
        with tempfile.TemporaryDirectory() as folder:
            for lines in SIZES:
                beside_gcc(core, texts[lines], lines, rounds, folder)
    for lines in SIZES:
        first_compile(texts[lines], lines, max(3, rounds))
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
