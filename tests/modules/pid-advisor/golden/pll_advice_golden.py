#!/usr/bin/python3
"""Reference values for the PLL advisor's advice, computed with numpy alone.

Written from the description of the loop model and the gain search, without the C++ sources: the
loop is evaluated as polynomials in z^-1 with numpy.polyval, the crossover scans are vectorised over
the scan grid. Run once; its output is pasted into pll_advice_golden.txt and the C++ test.

    /usr/bin/python3 pll_advice_golden.py > pll_advice_golden.txt
"""

import math

import numpy as np

BASE = 14062500.0
F3DB = [1.0, 0.643594252905583, 0.509824528533959, 0.434979442046082,
        0.385614256734674, 0.349945779099238, 0.322629065141088, 0.300845030979835]

LUT = {
    1: [(183.6999, 263.5917, 0.0, 1.421575, 0.0), (940.4364, 1417.387, 3.973522e-05, 1.462177, -2.136208),
        (6543.147, 10645.75, 3.268153e-05, 1.410311, 41.65317), (14786.27, 27049.14, 2.847526e-05, 1.389166, 288.0282),
        (37645.81, 106922.4, 7.034468e-05, -0.2434331, 15675.86), (51827.79, 236741.0, 0.0003156288, -19.1939, 382849.9),
        (60766.37, 471459.7, 0.001640168, -158.7185, 4057946.0), (65439.58, 804194.3, 0.005325029, -600.3738, 17290350.0)],
    2: [(559.5925, 907.1196, 0.0, 1.629959, 0.0), (785.2381, 1308.37, -0.001046815, 3.108542, -485.6322),
        (21632.89, 45005.39, 2.563451e-05, 1.534464, 124.1615), (27917.47, 63069.69, 2.661814e-05, 1.48659, 845.1678),
        (52712.13, 206215.2, 0.000116673, -3.72884, 77126.45), (65085.82, 415397.3, 0.0006599811, -61.07746, 1592957.0),
        (73353.68, 820332.4, 0.002841668, -344.3729, 10790310.0)],
    4: [(226.2468, 433.8571, 0.0, 1.908153, 0.0), (1973.597, 3829.597, 6.897579e-06, 1.923558, 2.547241),
        (15281.8, 34495.38, 2.402676e-05, 1.883812, 54.45345), (39584.14, 127882.1, 5.69247e-05, 0.6937186, 10887.96),
        (57318.62, 276464.6, 0.0001944767, -10.53299, 240582.2), (69978.92, 538135.7, 0.0007899987, -80.07643, 2271344.0),
        (75952.25, 808051.6, 0.001679754, -199.9417, 6304001.0)],
}
PHASE = {1: (65.3, 0.15), 2: (63.5, 0.14), 4: (62.7, 0.12)}


def fz(num, den, ts, f):
    """H at frequencies f (array) for coefficients in ascending powers of z^-1."""
    w = np.exp(-2j * np.pi * np.asarray(f, dtype=float) * ts)
    return np.polyval(np.asarray(num, dtype=float)[::-1], w) / np.polyval(np.asarray(den, dtype=float)[::-1], w)


class Model:
    def __init__(self, p, i, d, order, bw, e):
        self.fs = BASE / (1 << e)
        self.ts = 1.0 / self.fs
        nd = math.ceil(25 / (1 << e)) + 2
        self.delay = ([0.0] * nd + [1.0], [1.0] + [0.0] * nd)
        tc = (F3DB[order - 1] if order > 0 else 1.0) / (2 * math.pi * bw)
        b = 1 - math.exp(-1 / (tc * self.fs))
        self.stage = ([b, 0.0], [1.0, b - 1.0])
        self.order = order
        if i == 0 and d == 0:
            self.ctrl = ([p], [1.0])
        elif i == 0:
            dd = d / (1 << e)
            self.ctrl = ([p + dd, -dd], [1.0, 0.0])
        elif d == 0:
            self.ctrl = ([i * (1 << e) + p, -p], [1.0, -1.0])
        else:
            ii, dd = i * (1 << e), d / (1 << e)
            self.ctrl = ([ii + p + dd, -2 * dd - p, dd], [1.0, -1.0, 0.0])
        self.nco = ([2 / self.fs, 0.0], [1.0, -1.0])

    def plant(self, f):
        """Gain and phase sum (radians, principal value per factor) of oscillator, delay, stages."""
        hs = [fz(*self.nco, self.ts, f), fz(*self.delay, self.ts, f), fz(*self.stage, self.ts, f)]
        ks = [1, 1, self.order]
        g = np.ones(len(np.atleast_1d(f)))
        ph = np.zeros(len(np.atleast_1d(f)))
        for h, k in zip(hs, ks):
            g = g * np.abs(h) ** k
            ph = ph + k * np.angle(h)
        return g, ph

    def loop(self, f):
        g, ph = self.plant(f)
        c = fz(*self.ctrl, self.ts, f)
        return g * np.abs(c), ph + np.angle(c)

    def closed_response(self, f):
        l = np.ones(len(f), dtype=complex)
        for (nu, de), k in [(self.nco, 1), (self.delay, 1), (self.stage, self.order), (self.ctrl, 1)]:
            l = l * fz(nu, de, self.ts, f) ** k
        return l / (1 + l)


