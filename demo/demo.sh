#!/usr/bin/env bash
# The main job end to end, as an operator sees it: a local package center with three sample
# applications, then update, list, search, show, install (with a dependency), installed, status,
# an upgrade showing up, a removal that another package's dependency stops, and a removal. Runs inside the sandbox (make demo starts it there), so the
# machine's own paths stay untouched. Ends with 0 only when every step did what it should.
set -uo pipefail

BUILD=$(cd "${1:-build}" && pwd) || exit 2
if [ "${QOR_SANDBOX:-}" != 1 ]; then
    echo "demo: this writes the tool's system paths; run it through tests/support/sandbox (make demo does)" >&2
    exit 2
fi

CENTER_DIR=/tmp/qor-demo-center
OUT=$(mktemp -d /tmp/qor-demo-out.XXXXXX)
COLS=${DEMO_COLUMNS:-100}
step_no=0
center_pid=

bold() { if [ -t 1 ]; then printf '\033[1m%s\033[0m\n' "$*"; else printf '%s\n' "$*"; fi; }
fail() {
    echo
    echo "demo: step $step_no failed: $*" >&2
    exit 1
}
stop_center() { [ -n "$center_pid" ] && kill "$center_pid" 2>/dev/null && wait "$center_pid" 2>/dev/null; }
trap stop_center EXIT

# Runs one command line the way an operator would: on a terminal of COLS columns (so the progress
# bar is drawn), with the given answer typed at it. Shows the command and its output; keeps the
# output (line ends as a file has them) in $OUT/<step>.txt and the status in $status.
run() {
    local shown=$1 answer=$2 command=$3
    step_no=$((step_no + 1))
    echo
    bold "\$ $shown"
    # The answer is typed a moment later, as a person would after reading the question.
    { [ -n "$answer" ] && sleep 1; printf '%s' "$answer"; } |
        script -qefc "stty cols $COLS rows 40; $command" /dev/null > "$OUT/$step_no.raw"
    status=$?
    if [ -t 1 ]; then
        cat "$OUT/$step_no.raw"
    else
        # A log is no terminal: show each line as it last stood on the screen (the bar's final frame).
        sed -e 's/\r$//' -e 's/.*\r//' "$OUT/$step_no.raw"
    fi
    tr -d '\r' < "$OUT/$step_no.raw" > "$OUT/$step_no.txt"
}
expect_line() { grep -qxF -- "$1" "$OUT/$step_no.txt" || fail "no line \"$1\" in the output"; }
expect_text() { grep -qF -- "$1" "$OUT/$step_no.txt" || fail "\"$1\" not in the output"; }
expect_no_text() { ! grep -qF -- "$1" "$OUT/$step_no.txt" || fail "\"$1\" should not be in the output"; }
expect_status() { [ "$status" = "$1" ] || fail "exit status $status, wanted $1"; }
dpkg_state() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null; }

bold "== Setting up: the tool, a local package center, this device's platform information"
install -m 0755 "$BUILD/qor-pkg" /usr/local/bin/qor-pkg || fail "cannot install the tool"
rm -rf "$CENTER_DIR"
"$BUILD/tools/qor-pkg-center" --make-sample "$CENTER_DIR" || fail "cannot write the sample center"
"$BUILD/tools/qor-pkg-center" --dir "$CENTER_DIR" --app-service --log "$OUT/center.log" > "$OUT/center.out" 2>&1 &
center_pid=$!
for _ in $(seq 100); do grep -q "platform callbacks" "$OUT/center.out" && break; sleep 0.1; done
cat "$OUT/center.out"
url=$(sed -n 's/.*source list line ([^)]*): //p' "$OUT/center.out")
# The commands the center prints for trusting its certificate authority, as printed.
trust=$(sed -n '/to trust it/,/to stop trusting/s/^    //p' "$OUT/center.out")
[ -n "$url" ] && [ -n "$trust" ] || fail "the package center did not start"
# This throw-away machine trusts the center's authority, as a device trusts the real center's.
while IFS= read -r command; do
    echo "# $command"
    sh -c "$command" > /dev/null || fail "cannot trust the center's authority: $command"
