#!/usr/bin/env bash
# Times snipx beside dd on the jobs people bring it, one file system at a
# time; doc/benchmarks.md has the method, the cases and the latest run.
#
#   bench/bench.sh [--runs N] [--blocks N] [--warmup N] [--fs "ext4 xfs btrfs"]
#                  [--cases "..."] [--modes "plain settled"] [--snipx PATH] [--shim PATH]
#                  [--dir DIR] [--json DIR] [--cpus LIST]
#
# As root it makes each file system on a loop device (tmpfs in memory) under
# DIR and removes it again, also when interrupted; as another user it runs on
# DIR's file system only. --cpus pins every timed command (taskset -c). The
# hyperfine JSON of each block, the space and peak RSS of each command and
# the run's details go into the --json directory as the run goes (a
# temporary one without it); bench/report.py makes the table from them, at
# the end of a run or later from a directory kept. The durable case, whose
# in-place run is timed from its answer, goes by bench/durable.py instead of
# hyperfine, into the same files; so does the dirty case, which measures the
# dirty memory of one durable run of each, into dirty.tsv.
set -euo pipefail

runs=8       # per block
blocks=2     # per mode, in alternating order
modes="plain settled"
warmup=2
filesystems="ext4 xfs btrfs"
cases="small dense ways page partition trim durable dirty sparse terminal overwrite"
snipx=$(dirname "$0")/../build/snipx
shim=
base=${TMPDIR:-/tmp}
json_dir=
cpus=
usage="usage: $0 [--runs N] [--blocks N] [--warmup N] [--fs \"ext4 xfs btrfs tmpfs\"] [--cases \"$cases\"] [--modes \"$modes\"] [--snipx PATH] [--shim PATH] [--dir DIR] [--json DIR] [--cpus LIST]"
command_line="bench/bench.sh $*"
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  case $1 in
    --runs) runs=$2 ;;
    --blocks) blocks=$2 ;;
    --warmup) warmup=$2 ;;
    --fs) filesystems=$2 ;;
    --cases) cases=$2 ;;
    --modes) modes=$2 ;;
    --snipx) snipx=$2 ;;
    --shim) shim=$2 ;;
    --dir) base=$2 ;;
    --json) json_dir=$2 ;;
    --cpus) cpus=$2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
for mode in $modes; do
  [[ $mode == plain || $mode == settled ]] || { echo "$usage" >&2; exit 2; }
done
# Each order gets as many blocks as the other.
[[ $blocks =~ ^[0-9]+$ ]] && [ "$blocks" -ge 2 ] && [ $((blocks % 2)) = 0 ] ||
  { echo "--blocks takes an even number, 2 or more" >&2; exit 2; }

need() { command -v "$1" >/dev/null || { echo "needs $1 (Debian package $2)" >&2; exit 2; }; }
need hyperfine hyperfine
need python3 python3
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 2; }
need script util-linux
[ -z "$cpus" ] || need taskset util-linux
[ -x "$snipx" ] || { echo "no snipx at $snipx; build it first" >&2; exit 2; }
snipx=$(realpath "$snipx")
[ -n "$shim" ] || shim=$(dirname "$snipx")/tests/libfault_shim.so
if [ -f "$shim" ]; then shim=$(realpath "$shim"); else shim=; fi
root=false
if [ "$(id -u)" = 0 ]; then
  root=true
  need losetup mount
  for fs in $filesystems; do
    [ "$fs" = tmpfs ] || need "mkfs.$fs" "${fs/ext4/e2fs}progs"
  done
fi
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

