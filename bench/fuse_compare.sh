#!/usr/bin/env bash
# Compares the mounted file system of `cofrix serve` with gocryptfs, side by
# side in one run, on: (a) writing then reading back a 16 MiB file, (b) 2,000
# open-read-close cycles of a 4 KiB file, (c) stat of every file in a
# 1,000-file tree, (d) listing that tree. Prints cofrix/gocryptfs time ratios
# and the service's peak RSS. A measurement, not a test; run as root.
#
# gocryptfs runs twice: as installed (the kernel caches its attributes and
# names for a second and its data in the page cache) and with -sharedstorage,
# which turns its attribute and name caches off as cofrix's zero time-outs
# do, so the second ratio compares the same number of kernel round trips.
# COFRIX_BASELINE=<another cofrix executable> adds a second cofrix service
# from that build, timed in the same rounds, for a before/after figure.
# usage: bench/fuse_compare.sh [RUNS=3]
set -euo pipefail

runs=${1:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
cofrix=${COFRIX:-$root/build/cofrix}
cofrix_age=${COFRIX_AGE:-$root/build/cofrix-age}
for tool in gocryptfs python3 fusermount3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[[ -x $cofrix && -x $cofrix_age ]] || { echo "build cofrix first" >&2; exit 2; }

baseline=${COFRIX_BASELINE:-}
[[ -z $baseline || -x $baseline ]] || { echo "COFRIX_BASELINE is not executable" >&2; exit 2; }

tmp=$(mktemp -d)
services=()
cleanup() {
  for s in "${services[@]}"; do kill "$s" 2>/dev/null && wait "$s" 2>/dev/null || true; done
  for m in "$tmp/cofrix-mnt" "$tmp/baseline-mnt" "$tmp/gocrypt-plain" "$tmp/shared-plain"; do
    mountpoint -q "$m" 2>/dev/null && fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

pass="bench passphrase"
printf '#!/bin/sh\nprintf "%%s" "%s"\n' "$pass" >"$tmp/askpass"
chmod 700 "$tmp/askpass"
export HOME=$tmp/home COFRIX_ASKPASS=$tmp/askpass
mkdir -p "$HOME"

# gocryptfs, password through -extpass; once as installed, once uncached.
mkdir -p "$tmp/gocrypt-cipher" "$tmp/gocrypt-plain" "$tmp/shared-cipher" "$tmp/shared-plain"
gocryptfs -q -init -extpass "$tmp/askpass" "$tmp/gocrypt-cipher" >/dev/null
gocryptfs -q -extpass "$tmp/askpass" "$tmp/gocrypt-cipher" "$tmp/gocrypt-plain"
gocryptfs -q -init -extpass "$tmp/askpass" "$tmp/shared-cipher" >/dev/null
gocryptfs -q -sharedstorage -extpass "$tmp/askpass" "$tmp/shared-cipher" "$tmp/shared-plain"

# cofrix, with a 1,000-file tree of real age files placed in the vault first;
# each service in a HOME of its own. Sets `mnt`.
head -c 4096 /dev/urandom >"$tmp/4k"
start_cofrix() {
  local binary=$1 name=$2
  local vault=$tmp/$name-vault
  mnt=$tmp/$name-mnt
  mkdir -p "$tmp/$name-home"
  HOME=$tmp/$name-home "$binary" init --prompt native --no-touchid --unlock-for 5m \
    --vault "$vault" --mount-point "$mnt" >/dev/null 2>&1
  local recipient
  recipient=$(sed -n 's/.*"recipient": "\(age1[a-z0-9]*\)".*/\1/p' "$vault/.cofrix/config.json")
  mkdir -p "$vault/files/tree"
  "$cofrix_age" -r "$recipient" -o "$tmp/4k.age" "$tmp/4k"
  for i in $(seq 1 1000); do cp "$tmp/4k.age" "$vault/files/tree/f$i.age"; done
  HOME=$tmp/$name-home "$binary" serve 2>"$tmp/$name-service.log" &
  services+=($!)
  for _ in $(seq 1 100); do mountpoint -q "$mnt" && ls "$mnt" >/dev/null 2>&1 && break; sleep 0.1; done
  mountpoint -q "$mnt" || { cat "$tmp/$name-service.log" >&2; exit 1; }
}
mkdir -p "$tmp/gocrypt-plain/tree" "$tmp/shared-plain/tree"
for i in $(seq 1 1000); do
  cp "$tmp/4k" "$tmp/gocrypt-plain/tree/f$i"
  cp "$tmp/4k" "$tmp/shared-plain/tree/f$i"
done
mounts=("$tmp/gocrypt-plain" "$tmp/shared-plain")
if [[ -n $baseline ]]; then
  start_cofrix "$baseline" baseline
  mounts+=("$mnt")
fi
start_cofrix "$cofrix" cofrix
service=${services[-1]}
idle_rss=$(awk '/VmRSS/ { print $2 }' "/proc/$service/status")

# Authorize the files the timing touches, once, before timing, by the
# program that times them: within the unlock window an approval covers later
# runs of that program for the access it was given, so a first run creates
# the files and a second one asks for each access the timing makes.
for m in "$mnt" "${mounts[@]}"; do
  python3 - "$m" "$tmp/4k" <<'PY'
import sys
m, source = sys.argv[1], sys.argv[2]
open(f"{m}/small", "wb").write(open(source, "rb").read())
open(f"{m}/big", "wb").write(b"\0")
PY
  python3 - "$m" <<'PY'
import sys
m = sys.argv[1]
open(f"{m}/small", "rb").read()
open(f"{m}/big", "wb").write(b"\0")
open(f"{m}/big", "rb").read()
PY
done

python3 - "$runs" "$mnt" "${mounts[@]}" <<'PY' | tee "$tmp/results"
import os, statistics, sys, time
runs, cofrix, gocrypt, shared = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
baseline = sys.argv[5] if len(sys.argv) > 5 else None
big = os.urandom(16 << 20)

def write_read(m):
    with open(f"{m}/big", "wb") as f:
        f.write(big)
    with open(f"{m}/big", "rb") as f:
        assert f.read() == big

def open_read_close(m):
    for _ in range(2000):
        with open(f"{m}/small", "rb") as f:
            f.read()

def stat_tree(m):
    for i in range(1, 1001):
        os.stat(f"{m}/tree/f{i}")

def list_tree(m):
    assert len(os.listdir(f"{m}/tree")) == 1000

cases = [("a write+read 16 MiB", write_read, 1.0), ("b 2000 open-read-close", open_read_close, 1.5),
         ("c stat 1000 files", stat_tree, 1.2), ("d list 1000 files", list_tree, 1.2)]
verdict = {gocrypt: True, shared: True}
for name, fn, goal in cases:
    times = {cofrix: [], gocrypt: [], shared: []}
    if baseline:
        times[baseline] = []
    for _ in range(runs):
        for m in times:  # alternate so drift hits all alike
            t = time.perf_counter(); fn(m); times[m].append(time.perf_counter() - t)
    c, g, s = (statistics.median(times[m]) for m in (cofrix, gocrypt, shared))
    verdict[gocrypt] &= c / g <= goal
    verdict[shared] &= c / s <= goal
    line = (f"{name:24s} cofrix {c*1000:8.2f} ms | gocryptfs {g*1000:8.2f} ms ratio {c/g:5.2f}"
            f" | -sharedstorage {s*1000:8.2f} ms ratio {c/s:5.2f} | goal <= {goal}")
    if baseline:
        b = statistics.median(times[baseline])
        line += f" | baseline {b*1000:8.2f} ms ratio {c/b:5.3f}"
    print(line)
print("time goals against gocryptfs:", "MET" if verdict[gocrypt] else "NOT MET")
print("time goals against gocryptfs -sharedstorage:", "MET" if verdict[shared] else "NOT MET")
PY

peak_rss=$(awk '/VmHWM/ { print $2 }' "/proc/$service/status")
after_rss=$(awk '/VmRSS/ { print $2 }' "/proc/$service/status")
awk -v i="$idle_rss" -v a="$after_rss" -v p="$peak_rss" 'BEGIN {
  printf "service RSS: idle %.1f MiB (goal <= 10), idle after the runs %.1f MiB, peak %.1f MiB\n",
         i / 1024, a / 1024, p / 1024 }'