done <<< "$trust"
echo "$url" > /etc/apt/qor_sources.list
mkdir -p /etc/opt/qorvix && install -m 0644 "$CENTER_DIR/qorsys" /etc/opt/qorvix/qorsys
echo "source list: $(cat /etc/apt/qor_sources.list); platform information: /etc/opt/qorvix/qorsys"

run "qor-pkg -v" "" "qor-pkg -v"
expect_status 0
expect_line "qor-pkg v2.0.1"

run "sudo qor-pkg update" "" "qor-pkg update"
expect_status 0
expect_line "qor-pkg update successfully"
[ -s /var/lib/qor-pkg/appcenter.json ] || fail "no catalogue cache after the update"

run "qor-pkg list" "" "qor-pkg list"
expect_status 0
for p in demo-notes demo-camera demo-vision; do expect_text "$p"; done

run "qor-pkg search vision" "" "qor-pkg search vision"
expect_status 0
expect_text demo-vision
expect_no_text demo-notes

run "qor-pkg show demo-vision" "" "qor-pkg show demo-vision"
expect_status 0
expect_text "1.2.0"
expect_text "demo-camera"

run "qor-pkg show demo-vision -f Version" "" "qor-pkg show demo-vision -f Version"
expect_status 0
expect_text "1.2.0"

run "sudo qor-pkg install demo-vision     (answering y to the dependency question)" $'y\n' \
    "qor-pkg install demo-vision"
expect_status 0
for p in demo-camera demo-vision; do
    [ "$(dpkg_state $p)" = "install ok installed" ] || fail "$p is not installed"
    [ -f "/usr/share/qor-applications/$p.json" ] || fail "no application record of $p"
done
expect_text "demo-camera: capture service ready"
grep -q "POST" "$OUT/center.log" || fail "the center saw no request"

run "sudo qor-pkg install -d $CENTER_DIR/packages/demo-notes_1.0.0_all.deb" "" \
    "qor-pkg install -d $CENTER_DIR/packages/demo-notes_1.0.0_all.deb"
expect_status 0
[ "$(dpkg_state demo-notes)" = "install ok installed" ] || fail "demo-notes is not installed"

run "qor-pkg installed" "" "qor-pkg installed"
expect_status 0
for p in demo-camera demo-vision demo-notes; do expect_text "$p"; done

run "qor-pkg status" "" "qor-pkg status"
expect_status 0

echo
bold "== The center publishes demo-vision 1.3.0"
"$BUILD/tools/qor-pkg-center" --make-sample "$CENTER_DIR" --release 2 || fail "cannot write release 2"
kill -HUP "$center_pid"
for _ in $(seq 50); do grep -q "again" "$OUT/center.out" && break; sleep 0.1; done
grep "again" "$OUT/center.out" || fail "the center did not read its directory again"

run "sudo qor-pkg update" "" "qor-pkg update"
expect_status 0
expect_line "qor-pkg update successfully"

run "qor-pkg list --upgradable" "" "qor-pkg list --upgradable"
expect_status 0
expect_text demo-vision
expect_text "1.3.0"
expect_no_text demo-notes

run "sudo qor-pkg remove demo-camera" "" "qor-pkg remove demo-camera"
expect_status 0
# demo-vision's package depends on it: shown, and dpkg keeps the camera.
expect_line "Reverse Depends:"
expect_line "  demo-vision"
# (Selected for purge now, but still installed.)
[ "$(dpkg-query -W -f='${db:Status-Status}' demo-camera)" = installed ] || fail "demo-camera went while demo-vision needs it"

run "sudo qor-pkg remove demo-vision" "" "qor-pkg remove demo-vision"
expect_status 0
[ "$(dpkg_state demo-vision)" != "install ok installed" ] || fail "demo-vision is still installed"
[ ! -e /usr/share/qor-applications/demo-vision.json ] || fail "the record of demo-vision is still there"

run "qor-pkg installed" "" "qor-pkg installed"
expect_status 0
expect_no_text demo-vision
expect_text demo-camera

echo
bold "== The package center's log"
cat "$OUT/center.log"
echo
bold "demo: all $step_no steps did what they should"
