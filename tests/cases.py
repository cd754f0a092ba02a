"""Names the test classes of Python test modules, one per line as
MODULE.CLASS, so that each class can run as a test of its own.

    cases.py FILE.py...

Read from the source, without importing it: a class counts if it, or a
class of the same module it derives from, has a method named test*."""

import ast
import os
import sys


def cases(path):
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def has_tests(node):
        if any(isinstance(item, ast.FunctionDef) and item.name.startswith("test") for item in node.body):
            return True
        return any(isinstance(base, ast.Name) and base.id in classes and has_tests(classes[base.id])
                   for base in node.bases)

    module = os.path.splitext(os.path.basename(path))[0]
    return ["%s.%s" % (module, name) for name, node in classes.items() if has_tests(node)]


if __name__ == "__main__":
    for path in sys.argv[1:]:
        print("\n".join(cases(path)))
