#!/usr/bin/env bash
# Compare cofrix-age with the reference age tool on one large file.
# usage: bench/age_compare.sh [SIZE_MIB=256] [RUNS=3]
# A measurement, not a test: exits 0 whatever the verdict, non-zero only
# when a tool fails or produces wrong output.
set -euo pipefail

size_mib=${1:-256}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
cofrix=${COFRIX_AGE:-$root/build/cofrix-age}

for tool in age age-keygen python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[[ -x $cofrix ]] || { echo "missing: $cofrix (build it first)" >&2; exit 2; }
cofrix=$(cd "$(dirname "$cofrix")" && pwd)/$(basename "$cofrix")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

head -c "$((size_mib * 1024 * 1024))" /dev/urandom > input
age-keygen -o key.txt 2>/dev/null
recipient=$(age-keygen -y key.txt)
age -r "$recipient" -o common.age input

# Appends "wall user sys maxrss_kib" to $1. CPU comes from wait4, which keeps
# microseconds where /usr/bin/time rounds to 10 ms; peak RSS comes from
# /usr/bin/time, since a child forked from Python inherits Python's high-water mark.
timed() {
  local log=$1; shift
  rm -f out out.dec
  python3 -c '
import os, subprocess, sys, time
log, argv = sys.argv[1], sys.argv[2:]
start = time.monotonic()
child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", "rss.kib"] + argv)
_, status, ru = os.wait4(child.pid, 0)
child.returncode = 0
wall = time.monotonic() - start
rss = open("rss.kib").read().split()[-1]
with open(log, "a") as f:
    f.write(f"{wall:.4f} {ru.ru_utime:.4f} {ru.ru_stime:.4f} {rss}\n")
sys.exit(0 if os.waitstatus_to_exitcode(status) == 0 else 1)
' "$log" "$@" || { echo "failed: $*" >&2; exit 1; }
}

median() {
  sort -n | awk '{ v[NR] = $1 } END {
    print ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Alternate the tools so drift in machine load hits both alike.
for dir in enc dec; do
  for ((i = 1; i <= runs; i++)); do
    for name in cofrix age; do
      bin=$cofrix; [[ $name == age ]] && bin=age
      if [[ $dir == enc ]]; then
        timed "$dir.$name" "$bin" -r "$recipient" -o out input
        # Fast but undecryptable output would be a meaningless win.
        if ((i == 1)); then
          age -d -i key.txt -o out.dec out 2>/dev/null || true
          cmp -s out.dec input || { echo "$name: encrypt output mismatch" >&2; exit 1; }
        fi
      else
        timed "$dir.$name" "$bin" -d -i key.txt -o out.dec common.age
        if ((i == 1)); then
          cmp -s out.dec input || { echo "$name: decrypt output mismatch" >&2; exit 1; }
        fi
      fi
    done
  done
done

# Prints "cpu wall rss_mib" for one timing log.
summary() {
  local cpu wall rss
  cpu=$(awk '{ print $2 + $3 }' "$1" | median)
  wall=$(awk '{ print $1 }' "$1" | median)
  rss=$(awk '$4 > m { m = $4 } END { printf "%.1f", m / 1024 }' "$1")
  echo "$cpu $wall $rss"
}

declare -A ratio
rss_max=0
printf 'input %d MiB, %d runs per tool, medians; %d cores, load %s\n' \
  "$size_mib" "$runs" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
for dir in enc dec; do
  read -r c_cpu c_wall c_rss < <(summary "$dir.cofrix")
  read -r a_cpu a_wall a_rss < <(summary "$dir.age")
  [[ $dir == enc ]] && label=encrypt || label=decrypt
  echo
  echo "== $label =="
  printf '%-12s %8s %8s %10s %10s\n' tool cpu_s wall_s rss_MiB cpu_MB/s
  for row in "cofrix-age $c_cpu $c_wall $c_rss" "age $a_cpu $a_wall $a_rss"; do
    read -r n cpu wall rss <<<"$row"
    printf '%-12s %8.3f %8.3f %10.1f %10.0f\n' "$n" "$cpu" "$wall" "$rss" \
      "$(awk -v s="$size_mib" -v c="$cpu" 'BEGIN { print (c > 0 ? s * 1.048576 / c : 0) }')"
  done
  ratio[$dir]=$(awk -v c="$c_cpu" -v a="$a_cpu" 'BEGIN { printf "%.2f", (a > 0 ? c / a : 0) }')
  wall_ratio=$(awk -v c="$c_wall" -v a="$a_wall" 'BEGIN { printf "%.2f", (a > 0 ? c / a : 0) }')
  echo "cofrix/age: cpu ${ratio[$dir]}  wall $wall_ratio"
  rss_max=$(awk -v a="$rss_max" -v b="$c_rss" 'BEGIN { print (b > a ? b : a) }')
done

# Single-core AEAD throughput bounds how little CPU any encryptor can use.
echo
bps=
if command -v openssl >/dev/null; then
  if openssl speed -help 2>&1 | grep -q -- '-bytes'; then
    bps=$(openssl speed -mr -evp chacha20-poly1305 -seconds 1 -bytes 16384 2>/dev/null |
      awk -F: '/^\+F:/ { print $4 }')
  else
    bps=$(openssl speed -mr -evp chacha20-poly1305 -seconds 1 2>/dev/null |
      awk -F: '/^\+H:/ { for (i = 2; i <= NF; i++) if ($i == 16384) col = i + 2 }
               /^\+F:/ && col { print $col }')
  fi
fi
if [[ -n $bps ]]; then
  awk -v b="$bps" -v s="$size_mib" 'BEGIN {
    printf "ChaCha20-Poly1305 ceiling (openssl, 16 KiB blocks): %.0f MB/s -> >= %.3f cpu s for %d MiB\n",
      b / 1e6, s * 1048576 / b, s }'
else
  echo "ChaCha20-Poly1305 ceiling: openssl speed unavailable"
fi

verdict=$(awk -v e="${ratio[enc]}" -v d="${ratio[dec]}" -v r="$rss_max" \
  'BEGIN { print ((e <= 0.6 && d <= 0.6 && r <= 16) ? "MET" : "NOT MET") }')
echo
echo "verdict: $verdict (goals: cpu ratio <= 0.6 both ways, cofrix-age peak RSS <= 16 MiB;" \
  "got enc ${ratio[enc]}, dec ${ratio[dec]}, RSS $rss_max MiB)"
