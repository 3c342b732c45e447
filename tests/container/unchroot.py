"""Runs a command from a chroot with the chroot's tree as the root of a mount namespace of its own,
so that the kernel no longer counts it as chrooted. The kernel refuses a user namespace to a
process whose root is not its mount namespace's root (unshare(2): EPERM), and a container that
systemd-nspawn boots from a chroot inherits that: its services' PrivateUsers= fails. Here the
chroot's tree, with its mounts, is moved onto the root of a new mount namespace and entered,
where /proc names a process whose root is that namespace's root (init, or any other process of
the machine outside the chroot), before the command runs.

    unchroot.py COMMAND...      (as root; exits 125 saying why when it cannot)
"""

import ctypes
import os
import sys
import tempfile

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_MOVE = 0x2000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
CANNOT = 125

libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def may_make_user_namespaces():
    """Whether a child of this process may make a user namespace, as a sandboxed service does."""
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.unshare(CLONE_NEWUSER) == 0 else 1)
    return os.waitpid(pid, 0)[1] == 0


def outside_roots():
    """Process ids whose root differs from this process's, in its mount namespace, init first."""
    own_root = os.stat("/")
    own_namespace = os.readlink("/proc/self/ns/mnt")
    for entry in sorted((e for e in os.listdir("/proc") if e.isdigit()), key=int):
        try:
            if (os.readlink(f"/proc/{entry}/ns/mnt") == own_namespace and
                    not os.path.samestat(os.stat(f"/proc/{entry}/root"), own_root)):
                yield int(entry)
        except OSError:
            continue


def leave_chroot(pid):
    """In a new mount namespace, moves this root's tree onto the root of process pid and enters it."""
    os.chdir(f"/proc/{pid}/root")
    # The working directory follows into the new namespace, where it is that root's copy.
    _check(libc.unshare(CLONE_NEWNS), "unshare")
    _check(libc.mount(b"none", b".", None, MS_REC | MS_PRIVATE, None), "making the mounts private")
    target = os.open(".", os.O_PATH | os.O_DIRECTORY)
    stage = tempfile.mkdtemp(prefix="unchroot-")
    try:
        _check(libc.mount(b"/", stage.encode(), None, MS_BIND | MS_REC, None), "binding the root")
        os.chdir(stage)
        _check(libc.mount(b".", f"/proc/self/fd/{target}".encode(), None, MS_MOVE, None),
               "moving the root")
        os.chroot(".")
        os.chdir("/")
    finally:
        os.close(target)
        # The folder is in the tree that was bound, so it is there in the new root too.
        try:
            os.rmdir(stage)
        except OSError:
            pass


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit(f"usage: {sys.argv[0]} COMMAND...")
    if not may_make_user_namespaces():
        for pid in outside_roots():
            child = os.fork()
            if child == 0:
                try:
                    leave_chroot(pid)
                    os._exit(0 if may_make_user_namespaces() else CANNOT)
                except OSError:
                    os._exit(CANNOT)
            if os.waitpid(child, 0)[1] == 0:
                leave_chroot(pid)
                break
        else:
            print("unchroot: no user namespaces here, and no root outside this chroot to move it "
                  "onto", file=sys.stderr)
            sys.exit(CANNOT)
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
