#!/usr/bin/env bash
# Runs a program as if FOLDER were /etc/logingate, the system's settings, which tests may not
# write: in a mount namespace of its own (unshare -m), where FOLDER is bind-mounted over
# /etc/logingate. Where the machine has no /etc/logingate, the namespace's /etc is an overlay
# of the real one, in which the folder is made. Nothing outside the namespace changes.
# Exits with 77 when no mount namespace can be made here (not root, and no user namespaces).
# usage: systemsettings.sh FOLDER PROGRAM [ARGUMENTS...]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: systemsettings.sh FOLDER PROGRAM [ARGUMENTS...]" >&2; exit 2; }
folder=$(realpath "$1")
shift

if unshare -m true 2>/dev/null; then
  enter=(unshare -m --propagation private)
elif unshare -r -m true 2>/dev/null; then
  enter=(unshare -r -m --propagation private)
else
  echo "systemsettings.sh: cannot make a mount namespace here" >&2
  exit 77
fi

# The overlay's own files live in a tmpfs, mounted (in the namespace only) on this empty folder.
scratch=$(mktemp -d /tmp/logingate-etc.XXXXXX)
set +e
"${enter[@]}" bash -c '
  set -euo pipefail
  folder=$1 scratch=$2
  shift 2
  if [ ! -d /etc/logingate ]; then
    mount -t tmpfs tmpfs "$scratch"
    mkdir "$scratch/upper" "$scratch/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
    mkdir /etc/logingate
  fi
  mount --bind "$folder" /etc/logingate
  exec "$@"
' systemsettings "$folder" "$scratch" "$@"
status=$?
set -e
rmdir "$scratch"
exit "$status"
