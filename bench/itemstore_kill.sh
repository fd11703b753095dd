#!/bin/sh
# The kill -9 run of kivhost store put at full length: 50 puts of 4 MiB
# killed at random moments, each followed by a check of the whole store
# (tests/platform/kill_put.sh; CI runs 10 smaller ones).
#   bench/itemstore_kill.sh [KIVHOST] [MODULE_DIR]
set -eu
here=$(dirname "$0")
kivhost=${1:-build/default/bin/kivhost}
if [ $# -ge 2 ]; then
  exec "$here/../tests/platform/kill_put.sh" "$kivhost" "$2" --kills 50 --kib 4096
fi
exec "$here/../tests/platform/kill_put.sh" "$kivhost" --kills 50 --kib 4096
