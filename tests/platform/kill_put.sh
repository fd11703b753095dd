#!/bin/bash
# Kills kivhost store put with SIGKILL at random moments and checks the
# store after each kill: it opens, every item whose put answered success
# reads back as it was put, and the item whose put was killed is whole or
# absent (a replacing put: the old bytes or the new, never a mix).
#
#   tests/platform/kill_put.sh KIVHOST [MODULE_DIR] [--kills N] [--kib K] [--seed S]
#
# N kills (10 unless given; bench/itemstore_kill.sh runs 50), each of a
# put of about K KiB (1024 unless given). Every third put replaces an item
# put before. The moments are spread over the time an uninterrupted put
# takes, measured first.
set -u
kivhost=$1
shift
modules=()
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  modules=(--modules "$1")
  shift
fi
kills=10
kib=1024
seed=$$
while [ $# -ge 2 ]; do
  case "$1" in
    --kills) kills=$2 ;;
    --kib) kib=$2 ;;
    --seed) seed=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
RANDOM=$seed

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kh() { "$kivhost" "${modules[@]}" "$@"; }
store="$work/s.kivstore"

# Source i: about kib KiB of bytes no other source shares.
source_of() {
  [ -f "$work/src$1" ] ||
    awk -v n="$1" -v k="$kib" 'BEGIN { for (i = 0; i * 32 < k * 1024; i++) printf "%08d item %08d line %08d\n", n, n, i }' \
      > "$work/src$1"
  echo "$work/src$1"
}

now_ns() { date +%s%N; }

kh store "$store" create >/dev/null || { echo "FAIL: create"; exit 1; }
# The time a put takes, the shorter of two: the kills fall within it.
span_us=0
for warm in warm1 warm2; do
  start=$(now_ns)
  kh store "$store" put "$warm" "$(source_of 0)" >/dev/null || { echo "FAIL: a put without a kill"; exit 1; }
  took=$((($(now_ns) - start) / 1000))
  [ "$span_us" -gt 0 ] && [ "$span_us" -lt "$took" ] || span_us=$took
done
[ "$span_us" -gt 1000 ] || span_us=1000

# What each item must hold: the source it was last put from with success,
# and, for the item whose put was killed, the source it may hold instead.
declare -A holds maybe
holds[warm1]=0
holds[warm2]=0
failures=0
interrupted=0
for ((k = 1; k <= kills; k++)); do
  if [ $((k % 3)) -eq 0 ]; then
    item="i$((RANDOM % (k - 1) + 1))"
    [ -n "${holds[$item]:-}" ] || item="i$((k - 1))"
    flags=(--replace)
  else
    item="i$k"
    flags=()
  fi
  src=$(source_of "$k")
  # The program itself in the background (not a function, which would run
  # in a subshell that the kill would take instead of the program).
  "$kivhost" "${modules[@]}" store "$store" put "$item" "$src" "${flags[@]}" >/dev/null 2>"$work/err" &
  pid=$!
  delay_us=$(((RANDOM * 32768 + RANDOM) % (span_us * 3 / 4 + 1)))
  sleep "$(printf '0.%06d' "$delay_us")"
  kill -9 "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  rc=$?
  unset "maybe[$item]"
  if [ $rc -eq 0 ]; then
    holds[$item]=$k
  else
    [ $rc -eq 137 ] || { echo "FAIL: put $item ended $rc without a kill:"; cat "$work/err"; failures=$((failures + 1)); }
    interrupted=$((interrupted + 1))
    maybe[$item]=$k
  fi
  # The store opens and lists every item at the length it must have; the
  # item the put touched reads back as it must, and every 5th time (and at
  # the end) every item does.
  if ! kh store "$store" ls >"$work/ls" 2>&1; then
    echo "FAIL: after kill $k the store does not open:"
    cat "$work/ls"
    failures=$((failures + 1))
    break
  fi
  names=("$item")
  [ $((k % 5)) -eq 0 ] || [ $k -eq "$kills" ] && names=("${!holds[@]}" "${!maybe[@]}")
  for name in "${!holds[@]}" "${!maybe[@]}"; do
    listed=$(awk -v n="$name" '$2 == n { print $4 }' "$work/ls")
    want=${holds[$name]:+$(wc -c < "$(source_of "${holds[$name]}")")}
    alt=${maybe[$name]:+$(wc -c < "$(source_of "${maybe[$name]}")")}
    if [ "$listed" != "$want" ] && [ "$listed" != "$alt" ]; then
      echo "FAIL: after kill $k item $name is listed at length '${listed}', not '${want}' (or '${alt}')"
      failures=$((failures + 1))
    fi
  done
  for name in "${names[@]}"; do
    got=$(kh store "$store" get "$name" 2>/dev/null | cksum)
    want=none
    [ -n "${holds[$name]:-}" ] && want=$(cksum < "$(source_of "${holds[$name]}")")
    if [ -n "${maybe[$name]:-}" ]; then
      alt=$(cksum < "$(source_of "${maybe[$name]}")")
      if [ "$got" = "$alt" ]; then
        holds[$name]=${maybe[$name]}  # the killed put had reached its end
        unset "maybe[$name]"
        continue
      fi
      if [ "$want" = none ] && ! kh store "$store" info "$name" >/dev/null 2>&1; then
        continue  # absent: not at all
      fi
    fi
    if [ "$got" != "$want" ]; then
      echo "FAIL: after kill $k item $name holds neither what was put with success nor the killed put's bytes"
      failures=$((failures + 1))
    fi
  done
done
echo "$kills puts, $interrupted killed before they answered, $failures failures"
[ $failures -eq 0 ]
