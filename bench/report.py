#!/usr/bin/env python3
"""The tables of a bench/bench.sh run, from the directory its --json named.

    bench/report.py DIR

Medians and quartiles of all runs of a tool in a case and mode (every
block), the ratio of medians to the case's reference in the same mode, of
all blocks and of each order (the blocks in the listed order, then those in
the reverse one, each order's runs pooled), whether the two orders'
quartile ranges overlap, the load average as the blocks began, then space
and peak RSS, and the dirty memory of the dirty case. A case cut short shows what was saved of it; a block whose
JSON is still being written is left out.
"""
import csv
import json
import os
import statistics
import sys

# The reference of a case, where it is not dd: the same job without a
# terminal; dd overwriting the same file; dd conv=fsync then mv.
REFERENCE = {"terminal": "snipx-notty", "overwrite": "dd-existing", "durable": "dd+mv"}


def tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t"))


def quartiles(t):
    if len(t) < 2:
        return t[0], t[0], t[0]
    q = statistics.quantiles(t, n=4, method="inclusive")
    return q[0], statistics.median(t), q[2]


def ms(s):
    return f"{s * 1000:.0f}" if s >= 0.0995 else f"{s * 1000:.2f}" if s < 0.00995 else f"{s * 1000:.1f}"


def overlap(a, b):
    if len(a) < 2 or len(b) < 2:
        return "-"
    lo_a, _, hi_a = quartiles(a)
    lo_b, _, hi_b = quartiles(b)
    return "yes" if lo_a <= hi_b and lo_b <= hi_a else "NO"


def load_range(values):
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    return f"{lo:.1f}" if lo == hi else f"{lo:.1f}-{hi:.1f}"


def main(json_dir):
    run = {}
    if os.path.exists(os.path.join(json_dir, "run.json")):
        with open(os.path.join(json_dir, "run.json")) as f:
            run = json.load(f)
    modes = run.get("modes", ["plain", "settled"])
    tools = {}  # (fs, case) -> tools in the case's own order
    for fs, case, tool in tsv(os.path.join(json_dir, "rows.tsv")):
        tools.setdefault((fs, case), []).append(tool)
    extra = {(fs, case, tool): (int(new), int(rss))
             for fs, case, tool, new, rss in tsv(os.path.join(json_dir, "extra.tsv"))}
    loads = {}
    for fs, case, mode, _block, load in tsv(os.path.join(json_dir, "loads.tsv")):
        loads.setdefault((fs, case, mode), []).append(float(load))

    if run:
        print(f"Run of {run['date']}: bench.sh of {run['commit']}, snipx {run.get('snipx', '-')}, "
              f"Linux {run['kernel']}, {run['hyperfine']}, CPUs {run['cpus']}; `{run['command']}`\n")
    print("| case | fs | mode | tool | median ms | p25-p75 ms | ratio to reference | in each order "
          "| orders overlap | load | new MiB | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    cases = []
    for _fs, case in tools:
        if case not in cases:
            cases.append(case)
    trim = {}
    for case in cases:
        for (fs, c), listed in tools.items():
            if c != case:
                continue
            for mode in modes:
                times = {}  # tool -> [times in the listed order, times in the reverse one]
                for block in range(1, run.get("blocks", 2) + 1):
                    path = os.path.join(json_dir, f"{fs}-{case}-{mode}-{block}.json")
                    try:
                        with open(path) as f:
                            results = json.load(f)["results"]
                    except (OSError, ValueError, KeyError):
                        continue
                    for r in results:
                        times.setdefault(r["command"], [[], []])[(block - 1) % 2].extend(r["times"])
                if not times:
                    continue
                ref = REFERENCE.get(case, "dd")
                ref_median = statistics.median(sum(times[ref], [])) if ref in times else None
                # The reference's median in each order, for the ratio in each order.
                ref_orders = [statistics.median(t) if ref in times and t else None
                              for t in (times[ref] if ref in times else [[], []])]
                for tool in listed:
                    if tool not in times:
                        continue
                    pooled = times[tool]
                    lo, med, hi = quartiles(pooled[0] + pooled[1])
                    ratio = "1 (ref)" if tool == ref else f"{med / ref_median:.2f}" if ref_median else "-"
                    orders = "-" if tool == ref else ", ".join(
                        f"{statistics.median(t) / r:.2f}" if t and r else "-" for t, r in zip(pooled, ref_orders))
                    if (fs, case, tool) in extra:
                        new, rss = extra[fs, case, tool]
                        space = f"{new / 1048576:.1f} | {rss / 1024:.1f}"
                    else:
                        space = "- | -"
                    if case == "trim" and tool == "snipx" and mode == modes[0]:
                        trim[fs] = med
                    print(f"| {case} | {fs} | {mode} | {tool} | {ms(med)} | {ms(lo)}-{ms(hi)} | {ratio} | {orders} | "
                          f"{overlap(*pooled)} | {load_range(loads.get((fs, case, mode), []))} | {space} |")
    dirty = tsv(os.path.join(json_dir, "dirty.tsv"))
    if dirty:
        print("\nDirty memory during one durable run of 2 GiB each (the dirty case): the peak of Dirty in "
              "/proc/meminfo, what it held just before, and the peak of the output's own dirty pages:\n")
        print("| fs | tool | peak Dirty MiB | before MiB | output's peak MiB |")
        print("|---|---|---|---|---|")
        for fs, tool, peak, before, own in dirty:
            own_mib = f"{int(own) / 1024:.1f}" if int(own) >= 0 else "-"
            print(f"| {fs} | {tool} | {int(peak) / 1024:.1f} | {float(before) / 1024:.1f} | {own_mib} |")
    if "ext4" in trim:
        for fs in trim:
            if fs != "ext4":
                print(f"\nsnipx trim on {fs} / snipx trim on ext4 ({modes[0]}): {trim[fs] / trim['ext4']:.3f}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} DIR")
    main(sys.argv[1])
