#!/usr/bin/env bash
# Start-up of the read-only commands, measured side by side in one hyperfine run against
# `dpkg --version` and `/bin/true` (the floor: a process that does nothing). Most uses of the tool are
# such short commands, called in loops one process each, so their cost is mostly start-up:
#   -v                     prints the version
#   installed              ten application records
#   show P -f Version      one field from a 200-application catalogue
#   list, search           the same catalogue, for the other read-only commands that read it
# Prints the medians, the ratio to dpkg --version and PASS or MISS against the target (at most 1.5x
# dpkg --version), and the shared libraries qor-pkg loads at start-up. Exits non-zero only when
# something really fails (a tool missing, a command answering wrongly), never for a MISS.
#
# Run through bench/run (inside tests/support/sandbox, QOR_BUILD = the build directory).
# Knobs: QOR_BENCH_RUNS (timed runs per command, 100).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/rounds.bash
source "$here/rounds.bash"
bench_start startup hyperfine jq awk dpkg ldd

runs=${QOR_BENCH_RUNS:-100}
qor=$QOR_BUILD/qor-pkg
[[ -x $qor ]] || die "$qor is not built"

apps=200
catalogue=/var/lib/qor-pkg/appcenter.json
records=/usr/share/qor-applications
scratch=$(mktemp -d /tmp/qor-bench-startup.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The tool's state as after an update and ten installs; the sandbox starts without any.
"$qor" version >/dev/null
awk -v N="$apps" -f "$here/gen_catalogue.awk" >"$catalogue"
mkdir -p "$records"
for i in $(seq 1 10); do
    n=$(printf '%05d' $((i * 17)))
    printf '{"package":"app-%s","name":"App %s","version":"0.9.%d","size":1024,"author":"Qorvix Team","icon":"app-%s.png","description":"Installed for the benchmark.","desktop_default":false,"gui":true,"script_path":"/opt/app-%s/run.sh","port":%d,"minimum_qorvix_version":"2.0.0.0"}\n' \
        "$n" "$n" "$i" "$n" "$n" "$((8000 + i))" >"$records/app-$n.json"
done
pkg=app-00150

# Each command must answer right before it is timed.
[[ $("$qor" -v) == qor-pkg\ v* ]] || die "-v does not print the version"
[[ $("$qor" installed | grep -c '^app-') -eq 10 ]] || die "installed does not list the ten records"
[[ $("$qor" show "$pkg" -f Version) == $(jq -r --arg p "$pkg" '.apps[] | select(.package == $p) | .app_version' "$catalogue") ]] ||
    die "show -f Version disagrees with jq"
[[ $("$qor" list | tail -n +3 | wc -l) -eq $apps ]] || die "list does not list $apps entries"
[[ $("$qor" search 0015 | tail -n +3 | wc -l) -gt 0 ]] || die "search finds nothing"
[[ $("$qor" status) == "qor-pkg status: preparing" ]] || die "status does not answer"

echo "qor-pkg loads at start-up: $(ldd "$qor" | awk '$1 !~ /^(linux-vdso|\/)/ { print $1 }' | sort | tr '\n' ' ')"
echo "$runs runs each (medians), without a shell"

names=("/bin/true" "dpkg --version" "qor-pkg -v" "qor-pkg installed" "qor-pkg show -f" "qor-pkg list"
    "qor-pkg search")
commands=(
    "/bin/true"
    "dpkg --version"
    "$qor -v"
    "$qor installed"
    "$qor show $pkg -f Version"
    "$qor list"
    "$qor search 0015"
)
pairs=()
for i in "${!commands[@]}"; do
    pairs+=("${names[$i]}" "${commands[$i]}")
done
time_in_rounds "$scratch" "$runs" "${pairs[@]}" || die "timing failed"

verdict() { awk -v v="$1" 'BEGIN { printf v <= 1.5 ? "PASS" : "MISS" }'; }

dpkg_s=${median[dpkg --version]}
printf '\n%-20s %-24s %8s  %s\n' command "median (fastest-slowest)" "x dpkg" "target <= 1.5"
for name in "${names[@]}"; do
    x=$(ratio "${median[$name]}" "$dpkg_s")
    printf '%-20s %-24s %8s  %s\n' "$name" "$(spread "$name")" "$x" \
        "$([[ $name == qor-pkg* ]] && verdict "$x")"
done
