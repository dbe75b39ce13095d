#!/usr/bin/env bash
# The query commands on a large catalogue, measured side by side in one hyperfine run: qor-pkg list,
# search, show and show -f Version against jq making the same selection from the same file, and
# against cat of the file as the floor. The catalogue holds 20,000 applications (bench/gen_catalogue.awk,
# shaped like the test fixtures' catalogue); 1,000 of them are installed (application records).
# Prints the times, the ratios and PASS or MISS against the targets (show and search: at most 3x cat,
# at least 5x faster than jq), and the tool's start-up (qor-pkg version) for scale: every command
# pays it before it reads anything. Exits non-zero only when something really fails (a tool missing, a
# query answering wrongly), never for a MISS.
#
# Run through bench/run (inside tests/support/sandbox, QOR_BUILD = the build directory).
# Knobs: QOR_BENCH_APPS (20000), QOR_BENCH_INSTALLED (1000), QOR_BENCH_RUNS (timed runs, 20).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/rounds.bash
source "$here/rounds.bash"
bench_start queries hyperfine jq awk

apps=${QOR_BENCH_APPS:-20000}
installed=${QOR_BENCH_INSTALLED:-1000}
runs=${QOR_BENCH_RUNS:-20}
qor=$QOR_BUILD/qor-pkg
[[ -x $qor ]] || die "$qor is not built"

catalogue=/var/lib/qor-pkg/appcenter.json
records=/usr/share/qor-applications
scratch=$(mktemp -d /tmp/qor-bench-queries.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The tool's state as after an update; the sandbox starts without any.
"$qor" version >/dev/null
awk -v N="$apps" -f "$here/gen_catalogue.awk" >"$catalogue"
mkdir -p "$records"
step=$((apps / installed))
for ((i = 1; i <= apps; i += step)); do
    n=$(printf '%05d' "$i")
    printf '{"package":"app-%s","name":"App %s","version":"0.9.%d","size":1024,"author":"Qorvix Team","icon":"app-%s.png","description":"Installed for the benchmark.","desktop_default":false,"gui":true,"script_path":"/opt/app-%s/run.sh","port":%d,"minimum_qorvix_version":"2.0.0.0"}\n' \
        "$n" "$n" "$((i % 10))" "$n" "$n" "$((8000 + i % 1000))" >"$records/app-$n.json"
done

# The selections. The shown package and the searched text are near the end of the catalogue, so
# neither side can stop early; the search text matches a handful of packages.
pkg=app-$(printf '%05d' $((apps * 3 / 4 + 1)))
word=$(printf '%04d' $(((apps * 3 / 4) / 10)))

# Each query must answer right before it is timed.
[[ $("$qor" show "$pkg" -f Version) == $(jq -r --arg p "$pkg" '.apps[] | select(.package == $p) | .app_version' "$catalogue") ]] ||
    die "show -f Version disagrees with jq"
[[ $("$qor" show "$pkg" | head -1) == "Package: $pkg" ]] || die "show does not show $pkg"
hits=$("$qor" search "$word" | tail -n +3 | wc -l)
jqhits=$(jq -r --arg w "$word" '.apps[] | select((.name | ascii_downcase | contains($w)) or (.package | ascii_downcase | contains($w))) | .package' "$catalogue" | wc -l)
[[ $hits -eq $jqhits && $hits -gt 0 ]] || die "search found $hits entries, jq $jqhits"
[[ $("$qor" list | tail -n +3 | wc -l) -eq $apps ]] || die "list does not list $apps entries"

size=$(stat -c %s "$catalogue")
echo "catalogue: $apps applications, $((size / 1024)) KiB; $installed installed; $runs runs each (medians, fastest-slowest)"

jq_list='.apps[] | [.package, .is_installed, .app_version] | @tsv'
jq_search='.apps[] | select((.name | ascii_downcase | contains("'$word'")) or (.package | ascii_downcase | contains("'$word'"))) | [.package, .app_version] | @tsv'
jq_show='.apps[] | select(.package == "'$pkg'")'
jq_field='.apps[] | select(.package == "'$pkg'") | .app_version'

names=(cat "start-up" "list" "jq list" "search" "jq search" "show" "jq show" "show -f" "jq show -f")
commands=(
    "cat $catalogue"
    "$qor version"
    "$qor list"
    "jq -r '$jq_list' $catalogue"
    "$qor search $word"
    "jq -r '$jq_search' $catalogue"
    "$qor show $pkg"
    "jq '$jq_show' $catalogue"
    "$qor show $pkg -f Version"
    "jq -r '$jq_field' $catalogue"
)
pairs=()
for i in "${!commands[@]}"; do
    pairs+=("${names[$i]}" "${commands[$i]}")
done
time_in_rounds "$scratch" "$runs" "${pairs[@]}" || die "timing failed"

verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<=" ? v <= t : v >= t; printf ok ? "PASS" : "MISS" }'; }

cat_s=${median[cat]}
# Medians, with the fastest and slowest run.
printf '\n%-12s %-24s %-24s %8s %12s\n' query qor-pkg jq "x cat" "jq / qor-pkg"
printf '%-12s %-24s %-24s %8s %12s\n' "cat (floor)" "$(spread cat)" "" "1.00" ""
# What every command pays before it reads anything (qor-pkg version).
printf '%-12s %-24s %-24s %8s %12s\n' "start-up" "$(spread start-up)" "" "$(ratio "${median[start-up]}" "$cat_s")" ""
for q in list search show "show -f"; do
    q_s=${median[$q]}
    j_s=${median["jq $q"]}
    printf '%-12s %-24s %-24s %8s %12s\n' "$q" "$(spread "$q")" "$(spread "jq $q")" "$(ratio "$q_s" "$cat_s")" \
        "$(ratio "$j_s" "$q_s")"
done
echo
for q in search show; do
    x=$(ratio "${median[$q]}" "$cat_s")
    f=$(ratio "${median["jq $q"]}" "${median[$q]}")
    printf '%-7s %sx cat (target <= 3): %s   %sx faster than jq (target >= 5): %s\n' "$q" "$x" \
        "$(verdict "$x" "<=" 3)" "$f" "$(verdict "$f" ">=" 5)"
done
