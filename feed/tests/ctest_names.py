"""Lists the CTest tests that the feed's end-to-end modules make, one line each: the test's name,
then the unittest name it runs. Each test of a class is a CTest test of its own
(feed.e2e.ToldByTheBus.test_each_change_reaches_the_file), so that under ctest -j a slow class
spreads over as many jobs as it has tests; a class inherits the tests of its base (the
...AsAUser classes), and a base without tests of its own (named ...TestCase) makes none.

Usage: ctest_names.py MODULE...   (run in this folder by feed/tests/CMakeLists.txt when it
configures)
"""

import importlib
import inspect
import sys
import unittest


def names(module_name):
    """The (CTest name, unittest name) of each test of one module, in the module's order."""
    module = importlib.import_module(module_name)
    found = []
    for name, value in vars(module).items():
        if not (inspect.isclass(value) and issubclass(value, unittest.TestCase)
                and value.__module__ == module_name):
            continue
        for test in unittest.defaultTestLoader.getTestCaseNames(value):
            found.append((f"feed.e2e.{name}.{test}", f"{module_name}.{name}.{test}"))
    return found


def main():
    for module_name in sys.argv[1:]:
        for test, unittest_name in names(module_name):
            print(test, unittest_name)


if __name__ == "__main__":
    main()