def scan(measure, level):
    step, lo, hi = 10.0, 1e-4, 1e6
    while True:
        start = lo
        grid = []
        f = lo
        while f <= hi:
            grid.append(f)
            f += step
        if grid:
            below = np.nonzero(measure(np.array(grid)) < level)[0]
            if len(below):
                hi = grid[below[0]]
        if abs(hi - start) < 1e-4:
            return start
        new = step * 0.1
        lo = max(hi - step, 1e-4)
        hi = hi + new
        step = new
        if not step > 1e-4:
            return hi


def logsp(a, b, n):
    s = (b - a) / (n - 1)
    return 10.0 ** (s * np.arange(n) + a)


def linsp(a, b, n):
    s = (b - a) / (n - 1)
    return s * np.arange(n) + a


def db(x):
    return 20 * np.log10(x)


def deg(x):
    return x / np.pi * 180


def window(cdb, cdeg, pdb, pdeg, c0, n, target):
    gF, gL, fF, fL = pdb[0], pdb[n - 1], pdeg[0], pdeg[n - 1]
    t1 = fL + cdeg[c0] + 180 <= target
    if not (t1 and cdeg[c0 + n - 1] + fF + 180 >= target and cdb[c0] + gL <= 0 and cdb[c0 + n - 1] + gF >= 0):
        return t1, None, None
    g, b = 0, 0.0
    for j in range(n - 1):
        v = cdb[c0 + j] + pdb[j]
        if g == 0 or (0 < v < b):
            g, b = j, v
        if v < 0:
            break
    vn = cdb[c0 + g + 1] + pdb[g + 1]
    p0 = cdeg[c0 + g] + pdeg[g] + 180
    p1 = cdeg[c0 + g + 1] + pdeg[g + 1] + 180
    return t1, g, p0 + (p1 - p0) * b / (b - vn)


