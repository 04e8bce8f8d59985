#!/usr/bin/env python3
"""ravir bounded to exactly the capabilities dorv.service grants, serving SCAN, STREAM, TRUNCATE,
HUP and KILL against holders owned by another user, on tmpfs and on the root filesystem.

ravir stays uid 0, as under the unit, and gets its socket by socket activation, as from
dorv.socket. Where mount namespaces are allowed it also runs behind the unit's file-system
sandbox (read-only /, private /tmp, /var/tmp and /dev/shm, no /home or /root): the holders'
files are then out of its sight, and it must still reach them through /proc/PID/fd.
Usage: capabilities_test.py RAVIR UNIT_FILE
"""
import base64
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
HOLDER_UID = 65534
TIMEOUT = 10.0
# The holders run as another user, who may not reach an interpreter under root's home.
HOLDER_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

# The holder: opens its file, fills it, deletes it, counts SIGHUPs, writes on request.
HOLDER = r"""
import os, signal, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
os.write(fd, b"x" * 65536)
os.fsync(fd)
os.unlink(sys.argv[1])
hups = 0
def on_hup(signum, frame):
    global hups
    hups += 1
signal.signal(signal.SIGHUP, on_hup)
print("ready", fd, flush=True)
for line in sys.stdin:
    if line.strip() == "write":
        os.write(fd, b"hello from the holder\n")
        print("wrote", flush=True)
    elif line.strip() == "hups":
        print("hups", hups, flush=True)
"""


def unit_capabilities(unit_path):
    """The unit's bounding and ambient sets, as lists of lower-case names without CAP_."""
    bounding, ambient = [], []
    with open(unit_path) as unit:
        for line in unit:
            key, _, value = line.strip().partition("=")
            target = {"CapabilityBoundingSet": bounding, "AmbientCapabilities": ambient}.get(key)
            if target is None:
                continue
            if value.startswith("~"):
                raise SystemExit(f"{unit_path}: a deny list in {key} is not what this test reads")
            if not value:
                target.clear()
            target.extend(word.lower().removeprefix("cap_") for word in value.split())
    return bounding, ambient


def capability_mask(names):
    numbers = {"chown": 0, "dac_override": 1, "dac_read_search": 2, "fowner": 3, "kill": 5,
               "setgid": 6, "setuid": 7, "sys_ptrace": 19, "sys_admin": 21, "sys_resource": 24,
               "perfmon": 38, "bpf": 39}
    mask = 0
    for name in names:
        mask |= 1 << numbers[name]
    return mask


def fs_type(path):
    """The type of the file system that holds path, from the longest mount point above it."""
    best, kind = "", None
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return line.split()[1]
    return None


