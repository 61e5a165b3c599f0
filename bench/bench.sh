#!/usr/bin/env bash
# Times snipx against dd, tail | head and cp on the same jobs, side by side.
#
#   bench/bench.sh [--pairs N] [--snipx PATH] [--dir DIR] [--cases "dense sparse ..."]
#                  [--settle SECONDS] [--shim PATH]
#
# It makes its own data in a temporary directory (a 1 GiB random file and a
# 4 GiB sparse file), runs the tools of each case in turn, A B A B, at least
# 7 rounds, with the source read into the page cache before each round and
# no output file at the start of a run, and prints one table: the median and
# spread of the wall time, the throughput, the ratio to dd, and the peak RSS.
# Everything it made is removed at the end.
#
# Where the tests' fault shim has been built (build/tests/libfault_shim.so, or
# --shim), the dense and page cases also time snipx with the kernel's copy
# refused, that is, through its read/write buffer: "snipx-buffer".
set -euo pipefail

pairs=7
settle=1
cases="dense page sparse terminal overwrite"
snipx=$(dirname "$0")/../build/snipx
shim=
base=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
  case $1 in
    --pairs) pairs=$2; shift 2 ;;
    --snipx) snipx=$2; shift 2 ;;
    --dir) base=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --shim) shim=$2; shift 2 ;;
    *) echo "usage: $0 [--pairs N] [--snipx PATH] [--dir DIR] [--cases \"dense page sparse terminal overwrite\"] [--settle SECONDS] [--shim PATH]" >&2; exit 2 ;;
  esac
done
snipx=$(realpath "$snipx")
[ -n "$shim" ] || shim=$(dirname "$snipx")/tests/libfault_shim.so
[ -f "$shim" ] && shim=$(realpath "$shim") || shim=
[ -x "$snipx" ] || { echo "no snipx at $snipx; build it first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time; Debian package 'time')" >&2; exit 2; }
command -v script >/dev/null || { echo "needs script(1) (util-linux)" >&2; exit 2; }

