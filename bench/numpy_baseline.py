#!/usr/bin/python3
"""numpy_baseline: varanto's analysis as a user would script it with numpy,
the baseline that bench/run_bench times varanto against.

usage: /usr/bin/python3 bench/numpy_baseline.py [-d DIR] [-o NAME] [-m]
           [-n ID] [-c CL] [-r FILE] [-q FILE] DESIGN

Prints the same report as varanto and writes the same residual and quantile
files (default response.dat and quantile.dat). Each run data file is read
whole; the layout of its first record gives the place of the response
variable's samples in every record, which numpy.frombuffer then reads as
strided columns; the effects come from a fast Walsh-Hadamard transform.
It assumes what a generated study gives (every record of a file laid out
alike, no damaged records, no repeated run identifiers) and checks only
that each file is a whole number of such records. Debian's python3-numpy:
run it with /usr/bin/python3.
"""

import getopt
import struct
import sys

import numpy as np

T_TABLE = [
    (6.314, 12.706, 25.452, 63.657), (2.920, 4.303, 6.205, 9.925),
    (2.353, 3.182, 4.177, 5.841), (2.132, 2.776, 3.495, 4.604),
    (2.015, 2.571, 3.163, 4.032), (1.943, 2.447, 2.969, 3.707),
    (1.895, 2.365, 2.841, 3.499), (1.860, 2.306, 2.752, 3.355),
    (1.833, 2.262, 2.685, 3.250), (1.812, 2.228, 2.634, 3.169),
    (1.796, 2.201, 2.593, 3.106), (1.782, 2.179, 2.560, 3.055),
    (1.771, 2.160, 2.533, 3.012), (1.761, 2.145, 2.510, 2.977),
    (1.753, 2.131, 2.490, 2.947), (1.746, 2.120, 2.473, 2.921),
    (1.740, 2.110, 2.458, 2.898), (1.734, 2.101, 2.445, 2.878),
    (1.729, 2.093, 2.433, 2.861), (1.725, 2.086, 2.423, 2.845),
    (1.721, 2.080, 2.414, 2.831), (1.717, 2.074, 2.405, 2.819),
    (1.714, 2.069, 2.398, 2.807), (1.711, 2.064, 2.391, 2.797),
    (1.708, 2.060, 2.385, 2.787), (1.706, 2.056, 2.379, 2.779),
    (1.703, 2.052, 2.373, 2.771), (1.701, 2.048, 2.368, 2.763),
    (1.699, 2.045, 2.364, 2.756), (1.697, 2.042, 2.360, 2.750)]
LARGE = (1.65, 1.96, 2.24, 2.58)


def t_student(cl, df):
    band = 0 if cl <= 0.90 else 1 if cl <= 0.95 else 2 if cl <= 0.975 else 3
    if df <= 0:
        return float("nan")
    return T_TABLE[df - 1][band] if df <= 30 else LARGE[band]


def words(path):
    with open(path) as f:
        for line in f:
            for w in line.split():
                if w.startswith("#"):
                    break
                yield w


def parse_design(path, rvar, ddir):
    it = words(path)
    save_dir, resp, factors, experiments = ddir, rvar, [], []
    for w in it:
        if w == "savefile_dir":
            v = next(it)
            save_dir = save_dir or v
        elif w == "response_var":
            v = next(it)
            resp = resp or v
        elif w == "num_pr_factors":
            k = int(next(it))
            factors = [next(it) for _ in range(k)]
            experiments = []
            for _ in range(1 << k):
                name = next(it)
                levels = 0
                for _ in range(k):
                    f, level = next(it), next(it)
                    if int(level) != 0:
                        levels |= 1 << factors.index(f)
                experiments.append((name, levels))
    return save_dir, resp, factors, experiments


