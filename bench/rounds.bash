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
# Times every command with hyperfine (no shell), in rounds of a few runs of each, the order of the
# commands reversed every other round: a burst of load from elsewhere on the machine then falls on
# all of them alike instead of on whichever command was being timed. Set before the call:
#   rounds_prepare   a command (no shell) run before every run, outside the time: resets the state
#   rounds_warmup    untimed runs of each command in the first round (5 unless set; 2 in the others)
# Fills the associative arrays median, lo and hi (name -> median, fastest and slowest seconds over
# all runs).
time_in_rounds() {
    local scratch=$1 runs=$2
    shift 2
    local forward=() backward=()
    while (($# >= 2)); do
        forward+=(--command-name "$1" "$2")
        backward=(--command-name "$1" "$2" "${backward[@]}")
        shift 2
    done
    local rounds=$((runs < 5 ? runs : 5)) r warm
    local per_round=$(((runs + rounds - 1) / rounds))
    local prepare=()
    [[ -n ${rounds_prepare:-} ]] && prepare=(--prepare "$rounds_prepare")
    rm -f "$scratch"/round-*.json
    for ((r = 1; r <= rounds; r++)); do
        warm=$((r == 1 ? ${rounds_warmup:-5} : (${rounds_warmup:-5} < 2 ? ${rounds_warmup:-5} : 2)))
        local order=("${forward[@]}")
        ((r % 2 == 0)) && order=("${backward[@]}")
        # hyperfine's warnings about outliers are expected on a busy machine: shown only when it fails.
        if ! hyperfine -N --style none --warmup "$warm" --runs "$per_round" "${prepare[@]}" \
            --export-json "$scratch/round-$r.json" "${order[@]}" >/dev/null 2>"$scratch/hyperfine.err"; then
            echo "hyperfine failed: $(cat "$scratch/hyperfine.err")" >&2
            return 1
        fi
    done
    declare -gA median=() lo=() hi=()
    local name mid min max
    while IFS=$'\t' read -r name mid min max; do
        median[$name]=$mid lo[$name]=$min hi[$name]=$max
    done < <(jq -rs '[.[].results[]] | group_by(.command)[] | [.[].times[]] as $t | ($t | sort) as $s |
                     [.[0].command, ($s | if length % 2 == 1 then .[length / 2 | floor]
                      else (.[length / 2 - 1] + .[length / 2]) / 2 end), $s[0], $s[-1]] | @tsv' "$scratch"/round-*.json)
}

# spread NAME: "median ms (min-max)" of a command timed by time_in_rounds.
spread() {
    awk -v m="${median[$1]}" -v a="${lo[$1]}" -v b="${hi[$1]}" \
        'BEGIN { f = m < 0.01 ? "%.2f" : m < 0.1 ? "%.1f" : "%.0f"; printf f " ms (" f "-" f ")", m * 1000, a * 1000, b * 1000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
