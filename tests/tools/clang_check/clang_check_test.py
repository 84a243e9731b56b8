#!/usr/bin/env python3
"""tools/clang-check over a compile database of its own, one case per row: which sources it is given, the
exit status it must end with, and the sources its report must name."""
import json
import subprocess
import sys
import tempfile
from pathlib import Path

TOOL, CLANG = sys.argv[1], sys.argv[2]

SOURCES = {
    "clean.cpp": "#include <utility>\nint twice(int x) { return 2 * x; }\n",
    # GCC 12 takes a structured binding captured by a lambda; Clang 14 refuses it.
    "binding_capture.cpp": (
        "#include <utility>\n"
        "int sum(std::pair<int, int> p) {\n"
        "    auto [a, b] = p;\n"
        "    return [&] { return a + b; }();\n"
        "}\n"),
    # Declared a struct, defined a class: Clang warns under -Wall.
    "mismatched_tag.cpp": "struct Glyphs;\nclass Glyphs { int n = 0; };\nint use(Glyphs*) { return 0; }\n",
}

CASES = [
    (["clean.cpp"], 0, []),
    (["clean.cpp", "binding_capture.cpp", "mismatched_tag.cpp"], 1, ["binding_capture.cpp", "mismatched_tag.cpp"]),
]

failures = 0
for names, status, named in CASES:
    with tempfile.TemporaryDirectory(prefix="zentrix-clang-check-") as temp:
        build = Path(temp)
        database = []
        for name in names:
            (build / name).write_text(SOURCES[name])
            database.append({"directory": temp, "file": str(build / name),
                             "command": f"/usr/bin/c++ -O2 -g -Wall -Wextra -std=c++20 -o {name}.o -c {build / name}"})
        (build / "compile_commands.json").write_text(json.dumps(database))
        done = subprocess.run([TOOL, "--build-dir", temp, "--jobs", "2", "--compiler", CLANG],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        report = done.stdout + done.stderr
        problems = []
        if done.returncode != status:
            problems.append(f"exit status {done.returncode}, expected {status}")
        for name in names:
            mentioned = f"clang-check: {build / name}:" in report
            if mentioned != (name in named):
                problems.append(f"{name} {'named' if mentioned else 'not named'}")
        if f"{len(names) - len(named)} of {len(names)} translation units clean" not in report:
            problems.append("no count of the clean translation units")
        if problems:
            failures += 1
            print(f"case {names}: " + "; ".join(problems) + "\n" + report)
print(f"{len(CASES) - failures} of {len(CASES)} cases pass")
sys.exit(1 if failures else 0)