work=$(mktemp -d "$base/snipx-bench.XXXXXX")
mnt=
dev=
teardown() {
  if [ -n "$mnt" ] && mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$dev" ]; then losetup -d "$dev" || true; fi
  mnt="" dev=""
}
trap 'teardown; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
[ -n "$json_dir" ] || json_dir=$work/json
mkdir -p "$json_dir"
json_dir=$(realpath "$json_dir")
rm -f "$json_dir"/*.json "$json_dir"/*.tsv
# rows.tsv: fs case tool, as each case begins; loads.tsv: fs case mode block
# and the load average as each block begins; extra.tsv: fs case tool
# new_bytes rss_kib; dirty.tsv: fs tool peak_dirty_kib dirty_before_kib
# output_dirty_kib, of the dirty case.
: > "$json_dir/rows.tsv"
: > "$json_dir/loads.tsv"
: > "$json_dir/extra.tsv"
: > "$json_dir/dirty.tsv"
tree=$(dirname "$0")/..
# The commit is the tree's that bench.sh ran from; --snipx may name a binary
# built from another.
python3 - "$json_dir/run.json" "$command_line" "$snipx" \
  "$(git -C "$tree" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$tree" diff --quiet HEAD 2>/dev/null || echo +changes)" \
  "$(uname -r)" "$(hyperfine --version)" "${cpus:-any}" "$runs" "$blocks" "$warmup" "$modes" <<'EOF'
import datetime, json, sys
path, command, snipx, commit, kernel, hyperfine, cpus, runs, blocks, warmup, modes = sys.argv[1:]
json.dump({"command": command, "snipx": snipx, "commit": commit, "kernel": kernel, "hyperfine": hyperfine,
           "cpus": cpus, "runs": int(runs), "blocks": int(blocks), "warmup": int(warmup), "modes": modes.split(),
           "date": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")},
          open(path, "w"), indent=1)
EOF

echo "making data in $work ..." >&2
head -c $((1 << 30)) /dev/urandom > "$work/dense.src"

# Makes file system $1 on a loop device (tmpfs in memory), or uses DIR's when
# not root, and sets `here` to the directory to work in.
setup_fs() {
  if ! $root; then
    here=$work/here
    mkdir -p "$here"
    return
  fi
  mnt=$work/mnt
  mkdir -p "$mnt"
  if [ "$1" = tmpfs ]; then
    mount -t tmpfs -o size=6G tmpfs "$mnt"
    here=$mnt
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
  head -c $((10 << 20)) "$work/dense.src" > "$here/small.img"
  rm -f "$here/sparse.img"
  truncate -s 4G "$here/sparse.img"
  local at
  for at in 100 600 1200 1900 2600 3300 3900; do
    head -c $((512 << 10)) "$work/dense.src" |
      dd of="$here/sparse.img" bs=1M seek="$at" conv=notrunc status=none
  done
  sync -f "$here"
  cat "$here/dense.img" "$here/small.img" "$here/sparse.img" > /dev/null
}

# Free bytes of the file system, once it has settled: XFS frees the blocks
# of a removed file in the background, after syncfs has returned.
free_bytes() {
  local free size now last=-1 tries
  for ((tries = 0; tries < 20; tries++)); do
    sync -f "$here"
    read -r free size < <(stat -f -c '%f %S' "$here")
    now=$((free * size))
    [ "$now" != "$last" ] || break
    last=$now
    sleep 0.3
  done
  echo "$now"
}

# Runs a command line once, output discarded, and prints its peak RSS in
# KiB. GNU time execs it straight from a small fork of itself; a wrapper
# that forks from a large process (python) would lend the command its own
# RSS, which the kernel carries over an exec.
peak_rss() {
  /usr/bin/time -f %M -o "$work/rss" sh -c "exec $1" </dev/null >/dev/null 2>&1 ||
    { echo "failed: $1" >&2; return 1; }
  tail -n 1 "$work/rss"
}

S=$snipx
durable_py=$(realpath "$(dirname "$0")/durable.py")
dense_offset=100000003
count=$((768 << 20))
page_base=$((dense_offset - dense_offset % 4096))
clean='rm -f out'
# settle PREPARE...: the settled mode's prepare; hyperfine runs it in the
# case's directory. Its last step takes 1.5 GiB of memory, touches every page
# and frees it, so that the pages the run then takes are ready. On the
# virtual machine of doc/benchmarks.md, without it, a fifth to two thirds
# of the runs (of any tool) took 0.5 to 1.6 s longer for 768 MiB, in the
# kernel's first initialisation of the pages they were given
# (init_pages_in_batches).
settle=$work/settle.sh
cat > "$settle" <<'EOF'
"$@" && sync -f . && dd if=/dev/zero of=/dev/null bs=1536M count=1 status=none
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
# A trim needs a fresh 1 GiB file on disk before every run.
fresh="bash -c 'rm -f trim.new; cp --reflink=never dense.img trim.img && sync trim.img'"

# row CASE TOOL PREPARE COMMAND [HOW [OUTPUT]]: one line of the table,
# tab-separated. HOW is "answer" for a command of the durable or dirty case
# that asks and is timed from its answer; the rest are timed whole. OUTPUT,
# for the dirty case, is the name of the file the command writes, or
# "-" for the one that an answered command holds open for writing.
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-whole}" "${6:--}"; }
dd_range() {  # dd_range SOURCE OFFSET COUNT [CONV [OUTPUT]]
  echo "dd if=$1 of=${5:-out} bs=1M iflag=skip_bytes,count_bytes skip=$2 count=$3${4:+ conv=$4} status=none"
}
# refused CASE NAME CALL OFFSET: snipx with CALL refused through the fault
# shim, where it is built.
refused() {
  [ -z "$shim" ] || row "$1" "$2" "$clean" "env LD_PRELOAD=$shim SNIPX_FAULT=$3:1:EINVAL $S dense.img out $4 $count"
}

# The cases, a row per command, in the order they run: case, tool, the
# prepare before each run, the command. Each case's reference is dd unless
# bench/report.py names another.
table() {
  local in_page offset

  # 512 bytes, as a script cutting many small pieces asks for them; head
  # cannot skip, so it takes the first 512 bytes, into hyperfine's
  # /dev/null.
  row small snipx "$clean" "$S small.img out 512 512"
  row small dd "$clean" "dd if=small.img of=out bs=512 skip=1 count=1 status=none"
  row small head "$clean" "head -c 512 small.img"

  row dense snipx "$clean" "$S dense.img out $dense_offset $count"
  row dense dd "$clean" "$(dd_range dense.img $dense_offset $count)"

  # Each way snipx has, at the dense case's offset, forced through the shim:
  # the file system type snipx is shown picks the way and the reservation
  # (ext4: the buffer, reserved; btrfs: the buffer, nothing reserved; NFS:
  # the kernel's copy, reserved).
  if [ -n "$shim" ]; then
    local ways="env LD_PRELOAD=$shim" job="$S dense.img out $dense_offset $count"
    row ways buffer+reserve "$clean" "$ways SNIPX_FAULT_FSTYPE=0xEF53 $job"
    row ways buffer "$clean" "$ways SNIPX_FAULT_FSTYPE=0x9123683E $job"
    row ways kernel-copy+reserve "$clean" "$ways SNIPX_FAULT_FSTYPE=0x6969 $job"
    row ways dd "$clean" "$(dd_range dense.img $dense_offset $count)"
  fi

  for in_page in 0 16 259 2048 4080; do
    offset=$((page_base + in_page))
    row "page+$in_page" snipx "$clean" "$S dense.img out $offset $count"
    [ "$in_page" != 0 ] || refused "page+$in_page" snipx-unshared ficlonerange $offset
    row "page+$in_page" dd "$clean" "$(dd_range dense.img $offset $count)"
  done

  row partition snipx "$clean" "$S dense.img out $((1 << 20)) $count"
  refused partition snipx-unshared ficlonerange $((1 << 20))
  row partition dd "$clean" "$(dd_range dense.img $((1 << 20)) $count)"

  # The in-place question is answered on a terminal once it is asked, as a
  # user would. dd cannot write over its own source; its trim is a copy
  # beside it, synced, and renamed over it.
  row trim snipx "$fresh" "bash $answer $S trim.img trim.img 1048576 0"
  row trim dd "$fresh" "bash -c 'dd if=trim.img of=trim.new bs=1M skip=1 conv=fsync status=none && mv trim.new trim.img'"

  # The durable result: the range on disk under the source's name. snipx in
  # place, timed from the answer to its exit, beside dd conv=fsync into a
  # new file and mv over the source, and the floor: as many zeros written
  # and synced, with no source read, then the mv. The source, 1 GiB, is on
  # disk and cached before every run; each side removes it.
  local durable="bash -c 'rm -f dur.new; cp --reflink=never dense.img dur.img && sync -f .'"
  local d_offset=$((1048576 + 579))
  row durable snipx "$durable" "$S dur.img dur.img $d_offset $count" answer
  row durable dd+mv "$durable" "bash -c '$(dd_range dur.img $d_offset $count fsync dur.new) && mv dur.new dur.img'"
  row durable floor "$durable" "bash -c 'dd if=/dev/zero of=dur.new bs=1M count=$((count >> 20)) conv=fsync status=none && mv dur.new dur.img'"

  # The memory each leaves dirty along the way, 2 GiB from a cached file of
  # 2 GiB and 2 MiB on disk, once each. The trim's file goes first: with it
  # the 6 GiB file system would not hold the source, its copy and the new
  # file.
  local big="bash -c 'rm -f dur.img dur.new big.img trim.img && cat dense.img dense.img > big.img && head -c 2097152 dense.img >> big.img && sync -f . && cat big.img > /dev/null'"
  row dirty snipx "$big" "$S big.img big.img $d_offset $((2 << 30))" answer -
  row dirty dd+mv "$big" "bash -c '$(dd_range big.img $d_offset $((2 << 30)) fsync dur.new) && mv dur.new big.img'" whole dur.new

  row sparse snipx "$clean" "$S sparse.img out 500000001 $((3 << 30))"
  row sparse dd "$clean" "$(dd_range sparse.img 500000001 $((3 << 30)) sparse)"

  # Both under script(1); only where the dots go differs.
  row terminal snipx-tty "$clean" "script -qfec '$S dense.img out $dense_offset $count' /dev/null"
  row terminal snipx-notty "$clean" "script -qfec 'setsid -w $S dense.img out $dense_offset $count' /dev/null"

  # Over the OUTPUT.TMP that the first run leaves.
  row overwrite snipx-existing true "$S dense.img $dense_offset $count"
  row overwrite snipx-new "rm -f OUTPUT.TMP" "$S dense.img $dense_offset $count"
  row overwrite dd-existing true "dd if=dense.img of=OUTPUT.TMP bs=1M iflag=skip_bytes,count_bytes skip=$dense_offset count=$count status=none"
}

# bench_case FS CASE: times the case's rows in each mode, in blocks that
# alternate between the listed order and the reverse one, then measures
# each command once more for space and RSS.
bench_case() {
  local fs=$1 case=$2 c tool prepare command how output
  local names=() prepares=() commands=() hows=() outputs=() mode block i
  while IFS=$'\t' read -r c tool prepare command how output; do
    [ "$c" = "$case" ] || continue
    names+=("$tool") prepares+=("$prepare") commands+=("$command") hows+=("$how") outputs+=("$output")
    printf '%s\t%s\t%s\n' "$fs" "$case" "$tool" >> "$json_dir/rows.tsv"
  done < "$work/table.tsv"
  if [ "$case" = dirty ]; then
    dirty_once "$fs"
    return
  fi
  local r=$runs w=$warmup
  if [ "$case" = trim ]; then r=$(( (runs + 1) / 2 )) w=1; fi
  # The small job's own run-to-run spread is large beside its time.
  if [ "$case" = small ]; then r=$((runs * 10)) w=$((warmup * 10)); fi
  local forward=("${!names[@]}") backward=()
  for ((i = ${#names[@]} - 1; i >= 0; i--)); do backward+=("$i"); done
  for mode in $modes; do
    for ((block = 1; block <= blocks; block++)); do
      local load
      load=$(cut -d ' ' -f 1 /proc/loadavg)
      echo "$fs: $case, $mode, block $block (load $load) ..." >&2
      printf '%s\t%s\t%s\t%s\t%s\n' "$fs" "$case" "$mode" "$block" "$load" >> "$json_dir/loads.tsv"
      if [ "$case" = durable ]; then
        durable_block "$fs" "$mode" "$block" "$r" "$w"
        continue
      fi
      local args=() order
      if ((block % 2)); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
      for i in "${order[@]}"; do
        args+=(-n "${names[i]}" --prepare "$(prepare_in "$mode" "$i")" "${commands[i]}")
      done
      (cd "$here" && "${pin[@]}" hyperfine -N -w "$w" -r "$r" --style none \
        --export-json "$json_dir/$fs-$case-$mode-$block.json" "${args[@]}" >/dev/null)
    done
  done
  for i in "${!names[@]}"; do
    # What the durable case's snipx newly takes is the trim's, measured there.
    [ "${hows[i]}" = whole ] || continue
    (cd "$here" && sh -c "${prepares[i]}") >/dev/null
    local before after rss
    before=$(free_bytes)
    rss=$(cd "$here" && peak_rss "${commands[i]}")
    after=$(free_bytes)
    printf '%s\t%s\t%s\t%s\t%s\n' "$fs" "$case" "${names[i]}" $((before - after)) "$rss" >> "$json_dir/extra.tsv"
  done
}

# prepare_in MODE I: row I's prepare in MODE.
prepare_in() {
  if [ "$1" = plain ]; then echo "${prepares[$2]}"; else echo "bash $settle ${prepares[$2]}"; fi
}

# durable_block FS MODE BLOCK RUNS WARMUP: one block of the durable case,
# by bench/durable.py, in the case's order in odd blocks, reversed in even
# ones, in the same JSON as hyperfine's. Uses bench_case's rows.
durable_block() {
  local i rows=$work/durable.tsv
  : > "$rows"
  for i in "${!names[@]}"; do
    printf '%s\t%s\t%s\t%s\n' "${names[i]}" "$(prepare_in "$2" "$i")" "${commands[i]}" "${hows[i]}" >> "$rows"
  done
  (cd "$here" && "${pin[@]}" python3 "$durable_py" times "$json_dir/$1-durable-$2-$3.json" "$4" "$5" "$3" "$rows")
}

# dirty_once FS: the dirty case, each row once by bench/durable.py, after
# its prepare. Uses bench_case's rows.
dirty_once() {
  local i rows=$work/dirty.tsv
  : > "$rows"
  for i in "${!names[@]}"; do
    printf '%s\t%s\t%s\t%s\t%s\n' "${names[i]}" "${prepares[i]}" "${commands[i]}" "${hows[i]}" "${outputs[i]}" >> "$rows"
  done
  echo "$1: dirty (load $(cut -d ' ' -f 1 /proc/loadavg)) ..." >&2
  (cd "$here" && "${pin[@]}" python3 "$durable_py" dirty "$rows") | sed "s/^/$1\t/" >> "$json_dir/dirty.tsv"
  rm -f "$here/big.img"
}

# The cases asked for, in the table's order; page stands for every page+N.
run_cases() {
  local fs=$1 case
  table > "$work/table.tsv"
  for case in $(cut -f 1 "$work/table.tsv" | uniq); do
    [[ " $cases " == *" ${case%%+*} "* || " $cases " == *" $case "* ]] || continue
    # The overwrite case starts with an OUTPUT.TMP there.
    [ "$case" != overwrite ] || (cd "$here" && "$S" dense.img "$dense_offset" "$count" >/dev/null 2>&1 </dev/null)
    bench_case "$fs" "$case"
  done
  rm -f "$here/OUTPUT.TMP" "$here/out" "$here/trim.img" "$here/dur.img" "$here/dur.new"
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

python3 "$(dirname "$0")/report.py" "$json_dir"
