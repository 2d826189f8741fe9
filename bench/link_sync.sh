#!/usr/bin/env bash
# The link synchronizer at scale: 10,000 protected files with their links.
# Prints the CPU of one pass (build/cofrix_link_sync_bench: the first pass,
# which reads every link, and the running service's pass after it), then runs
# `cofrix serve` on such a vault and prints its CPU share while idle.
# Goals: one pass under 20 ms; idle CPU under 2% of one core.
# usage: bench/link_sync.sh [LINKS=10000] [SECONDS=30]
set -euo pipefail

links=${1:-10000}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
cofrix=${COFRIX:-$root/build/cofrix}
age=$root/build/cofrix-age
bench=$root/build/cofrix_link_sync_bench
for b in "$cofrix" "$age" "$bench"; do [[ -x $b ]] || { echo "build first: $b" >&2; exit 2; }; done

"$bench" --benchmark_filter="/$links\$" --benchmark_format=console 2>/dev/null | grep -E "^BM_"

source "$root/bench/serve_home.sh"
serve_home_init "link sync bench"
mkdir -p "$tmp/host"

# One small age file for the vault's key, stored under every name, each
# recorded with its link, and the links on the host.
python3 - "$tmp" "$links" "$age" <<'PY'
import json, os, shutil, subprocess, sys
tmp, n, age = sys.argv[1], int(sys.argv[2]), sys.argv[3]
vault, host, mnt = f"{tmp}/vault", f"{tmp}/host", f"{tmp}/mnt"
recipient = json.load(open(f"{vault}/.cofrix/config.json"))["recipient"]
sample = subprocess.run([age, "-r", recipient], input=b"secret", capture_output=True, check=True).stdout
stored = f"{vault}/files{host}"
os.makedirs(stored)
meta = {"version": 1, "files": {}, "links": {}, "linkStates": {}}
# Each link recorded with the directory it stands in, as registering it does.
seen = os.stat(host)
for i in range(n):
    with open(f"{stored}/f{i}.age", "wb") as f:
        f.write(sample)
    key = f"files{host}/f{i}"
    meta["files"][key] = {"size": 6, "mode": 384, "mtime": 1}
    meta["links"][key] = f"{mnt}{host}/f{i}"
    meta["linkStates"][key] = {"dev": seen.st_dev, "ino": seen.st_ino, "missingSince": 0}
    os.symlink(f"{mnt}{host}/f{i}", f"{host}/f{i}")
with open(f"{vault}/.cofrix/metadata.json", "w") as f:
    json.dump(meta, f)
PY

serve_home_start

cpu() { awk '{print $14 + $15}' "/proc/$service/stat"; }
# Past the first passes, which read every link until the directories'
# times are old enough to be trusted.
sleep 5
before=$(cpu)
sleep "$seconds"
after=$(cpu)
ticks=$(getconf CLK_TCK)
python3 - "$before" "$after" "$ticks" "$seconds" "$links" <<'PY'
import sys
before, after, ticks, seconds, links = map(float, sys.argv[1:])
used = (after - before) / ticks
print(f"service idle with {int(links)} links: {used * 1000:.0f} ms CPU in {seconds:.0f} s = "
      f"{100 * used / seconds:.2f}% of one core ({used * 1000 / (seconds * 2):.2f} ms per pass)")
PY
if [[ -s $tmp/serve.log ]]; then echo "service log:"; head -5 "$tmp/serve.log"; fi
