# Shared by the run-time benchmarks (sourced, not run): the median wall time of a program.
# The caller sets program, runs and work (a folder of its own) before calling median_seconds.

# median_seconds ARGS...: the median wall time of $runs runs of the program with ARGS.
median_seconds() {
    if command -v hyperfine >/dev/null; then
        # No shell in between (-N): the start-up reference is only a few milliseconds. The
        # program's output goes nowhere (hyperfine's default).
        hyperfine -N --style none --runs "$runs" --warmup 1 --export-json "$work/times.json" \
            "'$program' $*" > /dev/null 2> "$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; return 1; }
        # The "median" field of the only result.
        sed -n 's/.*"median": *\([0-9.eE+-]*\).*/\1/p' "$work/times.json" | head -n 1
    else
        local i start end
        for ((i = 0; i < runs; i++)); do
            start=$(date +%s.%N)
            "$program" "$@" > /dev/null
            end=$(date +%s.%N)
            echo "$start $end" | awk '{ printf "%.6f\n", $2 - $1 }'
        done | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
    fi
}
