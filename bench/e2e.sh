#!/usr/bin/env bash
# The commands end to end with 2,000, 20,000 and 200,000 applications in the catalogue, each measured
# side by side with the same job done by hand, against a local package center over HTTPS on
# 127.0.0.1 (qor-pkg-center serving a directory; its certificate authority added to the system's
# trusted ones, as a device trusts a private center's):
#   install   qor-pkg install P (a small .deb)   vs  curl -o of the same file, then dpkg -i of it
#             (neither draws its progress: --without-progress and curl -s, so the figures are the
#             same whether or not the run has a terminal)
#   update    qor-pkg update                     vs  curl -o of the same cache.zip, then unzip of it
#   show      qor-pkg show P                     vs  dd of the catalogue (the floor: reading it)
#   list, search, show -f                        the tool alone (against the before binary, if any)
# with the peak memory of each side: the tool's own (and its process tree's, dpkg included, when that
# is larger), and the largest process of the commands by hand.
# With QOR_BENCH_BEFORE (a second qor-pkg binary) every command runs with both binaries in the same
# rounds: before and after side by side.
#
# Every install starts from the same state, made outside the time: the package not installed, no
# work files, and the state an update leaves (the tool's own update run again: whatever it keeps
# beside the catalogue then matches the very file, which no copy or link could keep). The
# commands alternate in rounds (bench/rounds.bash); each figure is the median, with the fastest and
# slowest run. Prints each ratio with PASS or MISS against its target; exits non-zero only when
# something really fails (a tool missing, a command failing or answering wrongly), never for a MISS.
#
# Run through bench/run (inside tests/support/sandbox).
# Knobs: QOR_BENCH_SIZES (applications, "2000 20000 200000"), QOR_BENCH_E2E_RUNS (timed runs of
#        install, update and show, 5), QOR_BENCH_QUERY_RUNS (timed runs of the other queries, 10).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/rounds.bash
source "$here/rounds.bash"
bench_start e2e hyperfine curl unzip dpkg dpkg-query jq awk dd sh

sizes=${QOR_BENCH_SIZES:-2000 20000 200000}
runs=${QOR_BENCH_E2E_RUNS:-5}
query_runs=${QOR_BENCH_QUERY_RUNS:-10}
qor=$QOR_BUILD/qor-pkg
before=${QOR_BENCH_BEFORE:-}
center=${QOR_BENCH_CENTER:-}
bench=${QOR_BENCH_BIN:-}/qor-bench
[[ -x $qor ]] || die "$qor is not built"
[[ -n $center && -x $center ]] || die "QOR_BENCH_CENTER (the local package center) is not built"
[[ -x $bench ]] || die "QOR_BENCH_BIN (qor-bench) is not built"

# Loopback only: no proxy may take the requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

