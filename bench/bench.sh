#!/usr/bin/env bash
# Times snipx beside dd on the jobs people bring it, on ext4, XFS and btrfs.
#
#   bench/bench.sh [--runs N] [--warmup N] [--fs "ext4 xfs btrfs"] [--cases "..."]
#                  [--modes "plain settled"] [--snipx PATH] [--shim PATH]
#                  [--dir DIR] [--json DIR]
#
# Run as root, it makes one file system at a time on a loop device (a sparse
# backing file in a temporary directory under DIR, default $TMPDIR or /tmp),
# runs every case there, and removes it again, mounts and loop devices
# included, also when interrupted. Not root, it runs the cases on the file
# system of DIR only.
#
# Timing and statistics come from hyperfine: warm-up runs, a --prepare
# command before every run (it removes the previous output), medians, JSON
# export. Each case is timed in two modes:
#   plain    the previous output is removed, nothing more: as a user runs
#            one job after another
#   settled  the file system is synced (sync -f) after that, so that no run
#            pays for the write-back or the freeing of another's blocks;
#            btrfs, which commits both in the background, needs this mode to
#            give figures that hold from one bench run to the next
# In each mode the tools run in two blocks, first in the listed order, then
# in the reverse one (A B C C B A), so that neither a slow phase of the
# machine nor the write-back a tool leaves behind falls on one tool only.
# The table pools both blocks, and says whether their quartile ranges
# overlap: where they do not, the figure did not hold even within the run.
# Then each command runs once more outside hyperfine, for its peak RSS and
# the space it newly took on the file system (free blocks before and after,
# each after syncing that file system alone).
#
# Cases (every one on each file system; --cases takes names or page+N):
#   dense      768 MiB from offset 100000003 of a 1 GiB random file
#   page+N     the same from the page offsets 0, 16, 259, 2048, 4080 of the
#              page holding 100000003 (page+0 is block-aligned)
#   partition  768 MiB from offset 1 MiB: block-aligned, as a partition is
#   trim       in place: a 1 GiB file loses its first 1 MiB (on disk at start)
#   sparse     3 GiB from offset 500000001 of a 4 GiB file with 3.5 MiB data
#   terminal   the dense job with and without a terminal for the dots
#   overwrite  the three-word form over an existing OUTPUT.TMP
# Through the tests' fault shim (build/tests/libfault_shim.so), where it is
# built: where snipx would have the file system share the blocks (page+0,
# partition), snipx with that sharing (FICLONERANGE) refused, so that every
# byte is copied by the way snipx copies there: "snipx-relay" (splice through
# a pipe), or "snipx-buffer" into btrfs, where snipx copies by its buffer;
# and "snipx-buffer", snipx with splice refused, so that every byte goes
# through its buffer, in the dense case and at each unaligned page offset.
#
# Needs: hyperfine, python3 (reads hyperfine's JSON), GNU time (peak RSS;
# a fresh Debian has none of these three), util-linux (losetup, script),
# e2fsprogs, xfsprogs, btrfs-progs. A full run of the defaults took 24.5 minutes on a
# 15-core virtual machine (the run on 15119ab) and needs 1 GiB of free disk per file system
# beside memory for the page cache.
set -euo pipefail

runs=8       # per block; two blocks per mode
modes="plain settled"
warmup=2
filesystems="ext4 xfs btrfs"
cases="dense page partition trim sparse terminal overwrite"
snipx=$(dirname "$0")/../build/snipx
shim=
base=${TMPDIR:-/tmp}
json_dir=
usage="usage: $0 [--runs N] [--warmup N] [--fs \"ext4 xfs btrfs\"] [--cases \"$cases\"] [--modes \"$modes\"] [--snipx PATH] [--shim PATH] [--dir DIR] [--json DIR]"
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  case $1 in
    --runs) runs=$2 ;;
    --warmup) warmup=$2 ;;
    --fs) filesystems=$2 ;;
    --cases) cases=$2 ;;
    --modes) modes=$2 ;;
    --snipx) snipx=$2 ;;
    --shim) shim=$2 ;;
    --dir) base=$2 ;;
    --json) json_dir=$2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
for mode in $modes; do
  [[ $mode == plain || $mode == settled ]] || { echo "$usage" >&2; exit 2; }
done

need() { command -v "$1" >/dev/null || { echo "needs $1 (Debian package $2)" >&2; exit 2; }; }
need hyperfine hyperfine
need python3 python3
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 2; }
need script util-linux
[ -x "$snipx" ] || { echo "no snipx at $snipx; build it first" >&2; exit 2; }
snipx=$(realpath "$snipx")
[ -n "$shim" ] || shim=$(dirname "$snipx")/tests/libfault_shim.so
if [ -f "$shim" ]; then shim=$(realpath "$shim"); else shim=; fi
root=false
if [ "$(id -u)" = 0 ]; then
  root=true
  need losetup mount
  for fs in $filesystems; do need "mkfs.$fs" "${fs/ext4/e2fs}progs"; done
