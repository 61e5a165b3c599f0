#!/usr/bin/env python3
"""Times the durable cases of bench/bench.sh, which hyperfine cannot: snipx
in place from the moment its question is answered to its exit, beside
commands timed whole, in blocks of alternating order, each run after its
prepare. Writes a block's times as hyperfine's JSON, which bench/report.py
reads as it reads hyperfine's.

    bench/durable.py times JSON RUNS WARMUP BLOCK ROWS.tsv
    bench/durable.py dirty ROWS.tsv    (rows with a fifth field, the output)

ROWS.tsv holds a row per command: name, prepare (a shell command), the
command, and "answer" where it asks and is answered y on a terminal of its
own, or "whole". An odd BLOCK runs in the listed order, an even one in
the reverse one. `dirty` runs each command once
after its prepare and prints its name, the peak of Dirty in /proc/meminfo
during the run, Dirty just before it (the median of 50 samples over 0.1 s,
what the rest of the machine holds), and the peak of the output's own
dirty pages (cachestat, Linux 6.5 and later), in KiB, sampled every
millisecond; the prepare's own dirty pages are written back first. The
fifth field of a row is the name of its output, in the directory it runs
in, once the command has made it, or "-" for the one regular file
the answered command holds open for writing (an output with no name): the
system-wide figure takes in whatever else the machine writes meanwhile,
the output's does not.
"""
import csv
import ctypes
import json
import os
import pty
import stat
import statistics
import subprocess
import sys
import threading
import time


def rows(path):
    with open(path, newline="") as f:
        return [r for r in csv.reader(f, delimiter="\t") if r]


def answered(command, started=None):
    """Runs `command` on a pseudo-terminal, types y once it asks, and gives
    the seconds from that answer to its exit. `started` is told the
    process's id."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("sh", ["sh", "-c", "exec " + command])
    if started is not None:
        started(pid)
    seen = b""
    while b"[y/n]" not in seen:
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO: it ended without asking
            data = b""
        if not data:
            raise SystemExit(f"no question from: {command}")
        seen = seen[-64:] + data
    start = time.perf_counter()
    os.write(fd, b"y")
    try:
        while os.read(fd, 4096):
            pass
    except OSError:  # EIO once the terminal's last writer has gone
        pass
    _, status = os.waitpid(pid, 0)
    end = time.perf_counter()
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {command}")
    return end - start


def whole(command):
    start = time.perf_counter()
    done = subprocess.run(["sh", "-c", command], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    end = time.perf_counter()
    if done.returncode != 0:
        raise SystemExit(f"failed: {command}")
    return end - start


def run_once(row):
    _name, prepare, command, how = row
    subprocess.run(["sh", "-c", prepare], check=True, stdout=subprocess.DEVNULL)
    return answered(command) if how == "answer" else whole(command)


def times(path, runs, warmup, block, table):
    order = table if block % 2 else table[::-1]
    for row in order:
        for _ in range(warmup):
            run_once(row)
    results = {row[0]: [] for row in table}
    # Within a block too the commands take turns, run after run.
    for _ in range(runs):
        for row in order:
            results[row[0]].append(run_once(row))
    with open(path + ".part", "w") as f:
        json.dump({"results": [{"command": name, "times": t} for name, t in results.items()]}, f)
    os.rename(path + ".part", path)


def dirty_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Dirty:"):
                return int(line.split()[1])
    return 0


class CachestatRange(ctypes.Structure):
    _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]


class Cachestat(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64)
                for name in ("nr_cache", "nr_dirty", "nr_writeback", "nr_evicted", "nr_recently_evicted")]


SYS_CACHESTAT = 451  # the same number on every architecture
libc = ctypes.CDLL(None, use_errno=True)


def dirty_pages(fd):
    """The dirty pages of the file open on fd, or -1 where it cannot be
    asked."""
    stat = Cachestat()
    whole = CachestatRange(0, 0)
    if libc.syscall(SYS_CACHESTAT, fd, ctypes.byref(whole), ctypes.byref(stat), 0) != 0:
        return -1
    return stat.nr_dirty


def written_file(pid):
    """A descriptor of the regular file that process `pid` holds open for
    writing, or -1."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return -1
    for n in fds:
        try:
            with open(f"/proc/{pid}/fdinfo/{n}") as f:
                flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
            if flags & os.O_ACCMODE == os.O_RDONLY:
                continue
            fd = os.open(f"/proc/{pid}/fd/{n}", os.O_RDONLY)
        except (OSError, StopIteration, ValueError):
            continue
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return fd
        os.close(fd)
    return -1


def dirty(table):
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    for row in table:
        name, prepare, command, how, output = row
        subprocess.run(["sh", "-c", prepare], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["sync"], check=True)
        before = []
        for _ in range(50):
            before.append(dirty_kib())
            time.sleep(0.002)
        peak = [0]
        own = [-1]
        child = [0]
        stop = threading.Event()

        def sample():
            fd = -1
            while not stop.is_set():
                peak[0] = max(peak[0], dirty_kib())
                if fd < 0 and output == "-" and child[0]:
                    fd = written_file(child[0])
                elif fd < 0 and output != "-":
                    try:
                        fd = os.open(output, os.O_RDONLY)
                    except FileNotFoundError:
                        pass
                if fd >= 0:
                    own[0] = max(own[0], dirty_pages(fd) * page_kib)
                time.sleep(0.001)
            if fd >= 0:
                os.close(fd)

        watcher = threading.Thread(target=sample)
        watcher.start()
        try:
            answered(command, lambda pid: child.__setitem__(0, pid)) if how == "answer" else whole(command)
        finally:
            stop.set()
            watcher.join()
        print(f"{name}\t{peak[0]}\t{statistics.median(before)}\t{own[0]}", flush=True)


def main(argv):
    if len(argv) == 6 and argv[0] == "times":
        times(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), rows(argv[5]))
    elif len(argv) == 2 and argv[0] == "dirty":
        dirty(rows(argv[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