state=/var/lib/qor-pkg
work=/temp/qor-bench
scratch=$(mktemp -d /tmp/qor-bench-e2e.XXXXXX)
center_pid=
cleanup() {
    if [[ -n $center_pid ]]; then
        kill "$center_pid" 2>/dev/null || true
        wait "$center_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch" "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------- the center and the device
# The sample center's plain .deb is the package installed; its catalogue entry joins generated ones.
"$center" --make-sample "$scratch/sample" >/dev/null || die "the center cannot write its sample"
pkg=demo-notes
deb_name=$(cd "$scratch/sample/packages" && echo "$pkg"_*.deb)
[[ -f $scratch/sample/packages/$deb_name ]] || die "no $pkg package in the sample center"
pkg_version=$(dpkg-deb -f "$scratch/sample/packages/$deb_name" Version)
entry=$(jq -c --arg p "$pkg" '.apps[] | select(.package == $p)' "$scratch/sample/appcenter.json")
[[ -n $entry ]] || die "no $pkg entry in the sample catalogue"
served=$scratch/center
mkdir -p "$served/packages" "$work"
cp "$scratch/sample/packages/$deb_name" "$served/packages/"
mkdir -p /etc/opt/qorvix
install -m 0644 "$scratch/sample/qorsys" /etc/opt/qorvix/qorsys

# catalogue N: N generated applications, the package's entry three quarters of the way in (so no
# reader finds it early), into the served directory.
catalogue() {
    EXTRA=$(jq -c --argjson id $(($1 + 1)) '.id = $id' <<<"$entry") \
        awk -v N="$1" -v AT=$(($1 * 3 / 4)) -f "$here/gen_catalogue.awk" >"$served/appcenter.json"
}

# The center answers the platform callbacks too, so the install's callback is answered as on a device.
# Entries without a package file are what a big catalogue is made of: the center's word on each of
# them goes to a file.
catalogue 10
"$center" --dir "$served" --app-service --log "$scratch/center.log" >"$scratch/center.out" 2>"$scratch/center.err" &
center_pid=$!
for _ in $(seq 300); do
    grep -q "platform callbacks answered" "$scratch/center.out" && break
    kill -0 "$center_pid" 2>/dev/null || die "the center did not start: $(tail -5 "$scratch/center.err")"
    sleep 0.1
done
url=$(sed -n 's/.*source list line ([^)]*): //p' "$scratch/center.out")
ca=$(sed -n 's/^ *certificate authority: \(.*\) (made for this run.*/\1/p' "$scratch/center.out")
[[ $url == https://127.0.0.1:* && -f $ca ]] || die "the center did not say its address and authority: $(cat "$scratch/center.out")"
# Trusted as update-ca-certificates would: added to the system's bundle, which both sides read.
cat "$ca" >>/etc/ssl/certs/ca-certificates.crt
echo "$url" >/etc/apt/qor_sources.list
deb_url=$url/files/packages/$deb_name
zip_url=$url/files/cache.zip
reloads=0

# ---------------------------------------------------------------- state
# The resets (hyperfine runs them without a shell: scripts of their own). clean: no work files;
# reset: also the package gone and the catalogue as the tool's update leaves it.
cat >"$scratch/clean" <<EOF
#!/bin/bash
rm -rf $work/* /temp/qor-pkg/sys-*
EOF
cat >"$scratch/reset" <<EOF
#!/bin/bash
set -e
dpkg --purge $pkg >/dev/null 2>&1 || true
bash $scratch/clean
out=\$($qor update 2>&1)
[[ \$out == *"qor-pkg update successfully"* ]] || { echo "update failed: \$out" >&2; exit 1; }
EOF
# The same jobs by hand.
cat >"$scratch/by-hand-install" <<EOF
curl -fsS -o $work/$deb_name $deb_url && dpkg -i $work/$deb_name
EOF
cat >"$scratch/by-hand-update" <<EOF
curl -fsS -o $work/cache.zip $zip_url && unzip -q -o $work/cache.zip -d $work/cache
EOF
reset="bash $scratch/reset"
clean="bash $scratch/clean"

# peak_of NAME COMMAND...: after a reset, the command's own peak memory and its tree's (its largest
# process, dpkg under an install) in MiB, into peak[NAME] and tree[NAME].
declare -A peak=() tree=()
peak_of() {
    local name=$1 own all
    shift
    $reset
    "$bench" rusage "$scratch/rusage" "$@" >/dev/null 2>"$scratch/rusage.err" ||
        die "$name failed: $(tail -5 "$scratch/rusage.err")"
    own=$(sed -n 's/.*own_maxrss_kb=\([0-9-]*\).*/\1/p' "$scratch/rusage")
    all=$(sed -n 's/.*\bmaxrss_kb=\([0-9]*\).*/\1/p' "$scratch/rusage")
    ((own > 0)) || own=$all
    peak[$name]=$(awk -v k="$own" 'BEGIN { printf "%.1f", k / 1024 }')
    tree[$name]=$(awk -v k="$all" 'BEGIN { printf "%.1f", k / 1024 }')
}

# mib NAME: the own peak, and the tree's when larger.
mib() {
    if [[ ${tree[$1]} == "${peak[$1]}" ]]; then
        echo "${peak[$1]} MiB"
    else
        echo "${peak[$1]} MiB (${tree[$1]} tree)"
    fi
}
# verdict VALUE OP TARGET: PASS when "VALUE OP TARGET" holds (OP is <= or <).
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<" ? v < t : v <= t; printf ok ? "PASS" : "MISS" }'; }
row() { printf '%-9s %-23s %-23s %-30s %-9s %-12s %-26s %s\n' "$@"; }

echo "-- machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(awk '/MemAvailable/ { printf "%d MiB", $2 / 1024 }' /proc/meminfo) available"
echo "-- center: $url over HTTPS; package $pkg $pkg_version ($(stat -c %s "$served/packages/$deb_name") bytes)"
echo "-- $runs timed runs of install, update and show, $query_runs of the other queries, in alternating rounds;"
echo "   median (fastest-slowest) of each; ratios of medians${before:+; before = $before}"

summary=()
for apps in $sizes; do
    [[ $apps =~ ^[0-9]+$ ]] || die "QOR_BENCH_SIZES: not a number: $apps"
    # The catalogue is held several times over in memory (served, kept, replaced, unpacked by hand,
    # the center's own copy, and the tool's and the center's working memory): about 12 KiB an entry.
    need=$((apps * 12 / 1024 + 256))
    avail=$(awk '/MemAvailable/ { print int($2 / 1024) }' /proc/meminfo)
    if ((avail < need)); then
        echo
        echo "-- $apps applications: skipped, about $need MiB of memory needed and $avail MiB available"
        continue
    fi

    catalogue "$apps"
    kill -HUP "$center_pid"
    reloads=$((reloads + 1))
    for _ in $(seq 1200); do
        (($(grep -c "read .* again" "$scratch/center.out") >= reloads)) && break
        kill -0 "$center_pid" 2>/dev/null || die "the center ended: $(tail -5 "$scratch/center.err")"
        sleep 0.1
    done
    (($(grep -c "read .* again" "$scratch/center.out") >= reloads)) || die "the center did not read its directory again"

    # This catalogue, freshly updated; the tools must answer right.
    rm -f "${state:?}"/appcenter.json
    $reset
    for tool in "$qor" ${before:+"$before"}; do
        [[ $("$tool" show "$pkg" -f Version) == "$pkg_version" ]] || die "$tool show -f does not find $pkg $pkg_version"
        $reset
        "$tool" install "$pkg" --without-progress >"$scratch/install.out" 2>&1 || die "$tool install failed: $(tail -5 "$scratch/install.out")"
        [[ $(dpkg-query -W -f='${Status}' "$pkg") == "install ok installed" ]] || die "$tool install did not install $pkg"
    done
    $reset
    sh "$scratch/by-hand-install" >/dev/null 2>&1 || die "curl -o and dpkg -i of $deb_url failed"
    [[ $(dpkg-query -W -f='${Status}' "$pkg") == "install ok installed" ]] || die "dpkg -i did not install $pkg"
    $reset
    sh "$scratch/by-hand-update" >/dev/null 2>&1 || die "curl -o and unzip of $zip_url failed"
    cmp -s "$work/cache/appcenter.json" "$state/appcenter.json" || die "cache.zip does not hold the catalogue the update wrote"
    zip_size=$(stat -c %s "$work/cache.zip")
    size=$(stat -c %s "$state/appcenter.json")
    $reset
    echo
    printf -- '-- %s applications: catalogue %.1f MB, cache.zip %.1f MB\n' "$apps" "$(awk -v b="$size" 'BEGIN { print b / 1e6 }')" \
        "$(awk -v b="$zip_size" 'BEGIN { print b / 1e6 }')"

    # install, update, show: the tool (and the before binary) against the job by hand.
    pairs=("install" "$qor install $pkg --without-progress" "install by hand" "sh $scratch/by-hand-install")
    [[ -n $before ]] && pairs+=("install before" "$before install $pkg --without-progress")
    rounds_prepare=$reset rounds_warmup=1 time_in_rounds "$scratch" "$runs" "${pairs[@]}" || die "timing install failed"
    declare -A m=() l=() h=()
    for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done

    pairs=("update" "$qor update" "update by hand" "sh $scratch/by-hand-update")
    [[ -n $before ]] && pairs+=("update before" "$before update")
    rounds_prepare=$clean rounds_warmup=1 time_in_rounds "$scratch" "$runs" "${pairs[@]}" || die "timing update failed"
    for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done
    $reset

    word=$(printf '%04d' $(((apps * 3 / 4) / 10)))
    pairs=("show" "$qor show $pkg" "show by hand" "dd if=$state/appcenter.json of=/dev/null bs=128k")
    [[ -n $before ]] && pairs+=("show before" "$before show $pkg")
    rounds_prepare='' rounds_warmup=2 time_in_rounds "$scratch" "$runs" "${pairs[@]}" || die "timing show failed"
    for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done
    pairs=("show -f" "$qor show $pkg -f Version" "list" "$qor list" "search" "$qor search $word")
    [[ -n $before ]] && pairs+=("show -f before" "$before show $pkg -f Version" "list before" "$before list"
        "search before" "$before search $word")
    rounds_prepare='' rounds_warmup=2 time_in_rounds "$scratch" "$query_runs" "${pairs[@]}" || die "timing the queries failed"
    for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done

    peak_of install "$qor" install "$pkg" --without-progress
    peak_of "install by hand" sh "$scratch/by-hand-install"
    peak_of update "$qor" update
    peak_of "update by hand" sh "$scratch/by-hand-update"
    if [[ -n $before ]]; then
        peak_of "install before" "$before" install "$pkg" --without-progress
        peak_of "update before" "$before" update
    fi
    $reset

    # median[name] etc. back from the copies, for spread.
    for k in "${!m[@]}"; do median[$k]=${m[$k]} lo[$k]=${l[$k]} hi[$k]=${h[$k]}; done
    row command "qor-pkg" "${before:+before}" "by hand" "x by hand" "after/before" target verdict
    for q in install update show "show -f" list search; do
        hand=
        case $q in
        install) hand="curl+dpkg $(spread "install by hand")" ;;
        update) hand="curl+unzip $(spread "update by hand")" ;;
        show) hand="dd $(spread "show by hand")" ;;
        esac
        x=
        [[ -n $hand ]] && x=$(ratio "${median[$q]}" "${median["$q by hand"]}")
        b='' ab=''
        if [[ -n $before ]]; then
            b=$(spread "$q before")
            ab=$(ratio "${median[$q]}" "${median["$q before"]}")
        fi
        target='' v=''
        case $q in
        install)
            case $apps in
            20000) target="<= 1.1 x" v=$(verdict "$x" "<=" 1.1) ;;
            200000) target="<= 1.3 x" v=$(verdict "$x" "<=" 1.3) ;;
            esac
            ;;
        show) target="<= 1.5 x dd" v=$(verdict "$x" "<=" 1.5) ;;
        esac
        # Queries: no slower than before (5% for the noise of short runs).
        if [[ -n $ab && $q != install && $q != update ]]; then
            [[ -n $v ]] && v+=" "
            target+="${target:+, }<= 1.05 bef."
            v+=$(verdict "$ab" "<=" 1.05)
        fi
        row "$q" "$(spread "$q")" "$b" "$hand" "$x" "$ab" "$target" "$v"
        [[ -z $v ]] || summary+=("$(printf '%-8s %6s apps: %-42s %-26s %s' "$q" "$apps" \
            "${x:+$x x by hand}${x:+${ab:+, }}${ab:+$ab x before}" "$target" "$v")")
        if [[ $q == install || $q == update ]]; then
            target='' v=''
            if [[ $q == install && $apps == 200000 ]]; then
                target="< 32 MiB" v=$(verdict "${peak[install]}" "<" 32)
            fi
            # The tool's own peak (with its tree's when dpkg's is larger); by hand, the largest process.
            [[ -z $v ]] || summary+=("$(printf '%-8s %6s apps: %-42s %-26s %s' "peak" "$apps" \
                "${peak[$q]} MiB, the tool's own" "$target" "$v")")
            row "  peak" "$(mib "$q")" "$([[ -n $before ]] && mib "$q before")" "${tree["$q by hand"]} MiB" "" "" "$target" "$v"
        fi
    done
    unset m l h
done

echo
echo "-- targets, ratios of medians in this run"
printf '%s\n' "${summary[@]}"
