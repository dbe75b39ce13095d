#!/usr/bin/env bash
# Transfers and processes, each measured side by side with the everyday tool for the same job:
#   - a 1 GiB download over loopback through DownloadFile (bar on) against `curl -o`, over HTTP and
#     over HTTPS (the server's certificate from the tests' authority, which both sides trust through
#     the system's bundle), and the peak memory of both;
#   - the same download over a link that breaks every 100 MiB: it completes, and the share of the
#     file the server sent twice;
#   - UnzipFile of a ~200 MB archive against the `unzip` command;
#   - the CPU that Execute's output follower uses while its program sleeps.
# Prints each ratio with PASS or MISS against its target. Exits non-zero only when something
# really fails (a tool missing, a transfer or unpack failing or giving wrong bytes), never for a MISS.
#
# Run through bench/run (inside tests/support/sandbox; QOR_BENCH_BIN = the bench programs' directory).
# Knobs: QOR_BENCH_RUNS (timed runs per command, 5), QOR_BENCH_DOWNLOAD_BYTES (1 GiB),
#        QOR_BENCH_ZIP_MIB (random MiB per text entry of the archive, 25), QOR_BENCH_SLEEP (10).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/rounds.bash
source "$here/rounds.bash"
bench_start transfer hyperfine curl unzip zip jq awk

runs=${QOR_BENCH_RUNS:-5}
download_bytes=${QOR_BENCH_DOWNLOAD_BYTES:-1073741824}
zip_mib=${QOR_BENCH_ZIP_MIB:-25}
sleep_s=${QOR_BENCH_SLEEP:-10}

# Built by bench/run in a tree of their own.
bench=${QOR_BENCH_BIN:-}/qor-bench
serve=${QOR_BENCH_BIN:-}/qor-bench-serve
[[ -x $bench && -x $serve ]] || die "QOR_BENCH_BIN (qor-bench, qor-bench-serve) is not built"

# Loopback only: no proxy may take the requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# Both sides read from and write to the same file systems (memory-backed in the sandbox).
work=/temp/qor-pkg
[[ -d /temp ]] || mkdir -m 0755 /temp
mkdir -p "$work"
chmod 01777 "$work"
scratch=$(mktemp -d /tmp/qor-bench.XXXXXX)
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch" "$work/big.bin" "$work/curl.bin" "$work/unzip-qor" "$work/unzip-cmd"
}
trap cleanup EXIT

# "x y" -> x / y
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# PASS when "value op target" holds (op is >= or <).
verdict() {
    awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN {
        ok = (op == ">=") ? (v >= t) : (v < t)
        print ok ? "PASS" : "MISS"
    }'
}
field() { sed -n "s/.*\\b$2=\\([0-9.]*\\).*/\\1/p" "$1"; }

# start_server SCHEME SIZE [BREAK_EVERY STATS_FILE]: the loopback file server, running, over http or
# https; sets server_pid and server_url. Over https the server's authority joins the system's trusted
# ones, as update-ca-certificates would add it.
start_server() {
    local scheme=$1 tls=()
    shift
    rm -f "$scratch/port" "$scratch/ca.pem"
    [[ $scheme == https ]] && tls=(--tls "$scratch/ca.pem")
    "$serve" "${tls[@]}" "$1" "$scratch/port" "${@:2}" &
    server_pid=$!
    for _ in $(seq 100); do
        [[ -s $scratch/port ]] && break
        kill -0 "$server_pid" 2>/dev/null || die "the file server did not start"
        sleep 0.05
    done
    [[ -s $scratch/port ]] || die "the file server did not say its port"
    if [[ $scheme == https ]]; then
        [[ -s $scratch/ca.pem ]] || die "the file server did not write its authority"
        cat "$scratch/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
    fi
    server_url="$scheme://127.0.0.1:$(cat "$scratch/port")/big.bin"
}
stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

summary=()
# row LABEL OURS THEIRS RATIO TARGET VERDICT
row() { summary+=("$(printf '%-30s %-30s %-30s %-12s %-11s %s' "$@")"); }

