#!/bin/sh
# Checks fq-sim with piped input: exact first frames, a clean exit after the drain, the VCD
# file, and refusal of an unknown option. Usage: fq_sim_test.sh path/to/fq-sim
set -eu
sim="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

printf 'HELLO\n' | "$sim" --vcd "$dir/trace.vcd" >"$dir/out"

boot='{"type":"status","protocol":3,"mode":"RELEASED","position":0,"origin":0,"limit":2000,"rate":0,"current":0,"remaining":0,"motion":0,"last":0,"reason":"BOOT"}'
hello='{"type":"hello","protocol":3,"firmware":"fen-quill-3"}'
[ "$(sed -n 1p "$dir/out")" = "$boot" ] || { echo "first line is not the boot frame"; cat "$dir/out"; exit 1; }
[ "$(sed -n 2p "$dir/out")" = "$hello" ] || { echo "second line is not the hello frame"; cat "$dir/out"; exit 1; }
# Every line is a whole frame: the run ends only after the last one has gone out.
[ "$(tail -c 1 "$dir/out" | od -An -c | tr -d ' ')" = '\n' ] || { echo "output ends inside a frame"; exit 1; }
grep -q '^\$enddefinitions \$end$' "$dir/trace.vcd" || { echo "no VCD header"; exit 1; }
grep -q '^\$var wire 1 . STEP \$end$' "$dir/trace.vcd" || { echo "no STEP signal in the VCD"; exit 1; }

if "$sim" --no-such-option </dev/null >/dev/null 2>&1; then
  echo "an unknown option was accepted"
  exit 1
fi
echo "fq-sim piped run: ok"
