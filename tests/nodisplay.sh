#!/usr/bin/env bash
# The window with no display to show it on: DISPLAY unset, or set but empty, and no Wayland
# display. Each says why in one line of its own and exits with 1.
# usage: nodisplay.sh LOGINGATE
set -uo pipefail
gate=$1
fail=0
check() {   # check LABEL EXPECTED-LINE-PATTERN ENV...
  local label=$1 pattern=$2
  shift 2
  local out status
  out=$(env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u DISPLAY "$@" timeout 60 "$gate" 2>&1)
  status=$?
  if [ "$status" != 1 ] || ! grep -qx -- "$pattern" <<<"$out" || [ "$(wc -l <<<"$out")" != 1 ]; then
    echo "FAIL $label: status $status, said:"
    printf '%s\n' "$out"
    fail=1
  else
    echo "ok   $label: $out"
  fi
}
check "DISPLAY set but empty" 'logingate: cannot show the login window: DISPLAY is set but empty' DISPLAY=
check "DISPLAY unset" 'logingate: cannot show the login window: .*' LANG=C.UTF-8
exit "$fail"
