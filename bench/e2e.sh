#!/usr/bin/env bash
# The commands end to end with 2,000, 20,000 and 200,000 applications in the catalogue, each size in
# every form a center may send, each command measured side by side with the same job done by hand,
# against a local package center over HTTPS on 127.0.0.1 (qor-bench-center: it carries the
# catalogue in cache.zip byte for byte as written; its certificate authority added to the system's
# trusted ones, as a device trusts a private center's):
#   install   qor-pkg install P (a small .deb)   vs  curl -o of the same file, then dpkg -i of it
#             (neither draws its progress: --without-progress and curl -s, so the figures are the
#             same whether or not the run has a terminal)
#   update    qor-pkg update                     vs  curl -o of the same cache.zip, then unzip of it
#   show, show -f                                vs  dd of the catalogue in place (the floor: reading it)
#   list                                         vs  search (the other query that reads every entry)
#   search                                       the tool alone (against the before binary, if any)
# with the peak memory of each: the tool's own (and its process tree's, dpkg included, when that is
# larger), and the largest process of the commands by hand.
# The forms (bench/catalogue_form.py writes the other two with Python's json module):
#   compact   the tool's own form (bench/gen_catalogue.awk)
#   spaced    the same data as another JSON library writes it by default (", " and ": ")
#   foreign   entries with fields the tool does not know and their keys shuffled (compact separators)
# The state directory (/var/lib/qor-pkg) and the work directories (/temp: the tool's downloads and
# the commands by hand) are on the machine's disk, bound there from QOR_BENCH_DISK (bench/run makes
# it in the bench tree); the table's head names the file system.
# Each row says which mark the catalogue in place carried (qor-bench mark: "indexed" when its readers
# trust it, "unmarked" when not): at the time of the runs, and after an install and an update.
# With QOR_BENCH_BEFORE (a second qor-pkg binary) every command runs with both binaries in the same
# rounds: before and after side by side.
#
# Every install starts from the same state, made outside the time: the package not installed, no
# work files, and the state an update leaves (the tool's own update run again: whatever it keeps
# beside the catalogue then matches the very file, which no copy or link could keep). The
# commands alternate in rounds (bench/rounds.bash); each figure is the median, with the fastest and
# slowest run. Prints each ratio with PASS or MISS against its target, and all of them again at the
# end; exits non-zero only when something really fails (a tool missing, a command failing or
# answering wrongly), never for a MISS.
#
# Run through bench/run (inside tests/support/sandbox).
# Knobs: QOR_BENCH_SIZES (applications, "2000 20000 200000"), QOR_BENCH_FORMS ("compact spaced
#        foreign"), QOR_BENCH_E2E_RUNS (timed runs of install and update, 5), QOR_BENCH_QUERY_RUNS
#        (timed runs of the queries, 10).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/rounds.bash
source "$here/rounds.bash"
bench_start e2e hyperfine curl unzip dpkg dpkg-query jq awk dd sh cmp findmnt mount umount
# Debian's, as make deps-bench installs it: the other JSON library.
python=/usr/bin/python3
[[ -x $python ]] || die "$python is missing (make deps-bench installs it)"

sizes=${QOR_BENCH_SIZES:-2000 20000 200000}
forms=${QOR_BENCH_FORMS:-compact spaced foreign}
runs=${QOR_BENCH_E2E_RUNS:-5}
query_runs=${QOR_BENCH_QUERY_RUNS:-10}
qor=$QOR_BUILD/qor-pkg
before=${QOR_BENCH_BEFORE:-}
sample_center=${QOR_BENCH_CENTER:-}
bench=${QOR_BENCH_BIN:-}/qor-bench
center=${QOR_BENCH_BIN:-}/qor-bench-center
disk=${QOR_BENCH_DISK:-}
[[ -x $qor ]] || die "$qor is not built"
[[ -n $sample_center && -x $sample_center ]] || die "QOR_BENCH_CENTER (the local package center) is not built"
[[ -x $bench && -x $center ]] || die "QOR_BENCH_BIN (qor-bench, qor-bench-center) is not built"
[[ -n $disk && -d $disk ]] || die "QOR_BENCH_DISK (a directory on disk, bench/run makes it) is not set"
for form in $forms; do
    [[ $form == @(compact|spaced|foreign) ]] || die "QOR_BENCH_FORMS: no form $form (compact, spaced, foreign)"