def advise(target, order):
    rows = LUT[order]
    y = target
    idx = next((k for k, r in enumerate(rows) if r[0] >= y), None)
    if idx is None:
        idx = len(rows) - 1
        y = rows[idx][0]
    w = (y * y * rows[idx][2] + y * rows[idx][3]) + rows[idx][4]
    if w <= 0:
        w = 10 if idx == 0 else rows[idx - 1][1]
    bw = 1.02 * w
    pt, off = PHASE[order]
    pw = pt - off
    e = 0
    while e < 7 and not BASE / (1 << e) <= 256 * bw:
        e += 1
    fs = BASE / (1 << e)
    ratio = lambda f, f0: math.sin(math.pi * f / fs) / math.sin(math.pi * f0 / fs)
    m0 = Model(1, 0, 0, order, bw, e)
    g0 = logsp(math.log10(target / 100 / order), math.log10(bw * 10 / order), 128)
    _, ph0 = m0.plant(g0)
    hits = np.nonzero(pt - 180 > deg(ph0))[0]
    a = hits[0] if len(hits) else 128
    assert 2 <= a <= 124
    g1 = linsp(g0[a - 2], g0[a + 1], 128)
    gn1, ph1 = m0.plant(g1)
    m = next((k for k in range(127, 0, -1) if deg(ph1[k]) > pt - 180), 0)
    kp = 1 / gn1[m]
    ki = math.pi * g1[m] * kp / fs
    g2 = logsp(math.log10(g1[0]), math.log10(g1[127]), 32)
    d2 = math.log10(g2[1]) - math.log10(g2[0])
    gn2, ph2 = m0.plant(g2)
    pdb, pdeg = db(gn2), deg(ph2)
    ki *= 0.25
    m1 = Model(kp, ki, 0, order, bw, e)
    g3 = logsp(math.log10(g2[0]), min(math.log10(0.5 * fs), math.log10(g2[31]) + 3), 64)
    c3 = fz(*m1.ctrl, m1.ts, g3)
    cdb, cdeg = db(np.abs(c3)), deg(np.angle(c3))
    ok = [l for l in range(64) if pw >= pdeg[31] + cdeg[l] + 180 and cdeg[l] + pdeg[0] + 180 >= pw
          and 0 >= pdb[31] + cdb[l] and cdb[l] + pdb[0] >= 0]
    l = ok[0] if ok else 64
    if l > 0:
        ki = ki / ratio(g3[l - 1], g3[0])
    integral = ki
    refine, cross = False, 0
    for _ in range(15):
        mk = Model(kp, ki, 0, order, bw, e)
        gk = logsp(math.log10(g2[0]), math.log10(g2[0]) + 255 * d2, 256)
        gk = gk[gk < 0.5 * fs]
        ck = fz(*mk.ctrl, mk.ts, gk)
        kdb, kdeg = db(np.abs(ck)), deg(np.angle(ck))
        any_t1, done = False, False
        for s in range(len(gk) - 32 + 1):
            t1, g, h = window(kdb, kdeg, pdb, pdeg, s, 32, pw)
            any_t1 = any_t1 or t1
            if h is not None and h > pw:
                integral = ki / ratio(gk[s], gk[0])
                cross, done = g, True
                break
        if done or not any_t1:
            if not done:
                integral = ki
            refine = True
            break
        ki = ki / ratio(gk[len(gk) - 32], gk[0])
    if refine:
        gs = logsp(math.log10(g2[cross]) - 3 * d2, math.log10(g2[cross]) + 4 * d2, 128)
        gns, phs = m0.plant(gs)
        sdb, sdeg = db(gns), deg(phs)
        mq = Model(kp, integral, 0, order, bw, e)
        ds = math.log10(gs[1]) - math.log10(gs[0])
        gc = logsp(math.log10(gs[0]) - 256 * ds, math.log10(gs[0]) + 127 * ds, 384)
        cc = fz(*mq.ctrl, mq.ts, gc)
        qdb, qdeg = db(np.abs(cc)), deg(np.angle(cc))
        win = 256
        for k in range(255, -1, -1):
            _, g, h = window(qdb, qdeg, sdb, sdeg, k, 128, pw)
            if h is None:
                continue
            if h > pw:
                win = k
                continue
            integral = integral / ratio(gc[win], gc[256])
            break
    return bw, e, fs, kp, integral


def response(kp, ki, order, bw, e):
    m = Model(kp, ki, 0, order, bw, e)
    closed = lambda f: np.abs(m.closed_response(f))
    pllbw = scan(closed, 10 ** (-3 / 20))
    fc = scan(lambda f: m.loop(f)[0], 1.0)
    _, ph = m.loop(np.array([fc]))
    red = ph[0] - math.floor(ph[0] / (2 * math.pi)) * 2 * math.pi
    return pllbw, (red - math.pi) * 180 / math.pi, fc


def main():
    print("# target order demodbw rate p i pllbw pm pmfreq")
    for target, order in [(100.0, 1), (1000.0, 2), (10000.0, 4), (30000.0, 1)]:
        bw, e, fs, kp, ki = advise(target, order)
        pllbw, pm, fc = response(kp, ki, order, bw, e)
        # user units: p = P / -180, i = I / -1.28e-05 with P, I the loop-unit gains
        print(f"{target!r} {order} {bw!r} {fs!r} {kp / -180!r} {ki / -1.28e-05!r} {pllbw!r} {pm!r} {fc!r}")


if __name__ == "__main__":
    main()
