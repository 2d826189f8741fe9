#!/usr/bin/env bash
# Runs `cofrix serve` and, for SECONDS, sixteen threads that truncate-open and
# write, chmod, utimens and truncate the same few files, and reports the
# operations done, any thread that made no progress for ten seconds (a
# stall) and the most threads the service had. A load check, not a test; run
# as root.
# usage: bench/stall_check.sh [SECONDS=180]
set -euo pipefail

seconds=${1:-180}
root=$(cd "$(dirname "$0")/.." && pwd)
cofrix=${COFRIX:-$root/build/cofrix}
[[ -x $cofrix ]] || { echo "build cofrix first" >&2; exit 2; }

source "$root/bench/serve_home.sh"
serve_home_init "stall check"
# Every open would otherwise cost a passphrase derivation.
sed -i 's/"unlockFor": "[^"]*"/"unlockFor": "1h"/' "$HOME/.config/cofrix/config.json"
serve_home_start

# The service's thread count, sampled every 100 ms; the highest is kept.
(most=0
 while n=$(awk '/^Threads:/ {print $2}' "/proc/$service/status" 2>/dev/null) && [[ -n $n ]]; do
   ((n > most)) && most=$n && echo "$most" >"$tmp/threads"
   sleep 0.1
 done) &
sampler=$!

status=0
python3 - "$tmp/mnt" "$seconds" <<'PY' || status=$?
import os, sys, threading, time
mnt, seconds = sys.argv[1], float(sys.argv[2])
files = [f"{mnt}/f{i}" for i in range(3)]
for f in files:
    with open(f, "wb") as out: out.write(b"x" * 4096)
done = [0] * 16
errors = []
stop = time.monotonic() + seconds

def work(slot):
    kind, i = slot % 4, 0
    while time.monotonic() < stop:
        f = files[i % len(files)]
        try:
            if kind == 0:
                fd = os.open(f, os.O_WRONLY | os.O_TRUNC)
                os.write(fd, b"y" * 4096)
                os.close(fd)
            elif kind == 1:
                os.chmod(f, 0o600 if i % 2 else 0o640)
            elif kind == 2:
                os.utime(f, (i, i))
            else:
                os.truncate(f, 100)
        except OSError as e:
            errors.append(f"{['open', 'chmod', 'utime', 'truncate'][kind]}: {e}")
        i += 1
        done[slot] = i

threads = [threading.Thread(target=work, args=(s,), daemon=True) for s in range(16)]
for t in threads: t.start()
last, progress, stalled = list(done), [time.monotonic()] * 16, set()
while any(t.is_alive() for t in threads) and time.monotonic() < stop + 30:
    time.sleep(1)
    now = time.monotonic()
    for s in range(16):
        if done[s] != last[s]:
            last[s], progress[s] = done[s], now
        elif threads[s].is_alive() and now - progress[s] >= 10:
            stalled.add(s)
print(f"operations: {sum(done)} in {seconds:.0f} s; errors: {len(errors)}; stalled threads: {len(stalled)}")
for e in errors[:5]: print("  " + e)
sys.exit(1 if stalled or any(t.is_alive() for t in threads) else 0)
PY
echo "service threads: at most $(cat "$tmp/threads" 2>/dev/null || echo "?"), $(awk '/^Threads:/ {print $2}' "/proc/$service/status") at the end"
kill "$sampler" 2>/dev/null || true
exit "$status"