done

# Loopback only: no proxy may take the requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

start=$(date +%s)
state=/var/lib/qor-pkg
work=/temp/qor-bench
scratch=$(mktemp -d /tmp/qor-bench-e2e.XXXXXX)
center_pid=
bound=()
cleanup() {
    if [[ -n $center_pid ]]; then
        kill "$center_pid" 2>/dev/null || true
        wait "$center_pid" 2>/dev/null || true
    fi
    local d
    for d in "${bound[@]}"; do
        umount "$d" || true
    done
    rm -rf "$scratch" "${disk:?}/state" "$disk/temp" "$disk/center"
}
trap cleanup EXIT

# ---------------------------------------------------------------- the disk
# The tool's fixed directories, root's own as it makes them, bound from the disk: the sandbox's own
# file system holds its writes in memory.
for d in state temp center; do
    rm -rf "${disk:?}/$d"
    install -d -m 0755 -o root -g root "$disk/$d"
done
for pair in "$disk/state:$state" "$disk/temp:/temp"; do
    install -d -m 0755 "${pair#*:}"
    mount --bind "${pair%%:*}" "${pair#*:}" || die "cannot bind ${pair%%:*} onto ${pair#*:}"
    bound+=("${pair#*:}")
done
mkdir -p "$work"
fs=$(findmnt -n -o FSTYPE -T "$state")
device=$(findmnt -n -o SOURCE -T "$state" | sed 's/\[.*//')
on_disk="on disk: $fs ($device)"
[[ $fs == @(tmpfs|ramfs|overlay) ]] && on_disk="NOT on disk: $fs, in memory (QOR_BENCH_TREE must be below the project or the current directory, which the sandbox shares)"

# ---------------------------------------------------------------- the center and the device
# The sample center's plain .deb is the package installed; its catalogue entry joins generated ones.
"$sample_center" --make-sample "$scratch/sample" >/dev/null || die "the center cannot write its sample"
pkg=demo-notes
deb_name=$(cd "$scratch/sample/packages" && echo "$pkg"_*.deb)
deb=$scratch/sample/packages/$deb_name
[[ -f $deb ]] || die "no $pkg package in the sample center"
pkg_version=$(dpkg-deb -f "$deb" Version)
entry=$(jq -c --arg p "$pkg" '.apps[] | select(.package == $p)' "$scratch/sample/appcenter.json")
[[ -n $entry ]] || die "no $pkg entry in the sample catalogue"
printf '%s\n' "$entry" >"$scratch/entry.json"
mkdir -p /etc/opt/qorvix
install -m 0644 "$scratch/sample/qorsys" /etc/opt/qorvix/qorsys

# The served catalogue lives on disk too: at 200,000 applications it is large, and the center keeps
# its own copy in memory anyway.
served=$disk/center/appcenter.json
awk -v N=0 -f "$here/gen_catalogue.awk" >"$served"
"$center" "$served" "$scratch/entry.json" "$deb" >"$scratch/center.out" 2>"$scratch/center.err" &
center_pid=$!
for _ in $(seq 300); do
    grep -qx ready "$scratch/center.out" && break
    kill -0 "$center_pid" 2>/dev/null || die "the center did not start: $(tail -5 "$scratch/center.err")"
    sleep 0.1
