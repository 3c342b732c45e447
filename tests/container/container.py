"""A booted Debian with systemd in a container, for tests against the real service manager: a
root that mmdebstrap makes once and keeps as a tarball in a cache folder, unpacked afresh for each
container, booted with systemd-nspawn and entered with nsenter. It needs root, systemd-nspawn
(Debian package systemd-container), mmdebstrap and a Debian mirror; unavailable() says what is
missing. As a command it boots a root, runs one command inside and halts:

    container.py [--cache DIR] [--package NAME]... [--copy HOST:PATH]... -- COMMAND...
"""

import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import unchroot



def own_release():
    """This machine's Debian release by its code name, bookworm where it names none: the
    packages built here depend on its libraries, so the container runs the same release."""
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return "bookworm"
    return fields.get("VERSION_CODENAME", "").strip('"') or "bookworm"


RELEASE = own_release()
MIRROR = "http://deb.debian.org/debian"
# What a service test needs beyond the minimal root: the service manager and its bus.
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus")
BOOT_SECONDS = 60
HALT_SECONDS = 30
UNCHROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unchroot.py")


def unavailable():
    """Why this machine cannot boot a container, or None when it can."""
    if os.geteuid() != 0:
        return "needs root"
    for program, package in (("systemd-nspawn", "systemd-container"),
                             ("mmdebstrap", "mmdebstrap"), ("nsenter", "util-linux")):
        if shutil.which(program) is None:
            return f"no {program} (Debian package {package})"
    # A chroot has what its maker mounted: systemd-nspawn needs the processes and a cgroup
    # hierarchy to put the container in (a bind of /sys without its submounts has none).
    if not os.path.exists("/proc/self/ns/pid"):
        return "no /proc mounted"
    if not (os.path.exists("/sys/fs/cgroup/cgroup.controllers") or
            os.path.isdir("/sys/fs/cgroup/systemd")):
        return "no cgroup hierarchy at /sys/fs/cgroup (bind /sys with its submounts: mount --rbind)"
    if not unchroot.may_make_user_namespaces() and subprocess.run(
            [sys.executable, UNCHROOT, "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return ("no user namespaces for the units' sandbox (PrivateUsers=), and no process "
                "outside this chroot in /proc whose root it could take")
    return None


def root_image(cache, packages=(), release=RELEASE):
    """The tarball of a root with the base packages and these, made with mmdebstrap unless the
    cache holds it already; its name says what is in it."""
    wanted = sorted(set(BASE_PACKAGES) | set(packages))
    key = hashlib.sha256(" ".join([release] + wanted).encode()).hexdigest()[:12]
    image = os.path.join(os.path.abspath(cache), f"{release}-{key}.tar")
    if os.path.exists(image):
        return image
    os.makedirs(cache, exist_ok=True)
    partial = image + ".partial"
    log = image + ".log"
    with open(log, "w") as out:
        made = subprocess.run(
            ["mmdebstrap", "--variant=minbase", "--format=tar", "--include=" + ",".join(wanted), release, partial,
             MIRROR], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        with open(log) as f:
            raise RuntimeError(f"mmdebstrap failed (log {log}):\n" + f.read()[-3000:])
    os.replace(partial, image)
    return image


class Container:
    """A root unpacked into a scratch folder and booted again and again: what one boot changes
    (packages installed, units enabled) is there at the next. binds are (host path, container
    path) pairs, bound at each boot, as systemd-nspawn --bind takes them."""

    def __init__(self, image, binds=(), scratch=None, boot_seconds=BOOT_SECONDS,
                 halt_seconds=HALT_SECONDS):
        self.folder = tempfile.mkdtemp(prefix="container-", dir=scratch)
        self.root = os.path.join(self.folder, "root")
        os.mkdir(self.root)
        try:
            subprocess.run(["tar", "-x", "-f", image, "-C", self.root], check=True)
        except BaseException:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        self.binds = list(binds)
        # A host name, which the folder's random letters need not make.
        self.name = "debian-" + hashlib.sha256(self.folder.encode()).hexdigest()[:8]
        self.boots = 0
        self.nspawn = None
        self.leader = None
        self.boot_seconds = boot_seconds
        self.halt_seconds = halt_seconds
        # The init of every boot, so that a test can see that each one ended.
        self.inits = []

    def boot(self):
        """Boots the container and waits for the end of its boot; gives the state systemd
        reaches (running, or degraded when a unit failed)."""
        self.boots += 1
        log = open(os.path.join(self.folder, f"boot-{self.boots}.log"), "w")
        command = ["systemd-nspawn", "--quiet", "-D", self.root, "-b", "--register=no",
                   "--keep-unit", "--console=passive", "--machine", self.name]
        if not unchroot.may_make_user_namespaces():
            # In a chroot: systemd-nspawn and the container given a root the kernel counts as
            # their mount namespace's, so that the units' PrivateUsers= works as on a machine.
            command = [sys.executable, UNCHROOT, *command]
        command += [f"--bind={host}:{inside}" for host, inside in self.binds]
        self.nspawn = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        try:
            return self._wait_for_boot(time.monotonic() + self.boot_seconds)
        except BaseException:
            # A boot that failed leaves nothing of it running.
            self.end()
            raise

    def _wait_for_boot(self, deadline):
        while self.leader is None:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the container did not start: " + self.boot_log())
            self.leader = self._init_of(self.nspawn.pid)
            time.sleep(0.05)
        self.inits.append(self.leader)
        state = ""
        while time.monotonic() < deadline:
            try:
                state = self.run("systemctl", "is-system-running", "--wait", check=False,
                                 timeout=max(0.1, deadline - time.monotonic())).stdout.strip()
            except subprocess.TimeoutExpired:
                break
            if state in ("running", "degraded"):
                return state
            time.sleep(0.1)
        raise RuntimeError(f"the boot did not end within {self.boot_seconds} s: {state}")

    @staticmethod
    def _init_of(pid):
        """The container's init: the child of systemd-nspawn in a PID namespace of its own (not
        the short-lived child that sets the container up and makes it)."""
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
            own = os.readlink(f"/proc/{pid}/ns/pid")
        except FileNotFoundError:
            return None
        for child in children:
            try:
                if os.readlink(f"/proc/{child}/ns/pid") != own:
                    return int(child)
            except FileNotFoundError:
                continue
        return None

    def run(self, *command, check=True, timeout=60, input=None):
        """A command inside, in every namespace of the container and in its root, as root."""
        # The root and working directory are the container's init's too: entered from a chroot,
        # nsenter would otherwise keep the chroot's, where systemctl finds no service manager.
        done = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "-r", "-w", *command],
                              capture_output=True, text=True, check=False, timeout=timeout,
                              input=input, stdin=None if input is not None else subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} exited with {done.returncode}:\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def shell(self, script, **kwargs):
        """A shell script inside."""
        return self.run("sh", "-ec", script, **kwargs)

    def path(self, inside):
        """The host's path of a file in the container's root."""
        return os.path.join(self.root, inside.lstrip("/"))

    def copy_in(self, host_path, inside):
        shutil.copy(host_path, self.path(inside))

    def halt(self):
        """Halts the container and waits for systemd-nspawn to end; a container that does not
        halt in time is ended (end)."""
        if self.nspawn is None or self.nspawn.poll() is not None:
            self.leader = None
            return
        deadline = time.monotonic() + self.halt_seconds
        try:
            self.run("systemctl", "halt", check=False, timeout=self.halt_seconds)
            self.nspawn.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        finally:
            self.end()

    def end(self):
        """Ends the container at once, whatever it is doing: SIGKILL to its init ends every
        process of its PID namespace, and then systemd-nspawn ends by itself. Killing
        systemd-nspawn instead would leave the container's processes running, adopted by the
        machine's init."""
        if self.nspawn is None:
            return
        if self.nspawn.poll() is None:
            leader = self.leader or self._init_of(self.nspawn.pid)
            if leader is not None:
                try:
                    os.kill(leader, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                self.nspawn.wait(timeout=self.halt_seconds)
            except subprocess.TimeoutExpired:
                # Still starting its child, or stuck: the container's processes go with it.
                self._kill_namespace()
                self.nspawn.kill()
                self.nspawn.wait()
        self.leader = None

    def _kill_namespace(self):
        """SIGKILL to every process whose root is this container's, whatever its parent."""
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def processes(self):
        """The process ids of what runs in the container's root, as the machine sees them."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.samefile(f"/proc/{entry}/root", self.root):
                    found.append(int(entry))
            except OSError:
                pass
        return found

    def boot_log(self):
        path = os.path.join(self.folder, f"boot-{self.boots}.log")
        with open(path, errors="replace") as f:
            return f.read()[-3000:]

    def remove(self):
        try:
            self.halt()
        finally:
            self.end()
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.remove()


def main():
    parser = argparse.ArgumentParser(description="Boot a Debian root and run a command inside.")
    parser.add_argument("--cache", default="build/container", help="where root images are kept")
    parser.add_argument("--package", action="append", default=[], help="a package to add")
    parser.add_argument("--copy", action="append", default=[], metavar="HOST:PATH",
                        help="a file copied in before the boot")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    reason = unavailable()
    if reason:
        sys.exit(f"cannot boot a container here: {reason}")
    with Container(root_image(options.cache, options.package)) as container:
        for pair in options.copy:
            host, inside = pair.split(":", 1)
            container.copy_in(host, inside)
        print(f"booted: {container.boot()}", file=sys.stderr)
        done = container.run(*options.command, check=False, timeout=None)
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
