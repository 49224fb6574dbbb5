#!/usr/bin/env bash
# bench_report's verdicts and exit status on a table of rows that covers each kind
# of goal, the edge of a goal (2.09 / 2.2 is a hair below 0.95 in floating point),
# a figure missing under a goal, and rows from a benchmark that did not run.
#   bench_report_test.sh BENCH_REPORT
set -euo pipefail
report=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/rows.jsonl" <<'ROWS'
{"figure":"ratio at least, met","station":100,"baseline":10,"goal":"ratio>=10"}
{"figure":"ratio at least, missed","station":99,"baseline":10,"goal":"ratio>=10"}
{"figure":"ratio at least, on the edge","station":2.09,"baseline":2.2,"goal":"ratio>=0.95"}
{"figure":"ratio at most, on the edge","station":1.1,"baseline":1,"goal":"ratio<=1.1"}
{"figure":"ratio at most, missed","station":1.2,"baseline":1,"goal":"ratio<=1.1"}
{"figure":"value at most, met","station":12,"goal":"value<=12"}
{"figure":"value equal, missed","station":1,"goal":"value==0"}
{"figure":"goal but no figure","goal":"ratio<=1.5"}
{"figure":"ratio goal without baseline","station":3,"goal":"ratio<=1.5"}
{"figure":"no goal","station":5,"baseline":2}
ROWS

verdict() {  # FIGURE: the last column of its line in the table
  grep -F -- "$1 " "$dir/table" | sed 's/.* //'
}
fail() { echo "FAIL: $*"; cat "$dir/table"; exit 1; }

"$report" table --json "$dir/results.json" --markdown "$dir/README.md" "$dir/rows.jsonl" >"$dir/table" ||
  fail "exit status $? without a broken row"
while IFS='|' read -r figure want; do
  got=$(verdict "$figure")
  [ "$got" = "$want" ] || fail "$figure: verdict '$got', wanted '$want'"
done <<'CASES'
ratio at least, met|met
ratio at least, missed|MISSED
ratio at least, on the edge|met
ratio at most, on the edge|met
ratio at most, missed|MISSED
value at most, met|met
value equal, missed|MISSED
goal but no figure|MISSED
ratio goal without baseline|MISSED
no goal|-
CASES
grep -qF '"ratio": 2.5' "$dir/results.json" || fail "no ratio in results.json"
grep -qF '| no goal |  | 5 | 2 | 2.5 |' "$dir/README.md" || fail "no table row in the page"

# Quick: figures only.
"$report" table --quick "$dir/rows.jsonl" >"$dir/table"
[ "$(verdict "ratio at least, missed")" = "-" ] || fail "a verdict in a quick run"

# A benchmark that did not run, and a program that printed something else.
"$report" broken "FTP" "needs root" >>"$dir/rows.jsonl"
echo "not a row" >>"$dir/rows.jsonl"
if "$report" table "$dir/rows.jsonl" >"$dir/table"; then fail "exit status 0 with broken rows"; fi
grep -qF "did not run: needs root" "$dir/table" || fail "the broken row is not shown"
grep -qF "did not run: not a row" "$dir/table" || fail "the stray line is not shown"
echo "bench_report: all cases pass"