work=$(mktemp -d "$base/snipx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making data in $work ..." >&2
head -c $((1 << 30)) /dev/urandom > dense.img
truncate -s 4G sparse.img
# A few MiB of data in several extents, inside and around the sparse range.
for at in 100 600 1200 1900 2600 3300 3900; do
  head -c $((512 << 10)) /dev/urandom | dd of=sparse.img bs=1M seek="$at" conv=notrunc status=none
done
sync

results=$work/results
: > "$results"

# run CASE TOOL BYTES SOURCE OUTPUT COMMAND: one timed run, appended to the
# results as "case tool bytes seconds rss_kib".
run() {
  local case=$1 tool=$2 bytes=$3 output=$5 command=$6
  [ "$output" = keep ] || rm -f "$output"
  # Dirty pages of the previous run would otherwise be written back during
  # this one, and on a file system mounted with -o discard the blocks of the
  # deleted output are discarded a moment after the commit.
  sync
  sleep "$settle"
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o rss.txt bash -c "$command" >/dev/null 2>&1 </dev/null
  end=$(date +%s%N)
  printf '%s %s %s %s %s\n' "$case" "$tool" "$bytes" \
    "$(awk -v n=$((end - start)) 'BEGIN { printf "%.4f", n / 1e9 }')" "$(tail -n 1 rss.txt)" >> "$results"
}

warm() { cat "$1" > /dev/null; }

# A case: its name, its source, the bytes it moves, then TOOL|OUTPUT|COMMAND
# words, timed in turn in every round.
bench_case() {
  local case=$1 source=$2 bytes=$3
  shift 3
  [[ " $cases " == *" ${case%%+*} "* ]] || return 0
  echo "case $case ..." >&2
  for ((round = 0; round < pairs; round++)); do
    warm "$source"
    for entry in "$@"; do
      IFS='|' read -r tool output command <<<"$entry"
      run "$case" "$tool" "$bytes" "$source" "$output" "$command"
    done
  done
}

dense_offset=100000003
dense_count=$((768 << 20))
page_base=$((dense_offset - dense_offset % 4096))
S=$snipx
# buffer_at OFFSET: sets `buffer` to the entry of snipx with the kernel's copy
# refused, or to none without the shim.
buffer_at() {
  buffer=()
  [ -z "$shim" ] ||
    buffer=("snipx-buffer|out|LD_PRELOAD=$shim SNIPX_FAULT=copy_file_range:1:EXDEV $S dense.img out $1 $dense_count")
}

buffer_at $dense_offset
bench_case dense dense.img $dense_count \
  "snipx|out|$S dense.img out $dense_offset $dense_count" \
  "${buffer[@]}" \
  "dd|out|dd if=dense.img of=out bs=1M iflag=skip_bytes,count_bytes skip=$dense_offset count=$dense_count status=none" \
  "tail+head|out|tail -c +$((dense_offset + 1)) dense.img | head -c $dense_count > out" \
  "cp(scaled)|out|cp dense.img out"

for in_page in 0 16 259 2048 4080; do
  offset=$((page_base + in_page))
  buffer_at $offset
  bench_case "page+$in_page" dense.img $dense_count \
    "snipx|out|$S dense.img out $offset $dense_count" \
    "${buffer[@]}" \
    "dd|out|dd if=dense.img of=out bs=1M iflag=skip_bytes,count_bytes skip=$offset count=$dense_count status=none"
done

sparse_offset=500000001
sparse_count=$((3 << 30))
bench_case sparse sparse.img $sparse_count \
  "snipx|out|$S sparse.img out $sparse_offset $sparse_count" \
  "dd|out|dd if=sparse.img of=out bs=1M iflag=skip_bytes,count_bytes skip=$sparse_offset count=$sparse_count conv=sparse status=none" \
  "tail+head|out|tail -c +$((sparse_offset + 1)) sparse.img | head -c $sparse_count > out" \
  "cp(scaled)|out|cp sparse.img out"

# The same run with and without a controlling terminal, both under script(1):
# only where the dots go differs.
bench_case terminal dense.img $dense_count \
  "snipx-tty|out|script -qfec '$S dense.img out $dense_offset $dense_count' /dev/null" \
  "snipx-notty|out|script -qfec 'setsid -w $S dense.img out $dense_offset $dense_count' /dev/null"

# The three-word form over an existing OUTPUT.TMP, against a fresh one.
"$S" dense.img "$dense_offset" "$dense_count" >/dev/null 2>&1 || true
bench_case overwrite dense.img $dense_count \
  "snipx-existing|keep|$S dense.img $dense_offset $dense_count" \
  "snipx-new|OUTPUT.TMP|$S dense.img $dense_offset $dense_count" \
  "dd-existing|keep|dd if=dense.img of=OUTPUT.TMP bs=1M iflag=skip_bytes,count_bytes skip=$dense_offset count=$dense_count status=none"

# The table. cp copies the whole source; its time is scaled to the case's
# bytes. The ratio is to dd in the same case (dd-existing for overwrite).
awk -v dense_size=$((1 << 30)) -v sparse_size=$((4 << 30)) '
  {
    key = $1 SUBSEP $2
    if (!(key in n)) { order[++keys] = key; case_of[key] = $1; tool_of[key] = $2; bytes[key] = $3 }
    t = $4
    if ($2 == "cp(scaled)") t = t * $3 / ($1 == "sparse" ? sparse_size : dense_size)
    times[key, ++n[key]] = t
    if ($5 > rss[key]) rss[key] = $5
  }
  function median(key,    i, j, tmp, m) {
    m = n[key]
    for (i = 1; i <= m; i++) sorted[i] = times[key, i]
    for (i = 2; i <= m; i++) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) {
      tmp = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = tmp
    }
    lo[key] = sorted[1]; hi[key] = sorted[m]
    return m % 2 ? sorted[(m + 1) / 2] : (sorted[m / 2] + sorted[m / 2 + 1]) / 2
  }
  END {
    for (k = 1; k <= keys; k++) { key = order[k]; med[key] = median(key) }
    printf "| case | tool | median s | spread s | GiB/s | ratio to dd | peak RSS MiB |\n"
    printf "|---|---|---|---|---|---|---|\n"
    for (k = 1; k <= keys; k++) {
      key = order[k]; c = case_of[key]
      ref = (c == "overwrite") ? c SUBSEP "dd-existing" : c SUBSEP "dd"
      ratio = (ref in med) ? sprintf("%.2f", med[key] / med[ref]) : "-"
      printf "| %s | %s | %.3f | %.3f-%.3f | %.2f | %s | %.1f |\n", c, tool_of[key], med[key],
             lo[key], hi[key], bytes[key] / 1073741824 / med[key], ratio, rss[key] / 1024
    }
  }' "$results"