def response_columns(buf, resp):
    """Record length and (offset, sample count) of the response's entry."""
    u32 = struct.Struct("<I").unpack_from
    off = 4
    (navg,) = u32(buf, off)
    off += 4
    where = None
    for _ in range(navg):
        ndx, length = struct.unpack_from("<II", buf, off)
        name = bytes(buf[off + 8:off + 8 + length]).split(b"\0")[0]
        off += 8 + length
        if name == resp and where is None:
            where = (off, ndx)
        off += 12 * ndx
    (ndst,) = u32(buf, off)
    off += 4
    for _ in range(ndst):
        ndx, length = struct.unpack_from("<II", buf, off)
        off += 8 + length
        (bins,) = u32(buf, off + 16)
        off += 20 + ndx * (4 + 8 * bins)
    return off, where


def load(path, resp, instance):
    with open(path, "rb") as f:
        buf = f.read()
    reclen, where = response_columns(buf, resp.encode())
    if len(buf) % reclen != 0 or where is None:
        sys.exit("numpy_baseline: %s: records not laid out alike" % path)
    records = len(buf) // reclen
    off, ndx = where
    mids = np.ndarray((records, ndx), "<u4", buf, off, (reclen, 12))
    values = np.ndarray((records, ndx), "<f8", buf, off + 4, (reclen, 12))
    first = mids[0]
    column = int(np.argmin(first)) if instance is None else \
        int(np.nonzero(first == instance)[0][0])
    return np.array(values[:, column])


def fwht(a):
    a = a.copy()
    h = 1
    while h < len(a):
        a = a.reshape(-1, 2, h)
        a = np.concatenate((a[:, 0] + a[:, 1], a[:, 0] - a[:, 1]), axis=1)
        a = a.reshape(-1)
        h *= 2
    return a


def main(argv):
    opts, args = getopt.getopt(argv, "c:r:q:o:d:mn:v")
    o = dict(opts)
    cl = float(o.get("-c", 0.9))
    save_dir, resp, factors, experiments = parse_design(
        args[0], o.get("-o", ""), o.get("-d", ""))
    log = "-m" in o
    instance = int(o["-n"]) if "-n" in o else None
    k = len(factors)
    n = 1 << k

    samples = [load(save_dir + "/" + name, resp, instance)
               for name, _ in experiments]
    if log:
        samples = [np.log10(s) for s in samples]
    means = np.array([s.mean() for s in samples])
    by_levels = np.empty(n)
    by_levels[[levels for _, levels in experiments]] = means
    # Column c's sign is + where its factors' product is +: the transform of
    # the responses indexed by the factors at their low level.
    effects = fwht(by_levels[::-1]) / n

    r = len(samples[-1])
    ssy = sum(float(np.dot(s, s)) for s in samples)
    err = sum(float(np.sum((s - m) ** 2)) for s, m in zip(samples, means))
    squares = n * r * effects ** 2
    sst = ssy - squares[0]
    sse = sst - float(np.sum(squares[1:]))
    if sse <= 0:
        sse = err
    df = n * (r - 1)
    se = np.sqrt(np.float32(sse / df)) if df > 0 else np.float32("nan")
    sq = float(se / np.sqrt(np.float32(n * r)))
    half = t_student(cl, df) * sq

    names = [resp] + ["*".join(factors[f] for f in range(k) if c >> f & 1)
                      for c in range(1, n)]
    order = sorted(range(1, n), key=lambda c: (bin(c).count("1"),
                                               names[c].encode()))
    out = ["%s:%f[+-%f]\n" % (resp, effects[0], half)]
    out += ["%s:%f [+-%f],per=%f%%\n" % (names[c], effects[c], half,
                                         100 * squares[c] / sst)
            for c in order]
    out.append("errors per:%f%%\n" % (100 * sse / sst))
    sys.stdout.write("".join(out))

    residuals = [s - m for s, m in zip(samples, means)]
    with open(o.get("-r", "response.dat"), "w") as f:
        f.write("".join("%g %g\n" % (m, e) for m, res in zip(means, residuals)
                        for e in res.tolist()))
    flat = np.sort(np.concatenate(residuals))
    q = (np.arange(1, len(flat) + 1) - 0.5) / len(flat)
    x = 4.91 * (q ** 0.14 - (1 - q) ** 0.14)
    with open(o.get("-q", "quantile.dat"), "w") as f:
        f.write("".join("%g %g\n" % p for p in zip(x.tolist(), flat.tolist())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
