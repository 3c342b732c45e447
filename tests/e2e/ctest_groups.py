"""Lists the CTest tests that the end-to-end modules make, one line each: the test's name, then
the module or the module's classes that it runs. A module's classes made by for_each_shell run
one test a shell, named by it (e2e.test_signals.dash), and its other classes one test together
(e2e.test_signals), so that each shell's tests run beside the others' under ctest -j.

Usage: ctest_groups.py MODULE...   (run in this folder by tests/CMakeLists.txt when it configures)
"""

import importlib
import inspect
import os
import sys
import unittest


def groups(module_name):
    """The (CTest name, unittest names) of one module."""
    module = importlib.import_module(module_name)
    by_shell, plain = {}, []
    for name, value in sorted(vars(module).items()):
        if not (inspect.isclass(value) and issubclass(value, unittest.TestCase)
                and value.__module__ == module_name):
            continue
        shell = getattr(value, "shell", None)
        target = by_shell.setdefault(os.path.basename(shell), []) if shell else plain
        target.append("%s.%s" % (module_name, name))
    found = [("e2e.%s.%s" % (module_name, shell), names) for shell, names in by_shell.items()]
    if plain or not found:
        # The module whole when nothing is split out of it, so that a module without a test
        # class still shows as a CTest test (and fails there, as unittest finds nothing).
        found.insert(0, ("e2e." + module_name, plain if found else [module_name]))
    return found


def main():
    for module_name in sys.argv[1:]:
        for test, names in groups(module_name):
            print(" ".join([test] + names))


if __name__ == "__main__":
    main()
