"""Lists the CTest tests that the end-to-end modules make, one line each: the test's name, then
the module, classes or tests that it runs. The tests of a class made by for_each_shell run one
CTest test each, named by the shell and the test (e2e.test_signals.dash.test_bg_lets_...), and
each other class of such a module one CTest test (e2e.test_signals.GraceTimerTest), so that under
ctest -j the shells' tests, most of the suite's time, run side by side and none holds up the
rest; a module without such a class is one CTest test (e2e.test_output).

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
    by_shell, plain = {}, []  # by_shell: {shell.test: [its unittest name]}
    for name, value in sorted(vars(module).items()):
        if not (inspect.isclass(value) and issubclass(value, unittest.TestCase)
                and value.__module__ == module_name
                and unittest.defaultTestLoader.getTestCaseNames(value)):
            continue  # not a test class of this module's, or a base with no tests of its own
        shell = getattr(value, "shell", None)
        if shell:
            for test in unittest.defaultTestLoader.getTestCaseNames(value):
                by_shell["%s.%s" % (os.path.basename(shell), test)] = [
                    "%s.%s.%s" % (module_name, name, test)]
        else:
            plain.append("%s.%s" % (module_name, name))
    found = [("e2e.%s.%s" % (module_name, test), names) for test, names in by_shell.items()]
    if not found:
        # The module whole, so that a module without a test class still shows as a CTest test
        # (and fails there, as unittest finds nothing).
        return [("e2e." + module_name, plain or [module_name])]
    return [("e2e.%s.%s" % (module_name, name.split(".", 1)[1]), [name]) for name in plain] + found


def main():
    for module_name in sys.argv[1:]:
        for test, names in groups(module_name):
            print(" ".join([test] + names))


if __name__ == "__main__":
    main()
