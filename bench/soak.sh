#!/usr/bin/env bash
# Runs `cofrix serve` under eight threads of mixed file system work (create,
# overwrite, append, truncate, rename, unlink, mkdir, rmdir, chmod, stat,
# readdir; files up to 4 MiB) for SECONDS, killing the service with SIGKILL
# every KILL_EVERY seconds and starting it again. After each restart and at the
# end it checks that every acknowledged change is there; at the end every
# stored file must decrypt with /usr/bin/age to what was written. Reports the
# operations, the kills, and the service's RSS, threads and descriptors in each
# run between kills. A load check, not a test; run as root. Exits non-zero on
# any lost or half-made change.
# usage: bench/soak.sh [SECONDS=900] [KILL_EVERY=90]
set -euo pipefail

seconds=${1:-900}
kill_every=${2:-90}
root=$(cd "$(dirname "$0")/.." && pwd)
cofrix=${COFRIX:-$root/build/cofrix}
[[ -x $cofrix ]] || { echo "build cofrix first" >&2; exit 2; }
command -v age >/dev/null || { echo "missing: age" >&2; exit 2; }

source "$root/bench/serve_home.sh"
passphrase="soak check"
serve_home_init "$passphrase"
# Approvals last the whole run between kills, so prompts come only after a
# restart, as they would for a user.
sed -i 's/"unlockFor": "[^"]*"/"unlockFor": "1h"/' "$HOME/.config/cofrix/config.json"

# The workload starts and kills the service itself; the cleanup above removes
# whatever mount a kill leaves behind.
python3 "$root/bench/soak_workload.py" --cofrix "$cofrix" --vault "$tmp/vault" \
  --mount "$tmp/mnt" --log "$tmp/serve.log" --passphrase "$passphrase" \
  --seconds "$seconds" --kill-every "$kill_every"
