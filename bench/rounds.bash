# Shared by the benchmark scripts (sourced; bench/run runs only *.sh).

# bench_start NAME TOOL...: what every script checks before it measures: that it runs inside the
# sandbox with QOR_BUILD set, and that the tools it uses are there. die's messages then start NAME.
bench_start() {
    bench_name=$1
    shift
    [[ ${QOR_SANDBOX:-} == 1 ]] || die "run inside tests/support/sandbox (bench/run does that)"
    [[ -n ${QOR_BUILD:-} ]] || die "QOR_BUILD (the build directory) is not set"
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || die "$tool is missing (make deps installs it)"
    done
}

die() {
    echo "${bench_name:-bench}: $*" >&2
    exit 1
}

# time_in_rounds SCRATCH RUNS NAME COMMAND [NAME COMMAND ...]
# Times every command with hyperfine, in rounds of a few runs of each: a burst of load from elsewhere
# on the machine then falls on all of them alike instead of on whichever command was being timed.
# Fills the associative array `median` (name -> median seconds over all runs).
time_in_rounds() {
    local scratch=$1 runs=$2
    shift 2
    local args=()
    while (($# >= 2)); do
        args+=(--command-name "$1" "$2")
        shift 2
    done
    local rounds=$((runs < 5 ? 1 : 5)) r
    local per_round=$(((runs + rounds - 1) / rounds))
    for ((r = 1; r <= rounds; r++)); do
        # hyperfine's warnings about outliers are expected on a busy machine: shown only when it fails.
        if ! hyperfine -N --style none --warmup $((r == 1 ? 5 : 2)) --runs "$per_round" \
            --export-json "$scratch/round-$r.json" "${args[@]}" >/dev/null 2>"$scratch/hyperfine.err"; then
            echo "hyperfine failed: $(cat "$scratch/hyperfine.err")" >&2
            return 1
        fi
    done
    declare -gA median=()
    local name seconds
    while IFS=$'\t' read -r name seconds; do
        median[$name]=$seconds
    done < <(jq -rs '[.[].results[]] | group_by(.command)[] |
                     [.[0].command, ([.[].times[]] | sort | if length % 2 == 1 then .[length / 2 | floor]
                      else (.[length / 2 - 1] + .[length / 2]) / 2 end)] | @tsv' "$scratch"/round-*.json)
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
