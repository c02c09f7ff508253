#!/usr/bin/python3
"""Fails on an allocation in the kernels' sources that bypasses the prediction's memory budget.

Usage: check_kernel_allocations.py SOURCE_ROOT ALLOWED
       check_kernel_allocations.py --self-test

Kernel memory goes through the budgeted allocator: tensors (Tensor's constructors charge their
bytes and overhead), scratch (scratchVector checks it first), strings (Tensor::setString and
copyElements charge their bytes), sequences (Value::sequence charges its list). This reads every
source that holds kernels and reports each line that allocates another way:

  - a container made with a size: std::vector, PoolVector, Shape or std::string with parentheses,
  - resize, reserve or assign on a container,
  - push_back, emplace_back or insert inside a loop,
  - new, or make_shared / make_unique of an array,
  - string growth: append or += inside a loop,

unless the line is on the allow list ALLOWED: lines "file | fragment | reason", the fragment a part
of the stripped source line, the reason why the allocation is bounded without the budget. An entry
that matches no line is reported too, so that the list stays true to the sources.
"""
import re
import sys
from pathlib import Path

KERNEL_SOURCES = ["platform/ml/KernelSupport.h", "platform/ml/BroadcastBinary.h"]
NOT_KERNELS = {"Graph.cpp", "MLModel.cpp", "Operators.cpp"}

CONTAINER = r"(?:std::vector<[^;()=]*?>|PoolVector<[^;()=]*?>|Shape|std::string)"
# A declaration or temporary given arguments, not a function declared to return one (whose first
# argument is a parameter: a type and a name).
SIZED = re.compile(rf"\b{CONTAINER}\s+\w+\s*\((?!\)|const\b|[\w:<>]+[&*]*\s+[&*]?\w+\s*[,)=])|\b{CONTAINER}\s*\((?!\))")
RESIZING = re.compile(r"\.(resize|reserve|assign)\s*\(")
GROWING = re.compile(r"\.(push_back|emplace_back|insert)\s*\(")
STRING_GROWTH = re.compile(r"\.append\s*\(|\+=\s*(fmt::format|std::string|\")")
STRING_NAME = re.compile(r"\bstd::string\s*&?\s+(\w+)\s*[;={(]")
NEW = re.compile(r"(^|[^\w.])new\s+[\w:<]|make_(shared|unique)<[^>]*\[\]>")
LOOP = re.compile(r"\b(for|while)\s*\(")


def kernel_files(root):
    files = [root / name for name in KERNEL_SOURCES]
    for path in sorted((root / "platform/ml").glob("*.cpp")):
        if path.name in NOT_KERNELS:
            continue
        if '#include "platform/ml/KernelSupport.h"' in path.read_text(encoding="utf-8"):
            files.append(path)
    return files


def code_of(line):
    """The line without its comment and string literals' contents."""
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    return line.split("//", 1)[0]


def findings(path):
    """(line number, stripped line, what) of each allocation the budget does not see."""
    found = []
    text = path.read_text(encoding="utf-8")
    # Strings declared in the file: `name +=` on one grows it.
    names = set(STRING_NAME.findall(text))
    growth = re.compile(STRING_GROWTH.pattern + (r"|\b(" + "|".join(sorted(names)) + r")\s*\+=" if names else ""))
    loop_depths = []  # brace depths at which the bodies of the enclosing loops close
    depth = 0
    pending_loop = False
    for number, raw in enumerate(text.splitlines(), 1):
        code = code_of(raw)
        in_loop = bool(loop_depths) or pending_loop or bool(LOOP.search(code))
        checks = [(SIZED, "a container made with a size"), (RESIZING, "a container resized"), (NEW, "new")]
        if in_loop:
            checks += [(GROWING, "a container grown in a loop"), (growth, "a string grown in a loop")]
        for pattern, what in checks:
            if pattern.search(code):
                found.append((number, raw.strip(), what))
                break
        if LOOP.search(code):
            pending_loop = True
        for ch in code:
            if ch == "{":
                depth += 1
                if pending_loop:
                    loop_depths.append(depth)
                    pending_loop = False
            elif ch == "}":
                if loop_depths and loop_depths[-1] == depth:
                    loop_depths.pop()
                depth -= 1
        # A loop whose body is a single statement ends with it.
        if pending_loop and code.rstrip().endswith(";"):
            pending_loop = False
    return found


# Each line must be found, and none of the lines after it.
SELF_TEST_FOUND = [
    "  std::vector<int64_t> order(static_cast<size_t>(dim));",
    "  Shape strides(rank);",
    "  auto copy = std::string(text);",
    "  values.resize(n);",
    "  parts.reserve(count);",
    "  auto* block = new float[n];",
    "  auto buffer = std::make_unique<float[]>(n);",
    "  for (int64_t i = 0; i < n; ++i) kept.push_back(i);",
    "  std::string text;\n  for (const auto& w : words) {\n    text += w;\n  }",
    "  while (more) {\n    all.insert(all.end(), part.begin(), part.end());\n  }",
    "  for (int64_t i = 0; i < n; ++i)\n    out.append(word);",
]
SELF_TEST_PASSED = [
    "  auto order = scratchVector<int64_t>(dim, \"the order\");",
    "  Shape windowAttribute(const KernelContext& c, std::string_view name, size_t length);",
    "  std::vector<int64_t> empty;",
    "  kept.push_back(1);",
    "  Tensor y(x.type(), shape);  // a std::vector<int> v(n) in a comment",
]


def self_test():
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "platform/ml").mkdir(parents=True)
        for name in KERNEL_SOURCES:
            (root / name).write_text("", encoding="utf-8")
        failures = []
        for text in SELF_TEST_FOUND + SELF_TEST_PASSED:
            path = root / "platform/ml/Probe.cpp"
            path.write_text('#include "platform/ml/KernelSupport.h"\nvoid probe() {\n' + text + "\n}\n", encoding="utf-8")
            found = findings(path)
            if (text in SELF_TEST_FOUND) != bool(found):
                failures.append(f"{'missed' if text in SELF_TEST_FOUND else 'flagged'}: {text!r} {found}")
        for failure in failures:
            print(failure)
        return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root = Path(sys.argv[1])
    allowed = []
    for line in Path(sys.argv[2]).read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 3 or not all(parts):
            sys.exit(f"allow list line is not 'file | fragment | reason': {line}")
        allowed.append(parts)
    used = set()
    failures = []
    for path in kernel_files(root):
        relative = path.relative_to(root).as_posix()
        for number, text, what in findings(path):
            match = next((k for k, (f, fragment, _) in enumerate(allowed) if f == relative and fragment in text), None)
            if match is None:
                failures.append(f"{relative}:{number}: {what} outside the memory budget: {text}")
            else:
                used.add(match)
    for k, (f, fragment, _) in enumerate(allowed):
        if k not in used:
            failures.append(f"allow list entry matches no allocation: {f} | {fragment}")
    for failure in failures:
        print(failure)
    print(f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
