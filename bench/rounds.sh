# Shared by the benchmarks (sourced, not run): variants measured interleaved round by round, in
# the given order in odd rounds and reversed in even ones, so that a change of the machine's load
# falls on every variant alike; each figure is reported as the median and the range of its
# per-round ratios to the reference measured in the same rounds.
#
# Usage: . bench/rounds.sh   (in a benchmark script, after veth_lab.sh where both are used)
#
#   rounds_order ROUND NAME...        prints the names one a line in the order of round ROUND (1, 2, ...)
#   median_of FILE                    the median of the numbers in FILE (one a line)
#   ratio_summary NUMERATOR DENOMINATOR
#                                     "median min max" of the line-by-line ratios of two files
#   difference_summary NUMERATOR DENOMINATOR
#                                     "median min max" of the line-by-line differences
#   report_ratio FIGURE REFERENCE NUMERATOR DENOMINATOR [GOAL] [UNIT]
#                                     prints the figure's ratio (median, range) and whether the
#                                     median meets GOAL ("<= 1.5", ">= 1" or empty); with UNIT
#                                     (the files' unit, "us" say) also the median and range of
#                                     the per-round differences; with KESTREL_BENCH_TABLE set,
#                                     appends the figure as a Markdown table row to that file
#                                     (bench/run.sh collects them)
#   table_row FIGURE REFERENCE RATIO RANGE GOAL MET
#                                     such a row for a figure measured otherwise (variants
#                                     running at the same time: RANGE says so)

# Run rather than sourced: --help and -h print the comment above, anything else is a mistake.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    case "${1:-}" in
        -h | --help) sed -n '1,/^[^#]\|^$/{/^# shellcheck/d; s/^# \{0,1\}//p}' "$0"; exit 0 ;;
        *) sed -n '1,/^[^#]\|^$/{/^# shellcheck/d; s/^# \{0,1\}//p}' "$0" >&2; exit 64 ;;
    esac
fi

rounds_order() {
    local round="$1" i
    shift
    local names=("$@")
    if ((round % 2 == 1)); then
        printf '%s\n' "${names[@]}"
    else
        for ((i = ${#names[@]} - 1; i >= 0; i--)); do printf '%s\n' "${names[i]}"; done
    fi
}

median_of() {
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio_summary() {
    paste "$1" "$2" | awk 'NF == 2 && $2 > 0 { print $1 / $2 }' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan nan nan"; exit }
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

difference_summary() {
    paste "$1" "$2" | awk 'NF == 2 { print $1 - $2 }' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan nan nan"; exit }
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.1f %.1f %.1f\n", m, v[1], v[NR] }'
}

report_ratio() {
    local figure="$1" reference="$2" numerator="$3" denominator="$4" goal="${5:-}" unit="${6:-}"
    local median low high met difference="" range
    read -r median low high <<< "$(ratio_summary "$numerator" "$denominator")"
    met="$(awk -v m="$median" -v g="$goal" 'BEGIN {
        if (g == "" || m == "nan") { print "-"; exit }
        split(g, p, " "); ok = (p[1] == "<=") ? (m <= p[2]) : (m >= p[2]); print ok ? "yes" : "no" }')"
    range="$(printf '%.2f-%.2f' "$low" "$high")"
    if [[ -n "$unit" ]]; then
        local d_median d_low d_high
        read -r d_median d_low d_high <<< "$(difference_summary "$numerator" "$denominator")"
        difference="$(printf '%+.1f %s (%+.1f to %+.1f)' "$d_median" "$unit" "$d_low" "$d_high")"
        range="$range; difference $difference"
    fi
    printf '  %-60s %6.2f  (range %.2f-%.2f over %d rounds)%s%s\n' "$figure / $reference:" "$median" "$low" "$high" \
        "$(wc -l < "$numerator")" "${difference:+, difference $difference}" "${goal:+, goal $goal: $met}"
    table_row "$figure" "$reference" "$median" "$range" "${goal:--}" "$met"
}

table_row() {
    if [[ -n "${KESTREL_BENCH_TABLE:-}" ]]; then
        printf '| %s | %s | %.2f | %s | %s | %s |\n' "$@" >> "$KESTREL_BENCH_TABLE"
    fi
}