fi

work=$(mktemp -d "$base/snipx-bench.XXXXXX")
mnt=
dev=
teardown() {
  if [ -n "$mnt" ] && mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$dev" ]; then losetup -d "$dev" || true; fi
  mnt= dev=
}
trap 'teardown; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir "$work/json"
extra=$work/extra.tsv  # fs case tool new_bytes rss_kib
: > "$extra"

echo "making data in $work ..." >&2
head -c $((1 << 30)) /dev/urandom > "$work/dense.src"

# Makes file system $1 on a loop device, or uses DIR's when not root, and sets
# `here` to the directory to work in.
setup_fs() {
  if ! $root; then
    here=$work/here
    mkdir -p "$here"
    return
  fi
  truncate -s 6G "$work/$1.img"
  dev=$(losetup -f --show --direct-io=on "$work/$1.img" 2>/dev/null || losetup -f --show "$work/$1.img")
  case $1 in
    ext4) mkfs.ext4 -q -F "$dev" ;;
    xfs) mkfs.xfs -q -f -m reflink=1 "$dev" ;;
    btrfs) mkfs.btrfs -q -f "$dev" >/dev/null ;;
    *) echo "no recipe for file system $1" >&2; exit 2 ;;
  esac
  mnt=$work/mnt
  mkdir -p "$mnt"
  # btrfs discards freed extents asynchronously by default where the disk
  # supports it, and counts them free only afterwards: that would blur the
  # space a run takes.
  local options=defaults
  [ "$1" != btrfs ] || options=nodiscard
  mount -o "$options" "$dev" "$mnt"
  here=$mnt
}

# The data each case reads, on disk and in the page cache.
make_data() {
  cp --reflink=never "$work/dense.src" "$here/dense.img"
  rm -f "$here/sparse.img"
  truncate -s 4G "$here/sparse.img"
  local at
  for at in 100 600 1200 1900 2600 3300 3900; do
    head -c $((512 << 10)) "$work/dense.src" |
      dd of="$here/sparse.img" bs=1M seek="$at" conv=notrunc status=none
  done
  sync -f "$here"
  cat "$here/dense.img" "$here/sparse.img" > /dev/null
}

# Free bytes of the file system, once it has settled: XFS frees the blocks
# of a removed file in the background, after syncfs has returned.
free_bytes() {
  local blocks size now last=-1 tries
  for ((tries = 0; tries < 20; tries++)); do
    sync -f "$here"
    read -r blocks size < <(stat -f -c '%f %S' "$here")
    now=$((blocks * size))
    [ "$now" != "$last" ] || break
    last=$now
    sleep 0.3
  done
  echo "$now"
}

# Runs a command once, output discarded, and prints its peak RSS in KiB.
# GNU time execs it straight from a small fork of itself; a wrapper that
# forks from a large process (python) would lend the command its own RSS,
# which the kernel carries over an exec.
peak_rss() {
  /usr/bin/time -f %M -o "$work/rss" sh -c "exec $1" </dev/null >/dev/null 2>&1 ||
    { echo "failed: $1" >&2; return 1; }
  tail -n 1 "$work/rss"
}

