"""Prints the unittest test classes of a module, one a line, for tests/CMakeLists.txt; for the
classes named after the module, their tests, as CLASS.test_NAME.

    list_test_cases.py MODULE.py [CLASS...]

Only the classes defined in the module count, not those it imports."""

import importlib
import os
import sys
import unittest


def main():
    path, each_test = sys.argv[1], sys.argv[2:]
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
    cases = []

    def visit(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                visit(test)
                continue
            cls = type(test)
            if cls.__module__ != module.__name__:
                continue
            case = cls.__name__ + "." + test._testMethodName if cls.__name__ in each_test \
                else cls.__name__
            if case not in cases:
                cases.append(case)

    visit(unittest.defaultTestLoader.loadTestsFromModule(module))
    missing = [name for name in each_test if not any(case.startswith(name + ".") for case in cases)]
    if missing:
        sys.exit("%s has no test class %s" % (path, ", ".join(missing)))
    print("\n".join(cases))


if __name__ == "__main__":
    main()
