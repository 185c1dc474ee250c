#!/usr/bin/env bash
# Runs a program with FOLDER bind-mounted over LOCKS, the folder of the lookup helper's per-user
# locks that the helper was built with. Meant to run inside a private mount namespace (as the
# PROGRAM of systemsettings.sh): where LOCKS does not exist, its nearest existing parent is
# overlaid (its new files in SCRATCH, a tmpfs there) and LOCKS made in the overlay only.
# usage: verifylocks.sh LOCKS FOLDER SCRATCH PROGRAM [ARGUMENTS...]
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: verifylocks.sh LOCKS FOLDER SCRATCH PROGRAM [ARGUMENTS...]" >&2; exit 2; }
locks=$1 folder=$2 scratch=$3
shift 3
if [ ! -d "$locks" ]; then
  parent=$locks
  while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
  mount -t tmpfs tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work"
  mount -t overlay overlay -o "lowerdir=$parent,upperdir=$scratch/upper,workdir=$scratch/work" "$parent"
  mkdir -p "$locks"
fi
mount --bind "$folder" "$locks"
exec "$@"
