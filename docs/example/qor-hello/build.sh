#!/bin/sh
# Builds the example application in both of its forms into OUT (default: the current directory):
#   qor-hello_1.0.0_all.deb       the Debian package (deb/): program, application record, icon
#   qor-hello_1.0.0_all.qor.gpg   that package sealed with its set-up scripts and requirements (sealed/)
# The sealed form needs the package passphrase in the environment, QOR_PACKAGE_PASSPHRASE (it never
# goes on a command line, where every user of the machine could read it). Without it only the .deb
# is built.
#
#   sh docs/example/qor-hello/build.sh /tmp/packages
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-.}" && pwd)
base=qor-hello_1.0.0_all

work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT

# The Debian package. A copy of the tree, so its modes are the ones dpkg-deb wants whatever the
# checkout's creation mask made them; --root-owner-group makes every file root's on the device.
cp -R "$here/deb" "$work/deb"
chmod -R u=rwX,go=rX "$work/deb"
chmod 0755 "$work/deb/opt/qor-hello/hello.sh"
dpkg-deb --root-owner-group --build "$work/deb" "$out/$base.deb"

if [ -z "${QOR_PACKAGE_PASSPHRASE:-}" ]; then
    echo "QOR_PACKAGE_PASSPHRASE is not set: $base.qor.gpg not built" >&2
    exit 0
fi

# The sealed form: a gzip tar of the Debian package (named as the sealed file less .qor.gpg), the
# scripts and the requirements, at the top of the archive; then gpg, symmetric, with the passphrase.
# Every package of the platform shares that passphrase, so a high key-derivation count buys nothing:
# a fixed one spares gpg seconds of calibrating it.
mkdir "$work/qor"
cp "$out/$base.deb" "$work/qor/$base.deb"
cp "$here/sealed/pre.sh" "$here/sealed/post.sh" "$here/sealed/qor-hello.json" "$work/qor/"
tar -czf "$work/$base.qor" -C "$work/qor" "$base.deb" pre.sh post.sh qor-hello.json
mkdir -m 0700 "$work/gnupg"
printf '%s\n' "$QOR_PACKAGE_PASSPHRASE" |
    gpg --homedir "$work/gnupg" --quiet --batch --yes --pinentry-mode loopback --passphrase-fd 0 \
        --symmetric --cipher-algo AES256 --s2k-count 65536 -o "$out/$base.qor.gpg" "$work/$base.qor"
echo "built $out/$base.deb and $out/$base.qor.gpg"
