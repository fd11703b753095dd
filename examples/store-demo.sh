#!/bin/sh
# A short tour of an item store through kivhost: make a store in a temporary
# directory, put a few files of examples/ into it, make directories and a
# link, copy, move, list, and get one item back.
#   examples/store-demo.sh [PATH-TO-KIVHOST]
set -e
here=$(cd "$(dirname "$0")" && pwd)
kivhost=${1:-$here/../build/default/bin/kivhost}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store="$work/demo.kivstore"

run() { echo "\$ kivhost store demo.kivstore $*"; "$kivhost" store "$store" "$@"; }

run create --page-size 4096
for f in "$here"/*.csv "$here"/*.sh; do
  run put "examples/$(basename "$f")" "$f"
done
run mkdir archive/2026
run ln latest examples/class.csv
run cp examples archive/2026/examples
run mv archive/2026/examples/store-demo.sh scripts/store-demo.sh
run ls -r
run info latest
echo "\$ kivhost store demo.kivstore get latest | head -3"
"$kivhost" store "$store" get latest | head -3
