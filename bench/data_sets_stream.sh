#!/bin/sh
# Peak resident memory and time of the commands that pass over a CSV data
# set once, on a large file, beside a plain pass over the same bytes:
#   where eval, rzqry eval --threads 8, recs create --from, data show
# and, for scale, awk applying the same predicate (the baseline a reader
# of the bytes cannot beat by much). Aim: every kivhost command under
# 64 MiB resident however large the file (the data set streams its rows a
# block at a time).
#   bench/data_sets_stream.sh [KIVHOST] [ROWS] [MODULE_DIR]
# KIVHOST defaults to build/default/bin/kivhost, ROWS to 3000000 (a file
# of about 70 MB). Needs GNU time (/usr/bin/time).
set -eu
kivhost=${1:-build/default/bin/kivhost}
rows=${2:-3000000}
modules=${3:+--modules $3}
[ -x "$kivhost" ] || { echo "no kivhost at $kivhost" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }
dir=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-stream-XXXXXX")
trap 'rm -rf "$dir"' EXIT
csv="$dir/rows.csv"
awk -v n="$rows" 'BEGIN {
  print "ID,NAME,SEX,AGE,HEIGHT"
  for (i = 0; i < n; i++) printf "%d,N%06d,%s,%d,%d.%d\n", i, i % 1000000, (i % 2 ? "F" : "M"), 10 + i % 7, 50 + i % 20, i % 10
}' > "$csv"
bytes=$(wc -c < "$csv")
where="age > 13 and sex = 'F'"

# run NAME COMMAND...: its elapsed seconds and peak resident KiB, output to /dev/null.
run() {
  name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$dir/t" "$@" > /dev/null
  read -r seconds kib < "$dir/t"
  under=under
  [ "$kib" -lt $((64 * 1024)) ] || under="NOT under"
  rate=$(awk -v r="$rows" -v s="$seconds" 'BEGIN { if (s <= 0) s = 0.01; printf "%.0f", r / s }')
  printf '%-26s %7.2f s  %9s rows/s  peak resident %7s KiB (%s 64 MiB)\n' "$name" "$seconds" "$rate" "$kib" "$under"
  case "$under" in NOT*) [ "$name" = "awk (baseline)" ] || status=1 ;; esac
}
status=0
echo "$rows rows, $bytes bytes"
run "awk (baseline)" awk -F, '$4 > 13 && $3 == "F"' "$csv"
run "where eval" "$kivhost" $modules where eval "$where" "$csv"
run "rzqry eval --threads 8" "$kivhost" $modules rzqry eval "$where" "$csv" --threads 8
run "rzqry eval --threads 1" "$kivhost" $modules rzqry eval "$where" "$csv"
run "recs create --from" "$kivhost" $modules recs "$dir/m.kivstore" create --from "$csv"
run "data show" "$kivhost" $modules data show "$csv"
exit $status
