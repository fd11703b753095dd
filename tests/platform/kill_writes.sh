#!/bin/sh
# Kills each writing kivhost command at every page write in turn and checks
# that what it leaves is whole: the files read back either as before the
# command or as after it ran to its end, and the file takes new writes.
#
#   tests/platform/kill_writes.sh KIVHOST [MODULE_DIR] [--every N]
#
# The block service ends the process right after its Nth page write (or
# cut) when KIVHOST_EXIT_AFTER_PAGE_WRITES=N is set, exit status 99: that
# stands for a SIGKILL there, deterministically. Without --every each
# command is killed at its first two write points, its last two and one in
# every 10 between (the CI run); --every 1 kills it at every single write.
set -u
kivhost=$1
shift
modules=""
if [ $# -gt 0 ] && [ "$1" != "--every" ]; then
  modules="--modules $1"
  shift
fi
step=10
[ $# -ge 2 ] && [ "$1" = "--every" ] && step=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
points=0

kh() { "$kivhost" $modules "$@"; }

# Deterministic contents: a multi-page item, a smaller one, a data set of a
# few hundred rows (record members of several pages).
awk 'BEGIN { for (i = 0; i < 700; i++) printf "line %05d of the big item\n", i }' > "$work/big"
awk 'BEGIN { for (i = 0; i < 400; i++) printf "other %04d\n", i }' > "$work/other"
awk 'BEGIN { print "NAME,SEX,AGE,HEIGHT"; for (i = 0; i < 300; i++) printf "N%03d,%s,%d,%d.5\n", i, (i % 2 ? "F" : "M"), 10 + i % 7, 50 + i % 20 }' > "$work/rows.csv"
printf 'NAME,SEX,AGE,HEIGHT\nA,M,1,1\nB,F,2,2\n' > "$work/small.csv"

# The fixture every run starts from: an item store, a results store and a
# record member.
mkdir "$work/base"
s="$work/base/s.kivstore"
kh store "$s" create --page-size 1024 >/dev/null
kh store "$s" put base/a "$work/other" >/dev/null
kh store "$s" put base/b "$work/big" >/dev/null
kh store "$s" put keep/big "$work/big" >/dev/null
kh store "$s" put keep/small "$work/other" >/dev/null
r="$work/base/r.kivstore"
kh results "$r" print "$work/small.csv" --by SEX >/dev/null
kh results "$r" print "$work/small.csv" >/dev/null
m="$work/base/m.kivstore"
kh recs "$m" create --from "$work/rows.csv" >/dev/null

# What a file holds, as a person sees it: the store's entries with their
# sizes and the checksum of every item; the results listing; the records.
view() {
  case "$2" in
    store)
      kh store "$1" ls -r > "$work/ls" 2>&1 || { echo "ls failed:"; cat "$work/ls"; return; }
      awk '{ print $1, $2, $4 }' "$work/ls"
      awk '$1 == "item" { print $2 }' "$work/ls" | while read -r item; do
        printf '%s ' "$item"
        kh store "$1" get "$item" 2>&1 | cksum
      done ;;
    results) kh results "$1" 2>&1 ;;
    recs) kh recs "$1" read 2>&1 ;;
  esac
}

# A new write after the kill, and its read back.
probe() {
  case "$2" in
    store) kh store "$1" put probe/x "$work/other" >/dev/null 2>&1 && kh store "$1" get probe/x 2>/dev/null | cmp -s - "$work/other" ;;
    results) kh results "$1" print "$work/small.csv" >/dev/null 2>&1 && kh results "$1" >/dev/null 2>&1 ;;
    recs) kh recs "$1" create --from "$work/small.csv" >/dev/null 2>&1 && kh recs "$1" read >/dev/null 2>&1 ;;
  esac
}

# Runs the command killed after its nth write; answers 1 when it ran to
# its end instead. Checks what the kill left.
kill_at() {
  rm -rf "$work/run" && cp -r "$work/base" "$work/run"
  KIVHOST_EXIT_AFTER_PAGE_WRITES=$n "$@" >/dev/null 2>&1
  [ $? -eq 99 ] || return 1
  points=$((points + 1))
  got=$(view "$f" "$kind")
  if [ "$got" != "$before" ] && [ "$got" != "$after" ] && [ "$got" != "$absent" ]; then
    echo "FAIL: $* killed after write $n leaves:"
    echo "$got" | head -20
    failures=$((failures + 1))
  elif ! probe "$f" "$kind"; then
    echo "FAIL: $* killed after write $n: the file takes no new write"
    failures=$((failures + 1))
  fi
  return 0
}

# kill_each KIND FILE-NAME ABSENT COMMAND...: FILE-NAME is the fixture's
# file the command writes; ABSENT a view besides before and after that a
# kill may leave (the command's result absent), "-" for none.
kill_each() {
  kind=$1
  f="$work/run/$2"
  absent=$3
  shift 3
  rm -rf "$work/run" && cp -r "$work/base" "$work/run"
  before=$(view "$f" "$kind")
  "$@" >/dev/null 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "FAIL: $* exits $rc without a kill"
    failures=$((failures + 1))
    return
  fi
  after=$(view "$f" "$kind")
  n=1
  killed=0
  while kill_at "$@"; do
    killed=$n
    if [ $n -lt 3 ]; then n=$((n + 1)); else n=$((n + step)); fi
  done
  # The last two write points before the end.
  last=$n
  n=$((last - 2))
  [ $n -gt $killed ] || n=$((killed + 1))
  while [ $n -lt $last ] && kill_at "$@"; do n=$((n + 1)); done
  echo "ok: $*"
}

# The commands run in $work/run: f names the copy of their file.
S="$work/run/s.kivstore"
R="$work/run/r.kivstore"
M="$work/run/m.kivstore"
kill_each store s.kivstore - kh store "$S" put base/new "$work/big"
kill_each store s.kivstore - kh store "$S" put base/a "$work/big"
kill_each store s.kivstore - kh store "$S" cp keep copyN
kill_each store s.kivstore - kh store "$S" mv base/b base/renamed
kill_each store s.kivstore - kh store "$S" rm base/b
kill_each store s.kivstore - kh store "$S" rm keep/big
kill_each store s.kivstore - kh store "$S" rm keep -r
kill_each results r.kivstore "" kh results "$R" print "$work/small.csv" --by SEX
kill_each results r.kivstore - kh results "$R" rename 'Print#1' Renamed
kill_each results r.kivstore - kh results "$R" delete 'Print#1'
kill_each recs m.kivstore - kh recs "$M" create --from "$work/small.csv"
kill_each recs m.kivstore - kh recs "$M" update '#5' 'Z,F,99,9.5'
kill_each recs m.kivstore - kh recs "$M" delete '#7'

echo "$points kills, $failures failures"
[ $failures -eq 0 ]
