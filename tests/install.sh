#!/usr/bin/env bash
# The README's order on a fresh build folder: what scripts/run builds, then `cmake --install`
# into a prefix of the test's own, which finds everything it installs built.
# usage: install.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d /tmp/logingate-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# scripts/build as scripts/run calls it, in a folder of its own (unoptimised: quicker to build),
# one job at a time: the other tests run beside it.
targets=$("$src/scripts/run" --targets)
LOGINGATE_BUILD_DIR=$work/build LOGINGATE_BUILD_TYPE=Debug LOGINGATE_BUILD_TARGETS=$targets LOGINGATE_BUILD_JOBS=1 \
  "$src/scripts/build" >"$work/build.log" 2>&1 || fail "the build of $targets: $(tail -n 30 "$work/build.log")"
cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log" 2>&1 \
  || fail "cmake --install after scripts/run's build: $(cat "$work/install.log")"
for f in bin/logingate bin/logingate-db libexec/logingate/logingate-verify share/man/man1/logingate.1 share/man/man1/logingate-db.1 \
         share/applications/org.example.logingate.desktop share/metainfo/org.example.logingate.metainfo.xml \
         share/icons/hicolor/32x32/apps/org.example.logingate.png share/icons/hicolor/48x48@2/apps/org.example.logingate.png; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install put no $f in the prefix"
done
[ -x "$work/prefix/bin/logingate-db" ] && "$work/prefix/bin/logingate-db" --version >/dev/null \
  || fail "the installed logingate-db does not run"
echo "install: $(find "$work/prefix" -type f | wc -l) files installed after scripts/run's build ($targets)"