# side_by_side TAG LABEL_A PREPARE_A COMMAND_A LABEL_B PREPARE_B COMMAND_B
# One untimed run of each, then $runs rounds of one hyperfine run of each, the order swapped every
# round: load from elsewhere on the machine then falls on both sides alike instead of on whichever
# command hyperfine happened to run while it lasted. Sets med_a, med_b (median wall seconds), lo_a,
# hi_a, lo_b, hi_b (fastest and slowest) and cpu_a, cpu_b (median user + system seconds).
side_by_side() {
    local tag=$1 la=$2 pa=$3 ca=$4 lb=$5 pb=$6 cb=$7 k
    hyperfine -N --style none --runs 1 --prepare "$pa" "$ca" --prepare "$pb" "$cb" ||
        die "$tag: a warm-up run failed"
    for ((k = 0; k < runs; k++)); do
        local json=$scratch/$tag-$k.json
        if ((k % 2 == 0)); then
            hyperfine -N --style none --runs 1 --export-json "$json" \
                -n A --prepare "$pa" "$ca" -n B --prepare "$pb" "$cb" || die "$tag: a run failed"
        else
            hyperfine -N --style none --runs 1 --export-json "$json" \
                -n B --prepare "$pb" "$cb" -n A --prepare "$pa" "$ca" || die "$tag: a run failed"
        fi
        jq -r --arg a "$la" --arg b "$lb" --arg k "$((k + 1))" '.results | sort_by(.command) |
            "  round \($k): \($a) \(.[0].times[0] * 1000 | floor) ms, \($b) \(.[1].times[0] * 1000 | floor) ms"' \
            "$json"
    done
    local pick='def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                    else (.[length / 2 - 1] + .[length / 2]) / 2 end;'
    med_a=$(jq -s "$pick"' [.[].results[] | select(.command == "A") | .times[0]] | median' "$scratch/$tag"-*.json)
    med_b=$(jq -s "$pick"' [.[].results[] | select(.command == "B") | .times[0]] | median' "$scratch/$tag"-*.json)
    lo_a=$(jq -s '[.[].results[] | select(.command == "A") | .times[0]] | min' "$scratch/$tag"-*.json)
    hi_a=$(jq -s '[.[].results[] | select(.command == "A") | .times[0]] | max' "$scratch/$tag"-*.json)
    lo_b=$(jq -s '[.[].results[] | select(.command == "B") | .times[0]] | min' "$scratch/$tag"-*.json)
    hi_b=$(jq -s '[.[].results[] | select(.command == "B") | .times[0]] | max' "$scratch/$tag"-*.json)
    cpu_a=$(jq -s "$pick"' [.[].results[] | select(.command == "A") | .user + .system] | median' "$scratch/$tag"-*.json)
    cpu_b=$(jq -s "$pick"' [.[].results[] | select(.command == "B") | .user + .system] | median' "$scratch/$tag"-*.json)
}

echo "-- machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------- download
mib=$(awk -v b="$download_bytes" 'BEGIN { print b / 1048576 }')
# rate SECONDS: the download's rate.
rate() { awk -v m="$mib" -v t="$1" 'BEGIN { printf "%.1f MiB/s", m / t }'; }
# rates MEDIAN FASTEST SLOWEST: "median (slowest-fastest) MiB/s".
rates() { awk -v m="$mib" -v a="$1" -v b="$2" -v c="$3" 'BEGIN { printf "%.0f (%.0f-%.0f) MiB/s", m / a, m / c, m / b }'; }

# download SCHEME: the download over SCHEME side by side, then the peak memory of each side; adds the
# rows. Keeps curl's copy ($work/curl.bin) for the resumed download to compare with.
download() {
    local scheme=$1
    echo "-- download: $download_bytes bytes over $scheme://127.0.0.1, DownloadFile with its bar vs curl -o"
    start_server "$scheme" "$download_bytes"
    local url=$server_url f
    side_by_side "download-$scheme" \
        "qor DownloadFile" "rm -f $work/big.bin" "$bench download $url $work/big.bin" \
        "curl -o" "rm -f $work/curl.bin" "curl -o $work/curl.bin $url"
    for f in "$work/big.bin" "$work/curl.bin"; do
        [[ $(stat -c %s "$f") == "$download_bytes" ]] || die "$f does not hold all $download_bytes bytes"
    done
    cmp -s "$work/big.bin" "$work/curl.bin" || die "the two downloads differ"

    # Peak memory: one more run of each, measured by the kernel's accounting of the process.
    rm -f "$work/big.bin" "$work/curl.bin"
    "$bench" rusage "$scratch/rss-qor" "$bench" download "$url" "$work/big.bin" >/dev/null ||
        die "download failed"
    rm -f "$work/big.bin"
    "$bench" rusage "$scratch/rss-curl" curl -o "$work/curl.bin" "$url" >/dev/null 2>"$scratch/curl.err" ||
        die "curl failed: $(cat "$scratch/curl.err")"
    stop_server

    local r
    r=$(ratio "$med_b" "$med_a")
    row "download $mib MiB, $scheme" "qor $(rates "$med_a" "$lo_a" "$hi_a")" "curl -o $(rates "$med_b" "$lo_b" "$hi_b")" \
        "ratio $r" ">= 0.90" "$(verdict "$r" ">=" 0.9)"
    row "  CPU of the download" "qor $(printf %.3f "$cpu_a") s" "curl -o $(printf %.3f "$cpu_b") s" "" "" ""
    local rss_qor rss_curl
    rss_qor=$(awk -v k="$(field "$scratch/rss-qor" maxrss_kb)" 'BEGIN { printf "%.1f", k / 1024 }')
    rss_curl=$(awk -v k="$(field "$scratch/rss-curl" maxrss_kb)" 'BEGIN { printf "%.1f", k / 1024 }')
    row "  peak RSS of the download" "qor $rss_qor MiB" "curl -o $rss_curl MiB" "" "< 32 MiB" \
        "$(verdict "$rss_qor" "<" 32)"
}

