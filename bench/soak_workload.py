#!/usr/bin/env python3
"""The workload of bench/soak.sh: eight threads change files through the mount
while the service is killed and started again; every acknowledged change must
survive, and a change cut by a kill must be either wholly there or not at all."""
import argparse
import os
import pty
import random
import re
import signal
import subprocess
import sys
import threading
import time

WORKERS = 8
FILE_NAMES = [f"f{i}" for i in range(5)]
DIR_NAMES = ["d0", "d1", "d2"]
MODES = [0o600, 0o640, 0o644, 0o700]
LARGE = 4 * 1024 * 1024


class State:
    """What a worker's directory holds: files by relative path (contents,
    mode) and its subdirectories."""

    def __init__(self, files=None, dirs=None):
        self.files = dict(files or {})
        self.dirs = set(dirs or ())

    def copy(self):
        return State(self.files, self.dirs)

    def shape(self):
        return ({p: (len(d), m) for p, (d, m) in self.files.items()}, frozenset(self.dirs))


class Control:
    """Workers run while `up`; the killer waits until all are parked."""

    def __init__(self):
        self.cond = threading.Condition()
        self.up = False
        self.finished = False
        self.generation = 0
        self.parked = 0

    def wait_parked(self, count, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while self.parked < count:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def release(self):
        with self.cond:
            self.generation += 1
            self.up = True
            self.cond.notify_all()


class Service:
    def __init__(self, args):
        self.args = args
        self.proc = None
        self.samples = []

    def start(self):
        log = open(self.args.log, "ab")
        self.proc = subprocess.Popen([self.args.cofrix, "serve"], stdout=subprocess.DEVNULL,
                                     stderr=log)
        log.close()
        end = time.monotonic() + 60
        while not os.path.ismount(self.args.mount):
            if self.proc.poll() is not None or time.monotonic() > end:
                sys.exit("cofrix serve did not mount:\n" + tail(self.args.log))
            time.sleep(0.05)

    def sample(self):
        """Between kills, the least RSS (a passphrase check's scrypt area comes
        and goes) and the most threads and descriptors seen."""
        pid = self.proc.pid
        try:
            status = open(f"/proc/{pid}/status").read()
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        if not self.samples or self.samples[-1][0] != pid:
            self.samples.append([pid, rss, threads, fds])
        else:
            last = self.samples[-1]
            last[1:] = [min(last[1], rss), max(last[2], threads), max(last[3], fds)]

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    # Only once every worker is parked: a dead mount answers ENOTCONN, while
    # the directory under it would take writes.
    def unmount(self):
        subprocess.run(["fusermount3", "-u", "-z", self.args.mount], stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=120)


def tail(path, lines=5):
    try:
        return "".join(open(path, errors="replace").readlines()[-lines:])
    except OSError:
        return ""


class Worker(threading.Thread):
    def __init__(self, number, mount, control):
        super().__init__(daemon=True)
        self.name_ = f"w{number}"
        self.root = os.path.join(mount, self.name_)
        self.control = control
        self.rng = random.Random(number)
        self.state = State()
        self.pending = None  # (what, candidate states) of an operation a kill cut
        self.seen = 0
        self.ops = {}
        self.cut = 0
        self.errors = []
        self.faults = []

    def path(self, rel):
        return os.path.join(self.root, rel)

    # The loop parks while the service is down and checks the directory
    # against its model once the service is back.
    def run(self):
        while True:
            with self.control.cond:
                if not self.control.up:
                    self.control.parked += 1
                    self.control.cond.notify_all()
                    while not self.control.up and not self.control.finished:
                        self.control.cond.wait()
                    self.control.parked -= 1
                    if self.control.finished:
                        return
                generation = self.control.generation
            if generation != self.seen or self.pending:
                self.seen = generation
                self.resume(generation)
                if self.pending:
                    continue
            self.step(generation)

    def resume(self, generation=None):
        what, candidates = self.pending or ("the acknowledged state", [self.state])
        try:
            chosen = self.match(candidates)
        except OSError as e:
            if generation is not None and self.cut_short(generation):
                self.pending = (what, candidates)  # checked again after the restart
            else:
                self.faults.append(f"{self.name_}: checking {what}: {e}")
            return
        self.pending = None
        if chosen is None:
            self.faults.append(f"{self.name_}: after {what}, the directory holds neither "
                               f"state: {self.describe_difference(candidates[0])}")
            return
        self.state = chosen

    def cut_short(self, generation):
        return self.control.generation != generation or not self.control.up

    def observe_shape(self):
        files, dirs = {}, set()
        def fail(error):
            raise error
        for top, subdirs, names in os.walk(self.root, onerror=fail):
            rel = os.path.relpath(top, self.root)
            for d in subdirs:
                dirs.add(d if rel == "." else f"{rel}/{d}")
            for n in names:
                st = os.stat(os.path.join(top, n))
                files[n if rel == "." else f"{rel}/{n}"] = (st.st_size, st.st_mode & 0o7777)
        return files, frozenset(dirs)

    def match(self, candidates):
        shape = self.observe_shape()
        left = [c for c in candidates if c.shape() == shape]
        if len(left) > 1:
            differing = {p for c in left for p in c.files
                         if any(o.files.get(p) != c.files.get(p) for o in left)}
            contents = {p: open(self.path(p), "rb").read() for p in differing}
            left = [c for c in left if all(c.files[p][0] == d for p, d in contents.items())]
        return left[0] if left else None

    def describe_difference(self, expected):
        try:
            files, dirs = self.observe_shape()
        except OSError as e:
            return str(e)
        want, want_dirs = expected.shape()
        parts = [f"{p}: found {files.get(p)}, expected {want.get(p)}"
                 for p in sorted(set(files) | set(want)) if files.get(p) != want.get(p)]
        if dirs != want_dirs:
            parts.append(f"directories {sorted(dirs)}, expected {sorted(want_dirs)}")
        return "; ".join(parts[:4])

    def step(self, generation):
        kind = self.rng.choices(
            ["write", "append", "truncate", "rename", "unlink", "mkdir", "rmdir", "chmod",
             "stat", "readdir", "read"],
            weights=[20, 10, 8, 10, 6, 4, 4, 10, 15, 8, 8])[0]
        planned = getattr(self, "plan_" + kind)()
        if planned is None:
            return
        what, action, candidates = planned
        self.ops[kind] = self.ops.get(kind, 0) + 1
        try:
            action()
        except OSError as e:
            if self.cut_short(generation):
                if candidates:
                    self.pending = (what, [self.state] + candidates)
                    self.cut += 1
            else:
                # An error means nothing changed: the next step checks it.
                self.errors.append(f"{what}: {e}")
                self.pending = (what + " (failed)", [self.state])
            return
        except AssertionError as e:
            self.faults.append(f"{self.name_}: {what}: {e}")
            return
        if candidates:
            self.state = candidates[-1]

    # Each plan returns (what, action, states it may leave) or None when it
    # does not apply now. The last state is the one success leaves.
    def parents(self):
        return [""] + sorted(self.state.dirs)

    def new_file_path(self):
        parent = self.rng.choice(self.parents())
        return os.path.join(parent, self.rng.choice(FILE_NAMES))

    def existing_file(self):
        return self.rng.choice(sorted(self.state.files)) if self.state.files else None

    def plan_write(self):
        rel = self.new_file_path()
        size = LARGE if self.rng.random() < 0.025 else self.rng.choice(
            [0, 1, 100, 4096, 65543, 300000])
        data = self.rng.randbytes(size)
        old = self.state.files.get(rel)
        mode = old[1] if old else 0o600
        after, truncated = self.state.copy(), self.state.copy()
        after.files[rel] = (data, mode)
        truncated.files[rel] = (b"", mode)

        def action():
            fd = os.open(self.path(rel), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                for at in range(0, len(data), 1 << 20):
                    os.write(fd, data[at:at + (1 << 20)])
            finally:
                os.close(fd)
        return f"write {len(data)} bytes to {rel}", action, [truncated, after]

    def plan_append(self):
        rel = self.existing_file()
        if rel is None:
            return None
        extra = self.rng.randbytes(self.rng.randint(1, 10000))
        after = self.state.copy()
        data, mode = after.files[rel]
        after.files[rel] = (data + extra, mode)

        def action():
            fd = os.open(self.path(rel), os.O_WRONLY | os.O_APPEND)
            try:
                os.write(fd, extra)
            finally:
                os.close(fd)
        return f"append {len(extra)} bytes to {rel}", action, [after]

    def plan_truncate(self):
        rel = self.existing_file()
        if rel is None:
            return None
        data, mode = self.state.files[rel]
        size = self.rng.randint(0, len(data) + 100)
        after = self.state.copy()
        after.files[rel] = ((data + bytes(size))[:size], mode)
        return f"truncate {rel} to {size}", lambda: os.truncate(self.path(rel), size), [after]

    def plan_rename(self):
        if self.rng.random() < 0.2 and self.state.dirs:
            return self.plan_rename_directory()
        src = self.existing_file()
        dst = self.new_file_path()
        if src is None or src == dst:
            return None
        after = self.state.copy()
        after.files[dst] = after.files.pop(src)
        return (f"rename {src} to {dst}",
                lambda: os.rename(self.path(src), self.path(dst)), [after])

    def plan_rename_directory(self):
        src = self.rng.choice(sorted(self.state.dirs))
        dst = self.rng.choice(DIR_NAMES)
        if dst == src or (dst in self.state.dirs and self.children(dst)):
            return None
        after = self.state.copy()
        after.dirs.discard(src)
        after.dirs.add(dst)
        for p in [p for p in after.files if p.startswith(src + "/")]:
            after.files[dst + p[len(src):]] = after.files.pop(p)
        return (f"rename directory {src} to {dst}",
                lambda: os.rename(self.path(src), self.path(dst)), [after])

    def children(self, d):
        return [p for p in self.state.files if p.startswith(d + "/")]

    def plan_unlink(self):
        rel = self.existing_file()
        if rel is None:
            return None
        after = self.state.copy()
        del after.files[rel]
        return f"unlink {rel}", lambda: os.unlink(self.path(rel)), [after]

    def plan_mkdir(self):
        d = self.rng.choice(DIR_NAMES)
        if d in self.state.dirs:
            return None
        after = self.state.copy()
        after.dirs.add(d)
        return f"mkdir {d}", lambda: os.mkdir(self.path(d)), [after]

    def plan_rmdir(self):
        empty = [d for d in sorted(self.state.dirs) if not self.children(d)]
        if not empty:
            return None
        d = self.rng.choice(empty)
        after = self.state.copy()
        after.dirs.discard(d)
        return f"rmdir {d}", lambda: os.rmdir(self.path(d)), [after]

    def plan_chmod(self):
        rel = self.existing_file()
        if rel is None:
            return None
        mode = self.rng.choice(MODES)
        after = self.state.copy()
        after.files[rel] = (after.files[rel][0], mode)
        return f"chmod {rel} {mode:o}", lambda: os.chmod(self.path(rel), mode), [after]

    def plan_stat(self):
        rel = self.existing_file()
        if rel is None:
            return None
        data, mode = self.state.files[rel]

        def action():
            st = os.stat(self.path(rel))
            assert (st.st_size, st.st_mode & 0o7777) == (len(data), mode), \
                f"stat shows {st.st_size} bytes {st.st_mode & 0o7777:o}, " \
                f"expected {len(data)} bytes {mode:o}"
        return f"stat {rel}", action, []

    def plan_readdir(self):
        d = self.rng.choice(self.parents())
        want = sorted({p[len(d) + 1 if d else 0:].split("/")[0]
                       for p in list(self.state.files) + list(self.state.dirs)
                       if (p.startswith(d + "/") if d else True) and p != d})

        def action():
            got = sorted(os.listdir(self.path(d) if d else self.root))
            assert got == want, f"listing {got}, expected {want}"
        return f"list {d or '.'}", action, []

    def plan_read(self):
        rel = self.existing_file()
        if rel is None:
            return None
        data = self.state.files[rel][0]

        def action():
            with open(self.path(rel), "rb") as f:
                got = f.read()
            assert got == data, f"read {len(got)} bytes that differ from the {len(data)} written"
        return f"read {rel}", action, []


def vault_identity(vault, passphrase, key_file):
    """The vault's X25519 identity, decrypted by the age tool on a terminal."""
    private = key_file + ".json"
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("age", ["age", "-d", "-o", private, os.path.join(vault, ".cofrix/identity.age")])
    seen, sent = b"", False
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if not sent and b"passphrase" in seen.lower():
            os.write(fd, passphrase.encode() + b"\n")
            sent = True
    os.waitpid(pid, 0)
    identity = re.search(r'"identity":"([^"]+)"', open(private).read()).group(1)
    os.unlink(private)
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, identity.encode() + b"\n")
    os.close(fd)


def check_stored(vault, passphrase, workers):
    """Every stored file decrypts with the age tool to its model's contents,
    and the vault holds no file the model does not."""
    key = os.path.join(os.path.dirname(vault), "soak-key.txt")
    vault_identity(vault, passphrase, key)
    faults, expected = [], {}
    for w in workers:
        for rel, (data, _) in w.state.files.items():
            expected[os.path.join(w.name_, rel) + ".age"] = data
    files = os.path.join(vault, "files")
    try:
        for top, _, names in os.walk(files):
            for n in names:
                rel = os.path.relpath(os.path.join(top, n), files)
                if rel not in expected:
                    faults.append(f"vault holds {rel}, which no acknowledged change left")
        for rel, data in expected.items():
            got = subprocess.run(["age", "-d", "-i", key, os.path.join(files, rel)],
                                 capture_output=True)
            if got.returncode != 0:
                faults.append(f"age cannot decrypt {rel}: {got.stderr.decode().strip()}")
            elif got.stdout != data:
                faults.append(f"{rel} decrypts to {len(got.stdout)} bytes that differ "
                              f"from the {len(data)} acknowledged")
    finally:
        os.unlink(key)
    return faults, len(expected)


def main():
    parser = argparse.ArgumentParser()
    for name in ["cofrix", "vault", "mount", "log", "passphrase"]:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--kill-every", type=float, required=True)
    args = parser.parse_args()

    service, control = Service(args), Control()
    service.start()
    for n in range(WORKERS):
        os.mkdir(os.path.join(args.mount, f"w{n}"))
    workers = [Worker(n, args.mount, control) for n in range(WORKERS)]
    for w in workers:
        w.start()
    control.release()

    rng, kills, stuck = random.Random(0), 0, False
    start = time.monotonic()
    deadline = start + args.seconds
    while True:
        next_kill = time.monotonic() + args.kill_every * rng.uniform(0.5, 1.5)
        while time.monotonic() < min(next_kill, deadline):
            service.sample()
            time.sleep(min(0.5, max(0.0, min(next_kill, deadline) - time.monotonic())))
        if time.monotonic() >= deadline:
            break
        with control.cond:
            control.up = False
        service.kill()
        kills += 1
        if not control.wait_parked(WORKERS, 120):
            stuck = True
            break
        service.unmount()
        service.start()
        control.release()

    with control.cond:
        control.up = False
    stuck = stuck or not control.wait_parked(WORKERS, 300)
    service.sample()
    # The final check runs with the service still up, then it stops as a
    # user's logout would stop it.
    for w in workers:
        w.resume()
    with control.cond:
        control.finished = True
        control.cond.notify_all()
    stop_status = service.stop()
    stored_faults, stored = check_stored(args.vault, args.passphrase, workers)

    faults = [f for w in workers for f in w.faults] + stored_faults
    if stuck:
        faults.append("a worker did not come back after a kill")
    if stop_status != 0:
        faults.append(f"cofrix serve exited {stop_status} on SIGTERM:\n{tail(args.log)}")
    ops = {}
    for w in workers:
        for k, v in w.ops.items():
            ops[k] = ops.get(k, 0) + v
    errors = [e for w in workers for e in w.errors]
    elapsed = time.monotonic() - start
    print(f"{sum(ops.values())} operations in {elapsed:.0f} s, {kills} kills, "
          f"{sum(w.cut for w in workers)} operations cut by a kill")
    print("  " + ", ".join(f"{k} {v}" for k, v in sorted(ops.items())))
    print(f"stored files checked with age: {stored}; errors: {len(errors)}; faults: {len(faults)}")
    for e in errors[:5]:
        print("  error: " + e)
    print("service between kills (least RSS MiB / most threads / most descriptors): " +
          ", ".join(f"{r / 1024:.1f}/{t}/{f}" for _, r, t, f in service.samples))
    for f in faults[:20]:
        print("  FAULT: " + f)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
