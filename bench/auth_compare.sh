#!/usr/bin/env bash
# What one passphrase authorization costs. (a) Decrypting a work-factor-18
# scrypt (passphrase) file: build/cofrix-age, the passphrase on a descriptor,
# against /usr/bin/age answering its prompt on a pseudo-terminal, alternately,
# wall time from start to exit. (b) Prompt-to-first-byte through the mount:
# `cofrix serve` with an askpass program that answers at once and nothing
# remembered, the time from open() to the first byte read of a protected file.
# Medians; ratios against age; peak RSS. A measurement, not a test; as root.
# usage: bench/auth_compare.sh [RUNS=7]
set -euo pipefail

runs=${1:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
cofrix=${COFRIX:-$root/build/cofrix}
cofrix_age=${COFRIX_AGE:-$root/build/cofrix-age}
for tool in age python3 fusermount3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[[ -x $cofrix && -x $cofrix_age ]] || { echo "build cofrix first" >&2; exit 2; }

source "$root/bench/serve_home.sh"
pass="bench passphrase"
serve_home_init "$pass"

head -c 4096 /dev/urandom >"$tmp/plain"
"$cofrix_age" --passphrase-fd 3 -o "$tmp/scrypt.age" "$tmp/plain" 3<<<"$pass"
grep -aq '^-> scrypt .* 18$' "$tmp/scrypt.age" || { echo "not a work-factor-18 file" >&2; exit 1; }

# (a) Prints "name wall user sys maxrss_kib" per run.
python3 - "$cofrix_age" "$tmp" "$pass" "$runs" >"$tmp/decrypt" <<'PY'
import os, pty, select, sys, time
tool, tmp, passphrase, runs = sys.argv[1], sys.argv[2], sys.argv[3].encode(), int(sys.argv[4])
src, out = f"{tmp}/scrypt.age", f"{tmp}/out"

def finish(pid, start):
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"decrypt failed: status {status}")
    if open(out, "rb").read() != open(f"{tmp}/plain", "rb").read():
        sys.exit("decrypt gave other bytes")
    os.unlink(out)
    return wall, ru

def cofrix_age():
    r, w = os.pipe()
    os.write(w, passphrase + b"\n"); os.close(w)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.set_inheritable(r, True)
        os.execv(tool, [tool, "-d", "--passphrase-fd", str(r), "-o", out, src])
    os.close(r)
    return finish(pid, start)

def age():
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("age", ["age", "-d", "-o", out, src])
    seen, answered = b"", False
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 60)
            data = os.read(fd, 4096) if ready else b""
        except OSError:
            break
        if not data:
            break
        seen += data
        if not answered and b"passphrase" in seen.lower() and seen.rstrip().endswith(b":"):
            os.write(fd, passphrase + b"\n"); answered = True
    os.close(fd)
    return finish(pid, start)

for _ in range(runs):
    for name, fn in (("cofrix-age", cofrix_age), ("age", age)):  # alternate: drift hits both
        wall, ru = fn()
        print(f"{name} {wall:.4f} {ru.ru_utime:.4f} {ru.ru_stime:.4f} {ru.ru_maxrss}")
PY

# (b) A protected file in the vault, every open authorized anew.
"$cofrix" config --unlock-for 0 >/dev/null
recipient=$(sed -n 's/.*"recipient": "\(age1[a-z0-9]*\)".*/\1/p' "$tmp/vault/.cofrix/config.json")
mkdir -p "$tmp/vault/files"
"$cofrix_age" -r "$recipient" -o "$tmp/vault/files/secret.age" "$tmp/plain"
serve_home_start
python3 - "$tmp/mnt/secret" "$runs" >"$tmp/first-byte" <<'PY'
import os, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
for _ in range(runs):
    start = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    first = os.read(fd, 1)
    took = time.monotonic() - start
    os.close(fd)
    if len(first) != 1:
        sys.exit("no first byte")
    print(f"{took:.4f}")
PY
service_rss=$(awk '/VmHWM/ { print $2 }' "/proc/$service/status")

median() {
  sort -n | awk '{ v[NR] = $1 } END {
    print ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
column_median() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$tmp/decrypt" | median; }

c_wall=$(column_median cofrix-age 2) a_wall=$(column_median age 2)
c_user=$(column_median cofrix-age 3) a_user=$(column_median age 3)
c_sys=$(column_median cofrix-age 4) a_sys=$(column_median age 4)
c_rss=$(awk '$1 == "cofrix-age" && $5 > m { m = $5 } END { printf "%.1f", m / 1024 }' "$tmp/decrypt")
a_rss=$(awk '$1 == "age" && $5 > m { m = $5 } END { printf "%.1f", m / 1024 }' "$tmp/decrypt")
fb=$(median <"$tmp/first-byte")

printf 'scrypt work factor 18, %d runs per tool, medians; %d cores, load %s\n' \
  "$runs" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== decrypt of a passphrase file =="
printf '%-12s %8s %8s %8s %10s\n' tool wall_s user_s sys_s rss_MiB
printf '%-12s %8.3f %8.3f %8.3f %10.1f\n' cofrix-age "$c_wall" "$c_user" "$c_sys" "$c_rss"
printf '%-12s %8.3f %8.3f %8.3f %10.1f\n' age "$a_wall" "$a_user" "$a_sys" "$a_rss"
unwrap_ratio=$(awk -v c="$c_wall" -v a="$a_wall" 'BEGIN { printf "%.2f", c / a }')
echo "cofrix-age/age wall: $unwrap_ratio (goal <= 0.5)"
echo
echo "== prompt-to-first-byte through the mount =="
printf 'open to first byte: %.3f s (runs: %s)\n' "$fb" "$(tr '\n' ' ' <"$tmp/first-byte")"
fb_ratio=$(awk -v c="$fb" -v a="$a_wall" 'BEGIN { printf "%.2f", c / a }')
echo "first byte / age decrypt wall: $fb_ratio (goal <= 0.6)"
printf 'service peak RSS: %.1f MiB\n' "$(awk -v k="$service_rss" 'BEGIN { print k / 1024 }')"
echo
verdict=$(awk -v u="$unwrap_ratio" -v f="$fb_ratio" 'BEGIN { print ((u <= 0.5 && f <= 0.6) ? "MET" : "NOT MET") }')
echo "verdict: $verdict (unwrap $unwrap_ratio <= 0.5, first byte $fb_ratio <= 0.6)"
