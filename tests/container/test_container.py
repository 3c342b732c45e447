"""The booted container's own ends: a boot that does not end in its time, and a halt that does
not finish, each leave nothing of the container running (no systemd-nspawn, no init, none of
its services). CONTAINER_CACHE names the folder that keeps the root image between runs."""

import os
import sys
import time
import unittest

import container
from test_service import PACKAGES

# A boot that waits for this unit never ends (oneshot); a halt that stops it never finishes.
HANG_UNIT = """[Unit]
Description=A unit that holds up the boot or the halt
[Service]
Type={kind}
ExecStart=/bin/sleep infinity
ExecStop=/bin/sleep infinity
TimeoutStartSec=infinity
TimeoutStopSec=infinity
[Install]
WantedBy=multi-user.target
"""
SHORT_SECONDS = 5


def enable_hang(box, kind):
    unit = "/etc/systemd/system/hang.service"
    with open(box.path(unit), "w") as f:
        f.write(HANG_UNIT.format(kind=kind))
    wants = box.path("/etc/systemd/system/multi-user.target.wants")
    os.makedirs(wants, exist_ok=True)
    os.symlink(unit, os.path.join(wants, "hang.service"))


class Ends(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.image = container.root_image(os.environ["CONTAINER_CACHE"], PACKAGES)

    def test_a_boot_or_a_halt_that_hangs_leaves_nothing_running(self):
        # Each case: the hanging unit's kind, and whether the boot ends, so that the halt hangs.
        cases = [("a boot that never ends", "oneshot", False),
                 ("a halt that never finishes", "simple", True)]
        for name, kind, boots in cases:
            with self.subTest(name), container.Container(
                    self.image, halt_seconds=SHORT_SECONDS,
                    boot_seconds=container.BOOT_SECONDS if boots else SHORT_SECONDS) as box:
                enable_hang(box, kind)
                if boots:
                    self.assertIn(box.boot(), ("running", "degraded"))
                    self.assertIn(box.leader, box.processes())
                    start = time.monotonic()
                    box.halt()
                else:
                    start = time.monotonic()
                    with self.assertRaisesRegex(RuntimeError, "did not end within"):
                        box.boot()
                took = time.monotonic() - start
                print(f"\n{name}: nothing of it left {took:.1f} s later", file=sys.stderr)
                self.assertIsNotNone(box.nspawn.poll(), "systemd-nspawn still running")
                self.assertEqual(len(box.inits), 1, box.inits)
                self.assertFalse(os.path.exists(f"/proc/{box.inits[0]}"),
                                 f"the container's init {box.inits[0]} runs on")
                self.assertEqual(box.processes(), [], "processes left in the container's root")
                self.assertLess(took, SHORT_SECONDS * 3)


if __name__ == "__main__":
    unittest.main()
