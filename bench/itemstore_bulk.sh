#!/bin/sh
# kivhost store put and get of one large item beside their baselines, in
# one run on one machine: the time and peak resident memory of
#   put   kivhost store put of the item  vs  a plain write of the same bytes
#         with one fdatasync at the end (dd conv=fdatasync)
#   get   kivhost store get of the item  vs  a plain read of the same bytes
#         written to the same kind of file (dd)
# and the ratios. Aims: put and get within 2x their baselines, peak resident
# memory under 16 MiB.
#   bench/itemstore_bulk.sh [KIVHOST] [MEGABYTES] [MODULE_DIR]
# KIVHOST defaults to build/default/bin/kivhost, MEGABYTES to 200. Needs GNU
# time (/usr/bin/time). The source and the copies live in a directory under
# $TMPDIR (/var/tmp unless set: a disk, where /tmp may be memory).
set -eu
kivhost=${1:-build/default/bin/kivhost}
megabytes=${2:-200}
modules=${3:+--modules $3}
[ -x "$kivhost" ] || { echo "no kivhost at $kivhost" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }
dir=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-bulk-XXXXXX")
trap 'rm -rf "$dir"' EXIT
head -c $((megabytes * 1000000)) /dev/urandom > "$dir/source.bin"
"$kivhost" $modules store "$dir/bulk.kivstore" create

# measure NAME COMMAND...: seconds and peak KiB of the command into NAME.s, NAME.kib.
measure() {
  name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$dir/$name.t" "$@"
  read -r seconds kib < "$dir/$name.t"
  echo "$seconds" > "$dir/$name.s"
  echo "$kib" > "$dir/$name.kib"
}
# The baselines and the store side by side, each after a sync so that no
# earlier write is paid for by a later command.
sync
measure plain_write dd if="$dir/source.bin" of="$dir/plain.bin" bs=1M conv=fdatasync status=none
sync
measure put "$kivhost" $modules store "$dir/bulk.kivstore" put big "$dir/source.bin"
sync
measure plain_read sh -c "dd if='$dir/plain.bin' of='$dir/plain_back.bin' bs=1M status=none"
sync
measure get sh -c "'$kivhost' $modules store '$dir/bulk.kivstore' get big > '$dir/back.bin'"
cmp -s "$dir/source.bin" "$dir/back.bin" || { echo "the item read back differs from its source" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }
verdict=0
for pair in "put plain_write" "get plain_read"; do
  set -- $pair
  s=$(cat "$dir/$1.s")
  base=$(cat "$dir/$2.s")
  kib=$(cat "$dir/$1.kib")
  r=$(ratio "$s" "$base")
  within=$(awk -v r="$r" 'BEGIN { print (r <= 2.0) ? "within" : "NOT within" }')
  under=under
  [ "$kib" -lt $((16 * 1024)) ] || under="NOT under"
  printf '%-4s %s MB: %6.2f s beside %-11s %6.2f s: %5sx (%s 2x); peak resident %s KiB (%s 16 MiB)\n' \
    "$1" "$megabytes" "$s" "$2" "$base" "$r" "$within" "$kib" "$under"
  case "$within$under" in *NOT*) verdict=1 ;; esac
done
exit $verdict