# bench_case FS CASE [NAME PREPARE COMMAND]...: times the commands in each
# mode, in two blocks of opposite order, then measures each once more for
# space and RSS.
bench_case() {
  local fs=$1 case=$2
  shift 2
  [[ " $cases " == *" ${case%%+*} "* || " $cases " == *" $case "* ]] || return 0
  local names=() prepares=() commands=() mode block i prepare
  while [ $# -gt 0 ]; do
    names+=("$1") prepares+=("$2") commands+=("$3")
    shift 3
  done
  local r=$runs w=$warmup
  # A trim needs a fresh 1 GiB file on disk before every run.
  if [ "$case" = trim ]; then r=$(( (runs + 1) / 2 )) w=1; fi
  local forward=("${!names[@]}") backward=()
  for ((i = ${#names[@]} - 1; i >= 0; i--)); do backward+=("$i"); done
  for mode in $modes; do
    for block in 1 2; do
      echo "$fs: $case, $mode, block $block ..." >&2
      local args=() order
      if [ "$block" = 1 ]; then order=("${forward[@]}"); else order=("${backward[@]}"); fi
      for i in "${order[@]}"; do
        prepare=${prepares[i]}
        [ "$mode" = plain ] || prepare="bash $settle $prepare"
        args+=(-n "${names[i]}" --prepare "$prepare" "${commands[i]}")
      done
      (cd "$here" && hyperfine -N -w "$w" -r "$r" --style none \
        --export-json "$work/json/$fs-$case-$mode-$block.json" "${args[@]}" \
        > "$work/json/$fs-$case-$mode-$block.txt")
    done
  done
  for i in "${!names[@]}"; do
    (cd "$here" && eval "${prepares[i]}") >/dev/null
    local before after rss
    before=$(free_bytes)
    rss=$(cd "$here" && peak_rss "${commands[i]}")
    after=$(free_bytes)
    printf '%s\t%s\t%s\t%s\t%s\n' "$fs" "$case" "${names[i]}" $((before - after)) "$rss" >> "$extra"
  done
}

S=$snipx
clean='rm -f out'
# settle PREPARE...: the settled mode's prepare; hyperfine runs it in the
# case's directory.
settle=$work/settle.sh
cat > "$settle" <<'EOF'
"$@" && sync -f .
EOF
# answer COMMAND...: runs it on a terminal of its own and types y once it
# asks; keys typed before the question appears are dropped.
answer=$work/answer.sh
cat > "$answer" <<'EOF'
coproc tty { script -qfec "$*" /dev/null; }
# bash forgets a coproc's descriptors and pid once it has ended.
pid=$tty_PID
exec {from}<&"${tty[0]}" {to}>&"${tty[1]}"
while IFS= read -r -d ' ' -u "$from" word && [[ $word != *"[y/n]"* ]]; do :; done
printf y >&"$to"
cat <&"$from" >/dev/null
wait "$pid"
EOF
dense_offset=100000003
count=$((768 << 20))
page_base=$((dense_offset - dense_offset % 4096))
dd_range() {  # dd_range SOURCE OFFSET COUNT [CONV]
  echo "dd if=$1 of=out bs=1M iflag=skip_bytes,count_bytes skip=$2 count=$3${4:+ conv=$4} status=none"
}
refused() {  # refused NAME CALL OFFSET: an entry for snipx with CALL refused, where the shim is built
  [ -z "$shim" ] || printf '%s\n' "$1" "$clean" \
    "env LD_PRELOAD=$shim SNIPX_FAULT=$2:1:EINVAL $S dense.img out $3 $count"
}

run_cases() {
  local fs=$1 in_page offset
  local unshared=snipx-relay
  [ "$fs" != btrfs ] || unshared=snipx-buffer
  local buffer_rows=()
  mapfile -t buffer_rows < <(refused snipx-buffer splice $dense_offset)
  bench_case "$fs" dense \
    snipx "$clean" "$S dense.img out $dense_offset $count" \
    "${buffer_rows[@]}" \
    dd "$clean" "$(dd_range dense.img $dense_offset $count)"

  for in_page in 0 16 259 2048 4080; do
    offset=$((page_base + in_page))
    local extra_rows=()
    if [ "$in_page" = 0 ]; then
      mapfile -t extra_rows < <(refused $unshared ficlonerange $offset)
    else
      mapfile -t extra_rows < <(refused snipx-buffer splice $offset)
    fi
    bench_case "$fs" "page+$in_page" \
      snipx "$clean" "$S dense.img out $offset $count" \
      "${extra_rows[@]}" \
      dd "$clean" "$(dd_range dense.img $offset $count)"
  done

  local partition_rows=()
  mapfile -t partition_rows < <(refused $unshared ficlonerange $((1 << 20)))
  bench_case "$fs" partition \
    snipx "$clean" "$S dense.img out $((1 << 20)) $count" \
    "${partition_rows[@]}" \
    dd "$clean" "$(dd_range dense.img $((1 << 20)) $count)"

  # The in-place question is answered on a terminal once it is asked, as a
  # user would. dd cannot write over its own source; its trim is a copy
  # beside it, synced, and renamed over it.
  local fresh="bash -c 'rm -f trim.new; cp --reflink=never dense.img trim.img && sync trim.img'"
  bench_case "$fs" trim \
    snipx "$fresh" "bash $answer $S trim.img trim.img 1048576 0" \
    dd "$fresh" "bash -c 'dd if=trim.img of=trim.new bs=1M skip=1 conv=fsync status=none && mv trim.new trim.img'"

  bench_case "$fs" sparse \
    snipx "$clean" "$S sparse.img out 500000001 $((3 << 30))" \
    dd "$clean" "$(dd_range sparse.img 500000001 $((3 << 30)) sparse)"

  # Both under script(1); only where the dots go differs.
  bench_case "$fs" terminal \
    snipx-tty "$clean" "script -qfec '$S dense.img out $dense_offset $count' /dev/null" \
    snipx-notty "$clean" "script -qfec 'setsid -w $S dense.img out $dense_offset $count' /dev/null"

  (cd "$here" && "$S" dense.img "$dense_offset" "$count" >/dev/null 2>&1 </dev/null)
  bench_case "$fs" overwrite \
    snipx-existing true "$S dense.img $dense_offset $count" \
    snipx-new "rm -f OUTPUT.TMP" "$S dense.img $dense_offset $count" \
    dd-existing true "dd if=dense.img of=OUTPUT.TMP bs=1M iflag=skip_bytes,count_bytes skip=$dense_offset count=$count status=none"
  rm -f "$here/OUTPUT.TMP" "$here/out" "$here/trim.img"
}

if $root; then
  for fs in $filesystems; do
    setup_fs "$fs"
    make_data
    run_cases "$fs"
    teardown
    rm -f "$work/$fs.img"
  done
else
  setup_fs here
  make_data
  run_cases "$(stat -f -c %T "$here")"
fi
[ -z "$json_dir" ] || { mkdir -p "$json_dir" && cp "$work"/json/*.json "$extra" "$json_dir"/; }

# The table: medians and quartiles of all runs of a tool in a case and mode
# (both blocks), the ratio to the case's reference in the same mode (dd; dd
# conv=sparse; the same job without a terminal; dd overwriting), whether the
# two blocks' quartile ranges overlap, then space and RSS.
python3 - "$work/json" "$extra" "$modes" <<'EOF'
import json, os, statistics, sys

json_dir, extra_path, modes = sys.argv[1], sys.argv[2], sys.argv[3].split()
extra = {}
order = []
for line in open(extra_path):
    fs, case, tool, new, rss = line.rstrip("\n").split("\t")
    extra[fs, case, tool] = (int(new), int(rss))
    if (fs, case) not in order:
        order.append((fs, case))

reference = {"terminal": "snipx-notty", "overwrite": "dd-existing"}
rows = {}  # (fs, case, mode) -> tool -> [times of block 1, times of block 2]
for fs, case in order:
    for mode in modes:
        tools = {}
        for block in (1, 2):
            with open(os.path.join(json_dir, f"{fs}-{case}-{mode}-{block}.json")) as f:
                for r in json.load(f)["results"]:
                    tools.setdefault(r["command"], [[], []])[block - 1].extend(r["times"])
        rows[fs, case, mode] = tools

def quartiles(t):
    q = statistics.quantiles(t, n=4, method="inclusive")
    return q[0], statistics.median(t), q[2]

def ms(s):
    return f"{s * 1000:.0f}" if s >= 0.0995 else f"{s * 1000:.1f}"

def overlap(a, b):
    if len(a) < 2 or len(b) < 2:
        return "-"
    lo_a, _, hi_a = quartiles(a)
    lo_b, _, hi_b = quartiles(b)
    return "yes" if lo_a <= hi_b and lo_b <= hi_a else "NO"

cases = []
for fs, case in order:
    if case not in cases:
        cases.append(case)
print("| case | fs | mode | tool | median ms | p25-p75 ms | ratio to reference | blocks overlap | new MiB | peak RSS MiB |")
print("|---|---|---|---|---|---|---|---|---|---|")
trim = {}
for case in cases:
    for fs, c in order:
        if c != case:
            continue
        for mode in modes:
            tools = rows[fs, case, mode]
            ref = reference.get(case, "dd")
            ref_median = statistics.median(sum(tools[ref], [])) if ref in tools else None
            # Listed in the case's own order, which the extra measurements kept.
            for (f, cc, tool) in extra:
                if (f, cc) != (fs, case) or tool not in tools:
                    continue
                blocks = tools[tool]
                t = blocks[0] + blocks[1]
                lo, med, hi = quartiles(t)
                ratio = f"{med / ref_median:.2f}" if ref_median else "-"
                if tool == ref:
                    ratio = "1 (ref)"
                new, rss = extra[fs, case, tool]
                if case == "trim" and tool == "snipx" and mode == modes[0]:
                    trim[fs] = med
                print(f"| {case} | {fs} | {mode} | {tool} | {ms(med)} | {ms(lo)}-{ms(hi)} | {ratio} | "
                      f"{overlap(*blocks)} | {new / 1048576:.1f} | {rss / 1024:.1f} |")
if "ext4" in trim:
    for fs in trim:
        if fs != "ext4":
            print(f"\nsnipx trim on {fs} / snipx trim on ext4 ({modes[0]}): {trim[fs] / trim['ext4']:.3f}")
EOF
