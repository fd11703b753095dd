#!/bin/sh
# Peak resident memory of kivhost store put and get of one large item.
#   bench/itemstore_rss.sh [KIVHOST] [MEGABYTES]
# KIVHOST defaults to build/default/bin/kivhost, MEGABYTES to 200. Needs
# GNU time (/usr/bin/time). kivhost opens a store with its member lock, so
# the store forces every page it writes: a put of 200 MB takes minutes.
set -eu
kivhost=${1:-build/default/bin/kivhost}
megabytes=${2:-200}
[ -x "$kivhost" ] || { echo "no kivhost at $kivhost" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }
dir=$(mktemp -d /tmp/kiv-rss-XXXXXX)
trap 'rm -rf "$dir"' EXIT
head -c $((megabytes * 1000000)) /dev/urandom > "$dir/source.bin"
"$kivhost" store "$dir/rss.kivstore" create
# GNU time writes the command's peak resident set, in KiB, to a file.
/usr/bin/time -f %M -o "$dir/put.kib" "$kivhost" store "$dir/rss.kivstore" put big "$dir/source.bin"
/usr/bin/time -f %M -o "$dir/get.kib" "$kivhost" store "$dir/rss.kivstore" get big > "$dir/back.bin"
put_kib=$(cat "$dir/put.kib")
get_kib=$(cat "$dir/get.kib")
cmp -s "$dir/source.bin" "$dir/back.bin" || { echo "the item read back differs from its source" >&2; exit 1; }
for step in put get; do
  eval kib=\$${step}_kib
  verdict=under
  [ "$kib" -lt $((64 * 1024)) ] || verdict="NOT under"
  printf '%s of %s MB: peak resident %s KiB (%s 64 MiB)\n' "$step" "$megabytes" "$kib" "$verdict"
done