download http

# ---------------------------------------------------------------- resumed download
# The same file over a link that breaks every 100 MiB (a tenth of the file when it is smaller), by a
# reset and by an early end in turn: the download must complete, byte for byte, and what the server
# sent twice (sent, then asked for again) must stay under 1% of the file.
break_every=$((download_bytes >= 1073741824 ? 104857600 : download_bytes / 10))
echo "-- resumed download: $download_bytes bytes, the link breaks every $break_every bytes"
start_server http "$download_bytes" "$break_every" "$scratch/link"
broken_url=$server_url
rm -f "$work/big.bin"
"$bench" rusage "$scratch/rss-resumed" "$bench" download "$broken_url" "$work/big.bin" >/dev/null ||
    die "the download over a breaking link failed"
cmp -s "$work/big.bin" "$work/curl.bin" || die "the resumed download differs from the whole file"
rm -f "$work/big.bin" "$work/curl.bin"
stop_server
breaks=$(field "$scratch/link" breaks)
sent=$(field "$scratch/link" body_bytes_sent)
[[ -n $breaks && -n $sent ]] || die "no figures from the breaking file server: $(cat "$scratch/link")"
twice=$(awk -v s="$sent" -v b="$download_bytes" 'BEGIN { printf "%.3f", 100 * (s - b) / b }')
t_resumed=$(field "$scratch/rss-resumed" wall_s)
row "download $mib MiB, $breaks breaks" "qor $(rate "$t_resumed"), complete" "" "$twice% sent twice" "< 1%" \
    "$(verdict "$twice" "<" 1)"

download https
rm -f "$work/big.bin" "$work/curl.bin"

# ---------------------------------------------------------------- unzip
echo "-- unzip: building the archive"
data=$scratch/data
mkdir -p "$data/docs/deep" "$data/blobs"
# Text-like entries (base64 of random bytes deflate to about three quarters), one incompressible
# entry the archiver stores, and a few small ones.
for i in 1 2 3 4 5 6 7; do
    head -c "$((zip_mib * 1048576))" /dev/urandom | base64 -w 76 >"$data/docs/text-$i.txt"
done
head -c "$((zip_mib * 1048576 * 2 / 3))" /dev/urandom >"$data/blobs/random.bin"
for i in $(seq 50); do
    printf 'entry %d\n' "$i" >"$data/docs/deep/small-$i.txt"
done
zipfile=$scratch/big.zip
(cd "$data" && zip -q -1 -r "$zipfile" .)
rm -rf "$data"
zip_size=$(stat -c %s "$zipfile")
echo "-- unzip: $zip_size-byte archive, UnzipFile vs unzip"

side_by_side unzip \
    "qor UnzipFile" "rm -rf $work/unzip-qor" "$bench unzip $zipfile $work/unzip-qor" \
    "unzip -q" "rm -rf $work/unzip-cmd" "unzip -q $zipfile -d $work/unzip-cmd"
diff -r "$work/unzip-qor" "$work/unzip-cmd" >/dev/null || die "UnzipFile and unzip gave different trees"

t_qor=$med_a t_cmd=$med_b
r=$(ratio "$t_cmd" "$t_qor")
secs() { printf '%.3f s (%.3f-%.3f)' "$@"; }
row "UnzipFile $((zip_size / 1000000)) MB archive" "qor $(secs "$t_qor" "$lo_a" "$hi_a")" "unzip -q $(secs "$t_cmd" "$lo_b" "$hi_b")" \
    "ratio $r" ">= 0.90" "$(verdict "$r" ">=" 0.9)"
row "  CPU of the unpack" "qor $(printf %.3f "$cpu_a") s" "unzip -q $(printf %.3f "$cpu_b") s" "" "" ""
rm -rf "$work/unzip-qor" "$work/unzip-cmd" "$zipfile"

# ---------------------------------------------------------------- Execute
echo "-- execute: Execute of sleep $sleep_s"
"$bench" execute "$sleep_s" >"$scratch/execute.out" || die "Execute failed: $(cat "$scratch/execute.out")"
cpu=$(field "$scratch/execute.out" cpu_s)
wall=$(field "$scratch/execute.out" wall_s)
[[ -n $cpu && -n $wall ]] || die "no figures from Execute: $(cat "$scratch/execute.out")"
pct=$(awk -v c="$cpu" -v w="$wall" 'BEGIN { printf "%.3f", 100 * c / w }')
row "Execute, program sleeps ${sleep_s} s" "own CPU $cpu s in $(printf %.1f "$wall") s" "" "$pct% core" "< 1%" \
    "$(verdict "$pct" "<" 1)"

echo
echo "-- transfer: medians (fastest-slowest) of $runs interleaved runs"
printf '%s\n' "${summary[@]}" | sed 's/ *$//'
