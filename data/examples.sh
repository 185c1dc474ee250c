#!/usr/bin/env bash
# The example sections of the shipped settings file and of logingate(1), each taken as an
# administrator takes it, are settings the engine accepts: `logingate-db check` gets past them
# to the database (which is not there). The files that keys name are one of the test's own, and
# the hosts the loopback address, so that nothing leaves the machine.
# usage: examples.sh LOGINGATE_DB ALIASES_INI LOGINGATE_1_IN
set -euo pipefail
admin=$1 shipped=$2 page=$3
work=$(mktemp -d /tmp/logingate-examples.XXXXXX)
trap 'rm -rf "$work"' EXIT
touch "$work/named-file"

# The shipped file's commented sections, uncommented; the page's example blocks, unescaped. An
# example of the engine's own section, [logingate], goes before the first alias of its file.
awk -v dir="$work" '/^; \[(book|logingate)\]$/ {n++; f = dir "/shipped-" n ".ini"} f && !/^; [^ ]/ {f = ""}
  f {sub(/^; /, ""); print > f}' "$shipped"
awk -v dir="$work" '/^\.EX$/ {getline; if ($0 == "[book]" || $0 == "[logingate]") {n++; f = dir "/page-" n ".ini"}} /^\.EE$/ {f = ""}
  f {gsub(/\\-/, "-"); gsub(/\\\(ti/, "~"); print > f}' "$page"
for source in shipped page; do
  owns=$(grep -lx '\[logingate\]' "$work/$source"-*.ini || true)
  first=$(grep -Lx '\[logingate\]' "$work/$source"-*.ini | head -n 1)
  for own in $owns; do
    { cat "$own"; echo; cat "$first"; } > "${first%.ini}-with-$(basename "$own")"
    rm "$own"
  done
done

count=0
for example in "$work"/shipped-*.ini "$work"/page-*.ini; do
  [ -f "$example" ] || continue
  sed -E -i -e "s#^(sslrootcert|sslcert|sslkey|sslcrl|passfile) = .*#\1 = $work/named-file#" \
    -e '/^host = /{s/[^,]*/127.0.0.1/g; s/^/host = /}' "$example"
  set +e
  out=$(HOME=$work LOGINGATE_ALIASES=$example "$admin" check 2>&1)
  set -e
  if ! grep -q '^database ' <<<"$out"; then
    echo "FAIL: the example $(basename "$example") is not taken:" >&2
    cat "$example" >&2
    echo "$out" >&2
    exit 1
  fi
  count=$((count + 1))
done
ls "$work"/shipped-*.ini "$work"/page-*.ini >/dev/null || { echo "FAIL: no example found in both files" >&2; exit 1; }
echo "examples: $count taken"
