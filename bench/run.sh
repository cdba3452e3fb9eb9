#!/usr/bin/env bash
# Runs the end-to-end benchmarks one after another on one build and collects every figure they
# report as a ratio into one Markdown table (figure, reference, median of the ratio, its range,
# goal, whether the median meets it). Each script's own output goes to OUT/NAME.txt, the table
# to OUT/results.md (OUT: BUILD_DIR/bench-results), and the table, with the date, the commit, the
# machine (its name, CPU model, the CPUs it has and those of this run's affinity mask) and its
# load, replaces the part of bench/RESULTS.md between its "results" markers.
#
# Usage: sudo bench/run.sh [BUILD_DIR]   (default build-release/: configure it with
#                                        -DCMAKE_BUILD_TYPE=Release; benchmarks measure)
#
# Without root only the benchmarks that need none run (simulated hour, replay hour, idle CPU of
# the window). Not run: bench/fuzz.sh (no figures) and bench/loss_download.sh (robustness, and
# minutes long at 30 % loss). A benchmark script that fails is reported and the others go on.
# KESTREL_BENCH_BASELINE=PROGRAM (another build of simulator_lm3s6965) is passed on to the ping
# and HTTP benchmarks, which then compare this build with it; KESTREL_BENCH_BASELINE_NOTE says in
# the table's heading what it is (default: its path).
set -uo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-release}")"
out="$build/bench-results"
mkdir -p "$out"
table="$out/table.rows"
: > "$table"
export KESTREL_BENCH_TABLE="$table"

scripts=(
    "simulated_hour.sh $build/simulator_lm3s6965"
    "replay_hour.sh $build"
    "idle_cpu.sh $build"
)
if [[ "$(id -u)" -eq 0 ]]; then
    scripts+=("ping_round_trip.sh $build" "http_throughput.sh $build" "ftp_transfer.sh $build"
              "fleet_idle.sh $build" "capture_idle_cpu.sh $build")
else
    echo "run: not root: the network benchmarks are skipped" >&2
fi

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date -u '+%Y-%m-%d %H:%M UTC')"
failed=()
for entry in "${scripts[@]}"; do
    read -r script arguments <<< "$entry"
    name="${script%.sh}"
    echo "== $name" >&2
    # shellcheck disable=SC2086  # the arguments are paths without blanks
    if ! "$root/bench/$script" $arguments > "$out/$name.txt" 2>&1; then
        failed+=("$name")
        echo "run: $name failed (see $out/$name.txt)" >&2
    fi
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [[ -n "$(git -C "$root" status --porcelain 2>/dev/null | grep -v '^?? ' | grep -v ' bench/RESULTS.md$')" ]]; then
    commit="$commit (with uncommitted changes)"
fi
# The machine's CPUs and those this run may use (its affinity mask, which nproc counts): the
# benchmarks place their programs within the latter.
cpus_machine="$(nproc --all)"
cpus_mask="$(nproc)"
cpu_model="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
{
    echo "Last run: $started, commit $commit, build \`$(basename "$build")\`, on machine $(uname -n)" \
        "(${cpu_model:-CPU model unknown}; $cpus_machine CPUs on the machine, $cpus_mask in this run's affinity mask)" \
        "with load averages $load_before at the start and $load_after at the end (1, 5, 15 minutes)."
    if [[ -n "${KESTREL_BENCH_BASELINE:-}" ]]; then
        echo "The baseline program: ${KESTREL_BENCH_BASELINE_NOTE:-$KESTREL_BENCH_BASELINE}."
    fi
    if ((${#failed[@]} != 0)); then echo "Failed: ${failed[*]} (no figures from them)."; fi
    echo
    echo "| figure | reference | ratio (median) | range | goal | met |"
    echo "|---|---|---|---|---|---|"
    cat "$table"
} > "$out/results.md"
cat "$out/results.md"

results="$root/bench/RESULTS.md"
if [[ -f "$results" ]] && grep -q '^<!-- results -->$' "$results" && grep -q '^<!-- /results -->$' "$results"; then
    awk -v file="$out/results.md" '
        /^<!-- results -->$/ { print; while ((getline line < file) > 0) print line; skip = 1; next }
        /^<!-- \/results -->$/ { skip = 0 }
        !skip { print }' "$results" > "$results.new" && mv "$results.new" "$results"
else
    # No file or no markers: a new file with the table alone.
    { echo "# Benchmark results"; echo; echo "Written by bench/run.sh; how to run them: bench/README.md."; echo
      echo "<!-- results -->"; cat "$out/results.md"; echo "<!-- /results -->"; } > "$results"
fi
echo "run: the table is in $results" >&2
