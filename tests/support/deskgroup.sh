#!/usr/bin/env bash
# Runs a program on a machine where the package's group `logingate` exists, as the package makes
# it: in a mount namespace of its own whose /etc is an overlay of the real one, so that the group
# (and the folder /etc/logingate, for systemsettings.sh to mount over) is made there alone.
# Nothing outside the namespace changes. Exits with 77 where this cannot be done (not root).
# usage: deskgroup.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: deskgroup.sh PROGRAM [ARGUMENTS...]" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null || ! command -v groupadd >/dev/null; then
  echo "deskgroup.sh: needs root, a mount namespace and groupadd" >&2
  exit 77
fi
scratch=$(mktemp -d /tmp/logingate-group.XXXXXX)
set +e
unshare -m --propagation private bash -c '
  set -euo pipefail
  scratch=$1
  shift
  mount -t tmpfs tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
  getent group logingate >/dev/null || groupadd --system logingate
  mkdir -p /etc/logingate
  exec "$@"
' deskgroup "$scratch" "$@"
status=$?
set -e
rmdir "$scratch"
exit "$status"
