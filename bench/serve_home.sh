# Sourced by the benchmarks that run `cofrix serve`: a temporary HOME with a
# vault at $tmp/vault mounted at $tmp/mnt, an askpass program that answers at
# once, and a cleanup on exit that stops the service and removes the mount.
# Expects $cofrix; sets $tmp and $service.

tmp=$(mktemp -d)
service=
cleanup() {
  [[ -n $service ]] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
  mountpoint -q "$tmp/mnt" 2>/dev/null && { fusermount3 -u "$tmp/mnt" 2>/dev/null || umount -l "$tmp/mnt"; }
  rm -rf "$tmp"
}
trap cleanup EXIT

# serve_home_init PASSPHRASE: the HOME, the askpass program and `cofrix init`.
serve_home_init() {
  printf '#!/bin/sh\nprintf "%%s" "%s"\n' "$1" >"$tmp/askpass"
  chmod 700 "$tmp/askpass"
  export HOME=$tmp/home COFRIX_ASKPASS=$tmp/askpass
  # The service's update check still runs (and loads libcurl, which the idle
  # figures include) but never reaches the real release server.
  export COFRIX_UPDATE_BASE=${COFRIX_UPDATE_BASE:-https://127.0.0.1:9}
  mkdir -p "$HOME"
  "$cofrix" init --prompt native --no-touchid --vault "$tmp/vault" --mount-point "$tmp/mnt" >/dev/null
}

# serve_home_start: `cofrix serve` in the background, once its mount is up.
serve_home_start() {
  "$cofrix" serve 2>"$tmp/serve.log" &
  service=$!
  for _ in $(seq 300); do mountpoint -q "$tmp/mnt" && break; sleep 0.1; done
  mountpoint -q "$tmp/mnt" || { cat "$tmp/serve.log" >&2; exit 1; }
}
