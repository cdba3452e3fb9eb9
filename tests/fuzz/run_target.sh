#!/usr/bin/env bash
# One short run of a fuzz target, as a test: every kept input of the target (its seeds and the
# inputs that once crashed it) must run cleanly, then the target fuzzes for the given seconds
# from them. New inputs go to a temporary corpus that is removed afterwards, so the tree is
# never written. Fails on any crash, leak, sanitizer report or time-out.
#   run_target.sh <fuzz binary> <target folder> <seconds>
set -euo pipefail
binary="$1"
folder="$2"
seconds="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrel-fuzz-test-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
kept=()
for kind in seeds regressions; do
    [[ -d "$folder/$kind" ]] && kept+=("$folder/$kind")
done
if [[ -d "$folder/regressions" ]] && compgen -G "$folder/regressions/*" >/dev/null; then
    # Each input that once crashed the target runs on its own first.
    "$binary" -runs=1 "$folder"/regressions/*
fi
cd "$work"
"$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "${kept[@]}"