done
url=$(sed -n 's/^url //p' "$scratch/center.out")
ca=$(sed -n 's/^ca //p' "$scratch/center.out")
[[ $url == https://127.0.0.1:* && -f $ca ]] || die "the center did not say its address and authority: $(cat "$scratch/center.out" "$scratch/center.err")"
# Trusted as update-ca-certificates would: added to the system's bundle, which both sides read.
cat "$ca" >>/etc/ssl/certs/ca-certificates.crt
echo "$url" >/etc/apt/qor_sources.list
deb_url=$url/files/packages/$deb_name
zip_url=$url/files/cache.zip
reloads=0

# catalogue N FORM: the center serves N generated applications in FORM, the package's entry three
# quarters of the way in (so no reader finds it early), the center's address as their origin.
catalogue() {
    local generate=(env EXTRA="$(jq -c --argjson id $(($1 + 1)) '.id = $id' <<<"$entry")"
        awk -v N="$1" -v AT=$(($1 * 3 / 4)) -v ORIGIN="$url" -f "$here/gen_catalogue.awk")
    if [[ $2 == compact ]]; then
        "${generate[@]}" >"$served"
    else
        "${generate[@]}" | "$python" "$here/catalogue_form.py" "$2" >"$served"
    fi || die "cannot write the $2 catalogue of $1 applications"
    kill -HUP "$center_pid"
    reloads=$((reloads + 1))
    for _ in $(seq 3000); do
        (($(grep -c "^read again" "$scratch/center.out") >= reloads)) && return 0
        kill -0 "$center_pid" 2>/dev/null || die "the center ended: $(tail -5 "$scratch/center.err")"
        sleep 0.1
    done
    die "the center did not read its catalogue again: $(tail -5 "$scratch/center.err")"
}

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

# mark: which mark the catalogue in place carries.
mark() { "$bench" mark; }

# peak_of NAME PREPARE COMMAND...: after PREPARE (a reset, or "" for none), the command's own peak
# memory and its tree's (its largest process, dpkg under an install) in MiB, into peak[NAME] and
# tree[NAME].
declare -A peak=() tree=()
peak_of() {
    local name=$1 first=$2 own all
    shift 2
    [[ -z $first ]] || $first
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
    if awk -v t="${tree[$1]}" -v o="${peak[$1]}" 'BEGIN { exit !(t > o) }'; then
        echo "${peak[$1]} MiB (${tree[$1]} tree)"
    else
        echo "${peak[$1]} MiB"
    fi
}
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
# verdict VALUE OP TARGET: PASS when "VALUE OP TARGET" holds (OP is <= or <).
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<" ? v < t : v <= t; printf ok ? "PASS" : "MISS" }'; }
# row COMMAND QOR-PKG BEFORE AGAINST X-AGAINST X-BEFORE MARK TARGET VERDICT (the before columns only
# with a before binary)
row() {
    if [[ -n $before ]]; then
        printf '%-8s %-21s %-21s %-30s %-9s %-7s %-17s %-33s %s\n' "$@"
    else
        printf '%-8s %-21s %-30s %-9s %-17s %-33s %s\n' "$1" "$2" "$4" "$5" "$7" "$8" "$9"
    fi
}

# target LABEL VALUE OP LIMIT TARGET_TEXT: one target of this table's row, its verdict added to the
# row's and to the summary.
target() {
    local v
    v=$(verdict "$3" "$4" "$5")
    row_target+="${row_target:+, }$6"
    row_verdict+="${row_verdict:+ }$v"
    summary+=("$(printf '%-12s %6s apps %-8s %-34s %-18s %s' "$1" "$apps" "$form" "$2" "$6" "$v")")
}

echo "-- machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(awk '/MemAvailable/ { printf "%d MiB", $2 / 1024 }' /proc/meminfo) available"
echo "-- center: $url over HTTPS; package $pkg $pkg_version ($(stat -c %s "$deb") bytes)"
echo "-- state $state and work directories /temp $on_disk"
echo "-- forms: $forms; $runs timed runs of install and update, $query_runs of the queries, in alternating"
echo "   rounds; median (fastest-slowest) of each; ratios of medians${before:+; before = $before}"
echo "-- mark: the catalogue's at the time of the runs; install: at its runs -> after one; update: after one"

summary=()
for apps in $sizes; do
    [[ $apps =~ ^[0-9]+$ ]] || die "QOR_BENCH_SIZES: not a number: $apps"
    # The catalogue is held several times over in memory (the center's copy and archive, the form's
    # writer, the files' pages, and the tool's and the center's working memory): about 12 KiB an entry.
    need=$((apps * 12 / 1024 + 256))
    avail=$(awk '/MemAvailable/ { print int($2 / 1024) }' /proc/meminfo)
    if ((avail < need)); then
        echo
        echo "-- $apps applications: skipped, about $need MiB of memory needed and $avail MiB available"
        continue
    fi
    word=$(printf '%04d' $(((apps * 3 / 4) / 10)))

    for form in $forms; do
        catalogue "$apps" "$form"

        # This catalogue, freshly updated from nothing; the tools must answer right.
        find "$state" -mindepth 1 -delete
        $reset
        for tool in "$qor" ${before:+"$before"}; do
            [[ $("$tool" show "$pkg" -f Version) == "$pkg_version" ]] || die "$tool show -f does not find $pkg $pkg_version ($form)"
            [[ $("$tool" list | tail -n +3 | wc -l) -eq $((apps + 1)) ]] || die "$tool list does not list $((apps + 1)) entries ($form)"
            [[ $("$tool" search "$word" | tail -n +3 | wc -l) -gt 0 ]] || die "$tool search $word finds nothing ($form)"
            $reset
            "$tool" install "$pkg" --without-progress >"$scratch/install.out" 2>&1 || die "$tool install failed ($form): $(tail -5 "$scratch/install.out")"
            [[ $(dpkg-query -W -f='${Status}' "$pkg") == "install ok installed" ]] || die "$tool install did not install $pkg"
        done
        $reset
        sh "$scratch/by-hand-install" >/dev/null 2>&1 || die "curl -o and dpkg -i of $deb_url failed"
        [[ $(dpkg-query -W -f='${Status}' "$pkg") == "install ok installed" ]] || die "dpkg -i did not install $pkg"
        $reset
        sh "$scratch/by-hand-update" >/dev/null 2>&1 || die "curl -o and unzip of $zip_url failed"
        cmp -s "$work/cache/appcenter.json" "$served" || die "cache.zip does not carry the catalogue as written ($form)"
        zip_size=$(stat -c %s "$work/cache.zip")
        size=$(stat -c %s "$served")
        # What the update left in place: the bytes served, or the catalogue in another form.
        $reset
        placed="as served"
        cmp -s "$state/appcenter.json" "$served" || placed="rewritten, $(mb "$(stat -c %s "$state/appcenter.json")")"
        mark_update=$(mark)
        "$qor" install "$pkg" --without-progress >"$scratch/install.out" 2>&1 || die "$qor install failed: $(tail -5 "$scratch/install.out")"
        mark_install=$(mark)
        $reset
        echo
        echo "-- $apps applications, $form form: catalogue $(mb "$size") ($placed in place after an update), cache.zip $(mb "$zip_size")"

        # install, update: the tool (and the before binary) against the job by hand.
        pairs=("install" "$qor install $pkg --without-progress" "install by hand" "sh $scratch/by-hand-install")
        [[ -n $before ]] && pairs+=("install before" "$before install $pkg --without-progress")
        rounds_prepare=$reset rounds_warmup=1 time_in_rounds "$scratch" "$runs" "${pairs[@]}" || die "timing install failed"
        declare -A m=() l=() h=()
        for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done

        pairs=("update" "$qor update" "update by hand" "sh $scratch/by-hand-update")
        [[ -n $before ]] && pairs+=("update before" "$before update")
        rounds_prepare=$clean rounds_warmup=1 time_in_rounds "$scratch" "$runs" "${pairs[@]}" || die "timing update failed"
        for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done

        # The queries on the state an update leaves; show and show -f against dd of the same file,
        # list against search.
        $reset
        mark_queries=$(mark)
        pairs=("show" "$qor show $pkg" "show -f" "$qor show $pkg -f Version"
            "dd" "dd if=$state/appcenter.json of=/dev/null bs=128k")
        [[ -n $before ]] && pairs+=("show before" "$before show $pkg" "show -f before" "$before show $pkg -f Version")
        rounds_prepare='' rounds_warmup=2 time_in_rounds "$scratch" "$query_runs" "${pairs[@]}" || die "timing show failed"
        for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done
        pairs=("list" "$qor list" "search" "$qor search $word")
        [[ -n $before ]] && pairs+=("list before" "$before list" "search before" "$before search $word")
        rounds_prepare='' rounds_warmup=2 time_in_rounds "$scratch" "$query_runs" "${pairs[@]}" || die "timing the queries failed"
        for k in "${!median[@]}"; do m[$k]=${median[$k]} l[$k]=${lo[$k]} h[$k]=${hi[$k]}; done
        after=$(mark)
        [[ $after == "$mark_queries" ]] || mark_queries+="->$after"

        peak_of install "$reset" "$qor" install "$pkg" --without-progress
        peak_of "install by hand" "$reset" sh "$scratch/by-hand-install"
        peak_of update "$reset" "$qor" update
        peak_of "update by hand" "$reset" sh "$scratch/by-hand-update"
        if [[ -n $before ]]; then
            peak_of "install before" "$reset" "$before" install "$pkg" --without-progress
            peak_of "update before" "$reset" "$before" update
        fi
        $reset
        for q in show "show -f" list search; do
            args=()
            case $q in
            show) args=(show "$pkg") ;;
            "show -f") args=(show "$pkg" -f Version) ;;
            list) args=(list) ;;
            search) args=(search "$word") ;;
            esac
            peak_of "$q" '' "$qor" "${args[@]}"
            [[ -z $before ]] || peak_of "$q before" '' "$before" "${args[@]}"
        done
        peak_of "dd" '' dd if="$state/appcenter.json" of=/dev/null bs=128k

        # median[name] etc. back from the copies, for spread.
        for k in "${!m[@]}"; do median[$k]=${m[$k]} lo[$k]=${l[$k]} hi[$k]=${h[$k]}; done
        row command "qor-pkg" "${before:+before}" "against" "x against" "x bef." mark target verdict
        for q in install update show "show -f" list search; do
            against='' hand='' x='' mk=''
            case $q in
            install) against="install by hand" hand="curl+dpkg" mk="$mark_update->$mark_install" ;;
            update) against="update by hand" hand="curl+unzip" mk="->$mark_update" ;;
            show | "show -f") against=dd hand=dd mk=$mark_queries ;;
            list) against=search hand=search mk=$mark_queries ;;
            search) mk=$mark_queries ;;
            esac
            [[ -n $against ]] && x=$(ratio "${median[$q]}" "${median[$against]}")
            b='' ab=''
            if [[ -n $before ]]; then
                b=$(spread "$q before")
                ab=$(ratio "${median[$q]}" "${median["$q before"]}")
            fi
            row_target='' row_verdict=''
            case $q in
            install)
                case $apps in
                20000) target install "$x x curl -o + dpkg -i" "$x" "<=" 1.1 "<= 1.1 x by hand" ;;
                200000) target install "$x x curl -o + dpkg -i" "$x" "<=" 1.2 "<= 1.2 x by hand" ;;
                esac
                ;;
            update) target update "$x x curl -o + unzip" "$x" "<=" 1.2 "<= 1.2 x by hand" ;;
            show | "show -f") target "$q" "$x x dd" "$x" "<=" 1.5 "<= 1.5 x dd" ;;
            list) target list "$x x search's time" "$x" "<=" 2 "<= 2 x search" ;;
            esac
            # Queries: no slower than before (5% for the noise of short runs).
            if [[ -n $ab && $q != install && $q != update ]]; then
                target "$q" "$ab x before" "$ab" "<=" 1.05 "<= 1.05 x before"
            fi
            row "$q" "$(spread "$q")" "$b" "${hand:+$hand $(spread "$against")}" "$x" "$ab" "$mk" "$row_target" "$row_verdict"

            # The tool's own peak (with its tree's when dpkg's is larger); by hand, the largest
            # process; for list, search's own (the one it is held to).
            row_target='' row_verdict=''
            target "$q peak" "${peak[$q]} MiB, the tool's own" "${peak[$q]}" "<" 32 "< 32 MiB"
            [[ $q != list ]] || target "list peak" "${peak[list]} MiB, search ${peak[search]} MiB" \
                "${peak[list]}" "<=" "${peak[search]}" "<= search's peak"
            hand_peak=''
            [[ -z $against ]] || hand_peak="${tree[$against]} MiB"
            [[ $q != list ]] || hand_peak="${peak[search]} MiB"
            row "  peak" "$(mib "$q")" "$([[ -n $before ]] && mib "$q before")" "$hand_peak" "" "" "" "$row_target" "$row_verdict"
        done
        unset m l h
    done
done

echo
echo "-- targets, ratios of medians in this run"
printf '%s\n' "${summary[@]}"
elapsed=$(($(date +%s) - start))
printf -- '-- e2e: %d min %02d s\n' $((elapsed / 60)) $((elapsed % 60))
