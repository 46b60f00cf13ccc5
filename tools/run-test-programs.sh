#!/usr/bin/env bash
# Runs the test programs a build tree lists (test-programs.txt), each in its own
# process from its own folder as ctest runs it, two at a time, optionally through an
# emulator. Prints one line a program and every skipped case with the reason it gives;
# exits non-zero when any program fails.
#   tools/run-test-programs.sh <list> <log-dir> [launcher...]
# Environment: TINDERHALL_JOBS (programs at a time, default 2); TINDERHALL_SHARDS
# ("Name=4 Other=2"): programs split into that many processes (gtest shards), each
# run and reported as a program of its own.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 <list> <log-dir> [launcher...]" >&2
    exit 2
fi
list="$1"
logs="$2"
shift 2
mkdir -p "$logs"
logs="$(cd "$logs" && pwd)"

# An entry is a program's path, or "<path>@<index>/<count>" for one of its shards.
# Its name in the logs and the report: the program's, and "Name.1of4" for a shard.
entry_name() {
    local name shard
    name="$(basename "${1%@*}")"
    if [[ "$1" == *@* ]]; then
        shard="${1##*@}"
        name="$name.${shard%/*}of${shard#*/}"
    fi
    echo "$name"
}
run_one() {
    local entry="$1" program="${1%@*}" name status=0
    shift
    name="$(entry_name "$entry")"
    (
        cd "$(dirname "$program")"
        if [[ "$entry" == *@* ]]; then
            shard="${entry##*@}"
            export GTEST_SHARD_INDEX="${shard%/*}" GTEST_TOTAL_SHARDS="${shard#*/}"
        fi
        "$@" "$program" > "$logs/$name.log" 2>&1
    ) || status=$?
    echo "$status" > "$logs/$name.status"
}
entries() {
    local program name count index
    while IFS= read -r program; do
        [ -n "$program" ] || continue
        name="$(basename "$program")"
        count=$(tr ' ' '\n' <<<"${TINDERHALL_SHARDS:-}" | sed -n "s/^$name=\([0-9]*\)$/\1/p")
        if [ -n "$count" ] && [ "$count" -gt 1 ]; then
            for ((index = 0; index < count; index++)); do echo "$program@$index/$count"; done
        else
            echo "$program"
        fi
    done < "$list"
}

# Every 997th float of the Dirt hold's tanh sweep: the arithmetic is the same on every
# build, the vector lanes are what these runs test.
export TINDERHALL_TANH_STRIDE="${TINDERHALL_TANH_STRIDE:-997}"
# Without a binfmt handler an emulated program cannot start itself again (death tests).
if [ $# -gt 0 ]; then
    export TINDERHALL_NO_REEXEC=1
fi
jobs="${TINDERHALL_JOBS:-2}"
# The longest programs of the last run start first, so none is left running alone.
last_duration() {
    grep -hoE 'ran\. \([0-9]+ ms total\)' "$logs/$(entry_name "$1").log" 2> /dev/null | grep -oE '[0-9]+' || echo 0
}
running=0
while IFS= read -r program; do
    [ -n "$program" ] || continue
    rm -f "$logs/$(entry_name "$program").status"
    run_one "$program" "$@" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done < <(entries | while IFS= read -r program; do
             echo "$(last_duration "$program") $program"
         done | sort -rn -s -k1,1 | cut -d' ' -f2-)
wait

failures=0
while IFS= read -r program; do
    name="$(entry_name "$program")"
    log="$logs/$name.log"
    status="$(cat "$logs/$name.status" 2> /dev/null || echo missing)"
    summary=$(grep -E '^\[  (PASSED|FAILED|SKIPPED) +\] [0-9]+ tests?' "$log" | tr '\n' ' ' || true)
    if [ "$status" != 0 ]; then
        echo "$name: FAILED (exit $status) $summary"
        grep -E '^\[  FAILED  \] [A-Za-z]' "$log" || tail -n 30 "$log"
        failures=$((failures + 1))
    else
        echo "$name: $summary"
    fi
    # gtest prints "<file>:<line>: Skipped" and the reason before the case's own line.
    awk '/^\[ RUN +\]/ { reason = ""; next }
         /: Skipped$/ { take = 1; next }
         take { reason = $0; take = 0; next }
         /^\[  SKIPPED \] [A-Za-z]/ { sub(/ \([0-9]+ ms\)$/, ""); print "    skipped " substr($0, 14) ": " reason }' "$log"
done < <(entries)
[ "$failures" -eq 0 ]
