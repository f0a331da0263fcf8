"""Conversion of demodulator samples into NumPy arrays, beside a plain NumPy copy of the same bytes.

Run from the build tree's package: OXMIRA_PYTHON_DIR=<build>/python /usr/bin/python3 bench/python/bench_node_data.py
Prints, per form, the time of one conversion of a chunk of N samples as a ratio of the baseline, a NumPy copy of
the chunk's bytes (N records of 72 bytes), measured in the same run. Node building is not timed.
"""
import os
import sys
import time

import numpy as np

_python_dir = os.environ.get("OXMIRA_PYTHON_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                               "python"))
# The test-only companion lives in its own folder beside the package.
sys.path[0:0] = [_python_dir, os.path.join(os.path.dirname(os.path.abspath(_python_dir)), "python-testkit")]
import _core_testkit as kit  # noqa: E402

N = 1_000_000
ROUNDS = 5


def best(run, prepare):
    times = []
    for _ in range(ROUNDS):
        argument = prepare()
        start = time.perf_counter()
        result = run(argument)
        times.append(time.perf_counter() - start)
        del result  # freeing is not timed
    return min(times)


def main():
    source = np.ones(N * 9, dtype=np.float64)
    baseline = best(lambda a: a.copy(), lambda: source)
    copied = best(lambda node: kit.convert_tree([("/dev1/demods/0/sample", node)], flat=True, take=False),
                  lambda: kit.make_node("demod", count=N))
    viewed = best(lambda node: kit.convert_tree([("/dev1/demods/0/sample", node)], flat=True, take=True),
                  lambda: kit.make_node("demod", count=N))
    print(f"baseline (NumPy copy of {N} x 72 bytes): {baseline * 1e3:.2f} ms")
    print(f"tree in use (copied arrays): {copied * 1e3:.2f} ms, ratio {copied / baseline:.2f}")
    print(f"tree handed over (views): {viewed * 1e3:.3f} ms, ratio {viewed / baseline:.4f}")


if __name__ == "__main__":
    main()