class Holder:
    def __init__(self, directory, label):
        self.label = label
        self.path = os.path.join(directory, "held.log")
        self.proc = subprocess.Popen(
            [HOLDER_PYTHON, "-c", HOLDER, self.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, user=HOLDER_UID, group=HOLDER_UID, extra_groups=[])
        words = self.proc.stdout.readline().split()
        if len(words) != 2 or words[0] != "ready":
            raise SystemExit(f"{label}: the holder did not start")
        self.fd = int(words[1])
        self.pid = self.proc.pid

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def size(self):
        return os.stat(f"/proc/{self.pid}/fd/{self.fd}").st_size


class Client:
    def __init__(self, path):
        self.path = path

    def connect(self, line):
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(TIMEOUT)
        conn.connect(self.path)
        conn.sendall(line.encode() + b"\n")
        return conn, conn.makefile("rb")

    def lines(self, line, last_types):
        conn, reader = self.connect(line)
        with conn, reader:
            out = []
            while True:
                raw = reader.readline()
                if not raw:
                    return out
                out.append(json.loads(raw))
                if out[-1].get("type") in last_types:
                    return out

    def one(self, line):
        replies = self.lines(line, {"ok", "error", "pong", "end"})
        if not replies:
            raise AssertionError(f"{line}: no reply")
        return replies[0]


# What ProtectSystem=strict, ProtectHome=yes, PrivateTmp=yes and PrivateDevices=yes leave ravir
# to see; unshare and sh exec in place, so the pid stays the one LISTEN_PID names.
SANDBOX = ["unshare", "--mount", "--", "sh", "-c",
           "mount --make-rprivate / && mount -o remount,bind,ro / && "
           "for d in /tmp /var/tmp /dev/shm /home /root; do "
           "  [ ! -d $d ] || mount -t tmpfs -o mode=0700 tmpfs $d || exit; "
           'done && exec "$@"', "sh"]


def sandbox_works():
    return shutil.which("unshare") is not None and subprocess.run(
        SANDBOX + ["true"], stderr=subprocess.DEVNULL).returncode == 0


def start_ravir(ravir, listener, bounding, ambient, sandboxed, log):
    setpriv = ["setpriv", "--bounding-set", ",".join(["-all"] + ["+" + c for c in bounding]),
               "--inh-caps", ",".join(["-all"] + ["+" + c for c in ambient])]
    if ambient:
        setpriv += ["--ambient-caps", ",".join(["-all"] + ["+" + c for c in ambient])]
    command = setpriv + ["--", ravir, "--foreground"]
    if sandboxed:
        command = SANDBOX + command
    # Socket activation as systemd does it: the listener as fd 3, and LISTEN_PID naming the
    # process that runs ravir in the end (sh, unshare and setpriv all exec in place).
    fd = listener.fileno()
    move = "" if fd == 3 else f"exec 3<&{fd} {fd}<&- && "
    activate = move + 'LISTEN_FDS=1 LISTEN_PID=$$ exec "$@"'
    return subprocess.Popen(["sh", "-c", activate, "sh"] + command, pass_fds=(fd,),
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def check_holder(client, holder, entries):
    where = holder.label
    entry = entries.get((holder.pid, holder.fd))
    if entry is None:
        raise AssertionError(f"{where}: SCAN does not list fd {holder.fd} of process {holder.pid}")
    if entry.get("path") != holder.path or entry.get("uid") != HOLDER_UID:
        raise AssertionError(f"{where}: SCAN entry {entry} names another path or owner")

    conn, reader = client.connect(f"STREAM {holder.pid} {holder.fd}")
    with conn, reader:
        first = json.loads(reader.readline() or b"{}")
        if first.get("type") != "attached":
            raise AssertionError(f"{where}: STREAM answered {first}")
        holder.ask("write")
        while True:
            raw = reader.readline()
            if not raw:
                raise AssertionError(f"{where}: STREAM ended before the write")
            event = json.loads(raw)
            if event.get("type") == "write":
                data = base64.b64decode(event.get("data_b64", ""))
                if data != b"hello from the holder\n":
                    raise AssertionError(f"{where}: STREAM reported {data!r}")
                break
            if event.get("type") in ("error", "stream_end"):
                raise AssertionError(f"{where}: STREAM answered {event}")

    reply = client.one(f"TRUNCATE {holder.pid} {holder.fd}")
    if reply.get("type") == "error" or holder.size() != 0:
        raise AssertionError(f"{where}: TRUNCATE answered {reply}; size now {holder.size()}")

    reply = client.one(f"HUP {holder.pid}")
    deadline = time.monotonic() + TIMEOUT
    while holder.ask("hups") != ["hups", "1"]:
        if reply.get("type") == "error" or time.monotonic() > deadline:
            raise AssertionError(f"{where}: HUP answered {reply}; the holder counts {holder.ask('hups')}")
        time.sleep(0.05)

    reply = client.one(f"KILL {holder.pid}")
    try:
        status = holder.proc.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        status = None
    if reply.get("type") == "error" or status != -9:
        raise AssertionError(f"{where}: KILL answered {reply}; the holder ended with {status}")


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    ravir, unit = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("SKIP: needs root, as the unit runs ravir")
        return SKIP
    if shutil.which("setpriv") is None:
        print("SKIP: setpriv (util-linux) is missing")
        return SKIP
    pwd.getpwuid(HOLDER_UID)
    bounding, ambient = unit_capabilities(unit)
    if not bounding:
        raise SystemExit(f"{unit}: no CapabilityBoundingSet")
    sandboxed = sandbox_works()
    if not sandboxed:
        print("note: mount namespaces are not allowed here; ravir runs without the file-system sandbox")

    work = tempfile.mkdtemp(prefix="dorv-caps-", dir="/run")
    # tmpfs, and the root filesystem under a private /tmp and a hidden /home.
    places = [(base, "tmpfs" if base == "/dev/shm" else "the root filesystem")
              for base in ("/dev/shm", "/tmp", "/home")
              if os.path.isdir(base) and (fs_type(base) == "tmpfs" if base == "/dev/shm"
                                          else os.stat(base).st_dev == os.stat("/").st_dev)]
    if {kind for _, kind in places} != {"tmpfs", "the root filesystem"}:
        print(f"SKIP: no tmpfs at /dev/shm or no /tmp or /home on the root filesystem: {places}")
        return SKIP
    dirs, holders, daemon = [], [], None
    status = 1
    try:
        for base, kind in places:
            directory = tempfile.mkdtemp(prefix="dorv-caps-", dir=base)
            dirs.append(directory)
            os.chown(directory, HOLDER_UID, HOLDER_UID)
            os.chmod(directory, 0o700)
            holders.append(Holder(directory, f"{directory} ({kind})"))

        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(work, "ravir.sock"))
        listener.listen(64)
        log_path = os.path.join(work, "ravir.log")
        with open(log_path, "wb") as log:
            # The sandbox hides /tmp, /home and /root, where a checkout and its build may well
            # be: the daemon runs from a copy beside its socket, as the unit runs it from /usr/bin.
            installed = os.path.join(work, "ravir")
            shutil.copy2(ravir, installed)
            os.chmod(installed, 0o755)
            daemon = start_ravir(installed, listener, bounding, ambient, sandboxed, log)
        listener.close()
        client = Client(os.path.join(work, "ravir.sock"))
        try:
            if client.one("PING").get("type") != "pong":
                raise AssertionError("PING not answered")
            want = f"{capability_mask(bounding):016x}"
            got = (status_field(daemon.pid, "CapBnd"), status_field(daemon.pid, "CapEff"))
            if got != (want, want):
                raise AssertionError(f"ravir runs with bounding {got[0]} and effective {got[1]}, want {want}")
            scan = client.lines("SCAN 0 0", {"end", "error"})
            if not scan or scan[-1].get("type") != "end":
                raise AssertionError(f"SCAN answered {scan[-1:]}")
            entries = {(e.get("pid"), e.get("fd")): e for e in scan if e.get("type") == "entry"}
            for holder in holders:
                check_holder(client, holder, entries)
            print(f"PASS: capabilities {' '.join(bounding)}"
                  f"{', behind the file-system sandbox' if sandboxed else ''}")
            status = 0
            if os.environ.get("KEEP_RAVIR_LOG"):
                shutil.copy(log_path, os.environ["KEEP_RAVIR_LOG"])
        except (AssertionError, OSError, json.JSONDecodeError) as failure:
            print(f"FAIL: {failure}")
            if daemon.poll() is not None:
                print(f"ravir has ended with status {daemon.returncode}")
            with open(log_path, "rb") as log:
                sys.stdout.write("ravir's log:\n" + log.read().decode(errors="replace"))
    finally:
        for holder in holders:
            if holder.proc.poll() is None:
                holder.proc.kill()
            holder.proc.wait()
        if daemon is not None:
            daemon.terminate()
            try:
                daemon.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        for directory in dirs + [work]:
            shutil.rmtree(directory, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
