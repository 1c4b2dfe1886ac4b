#!/usr/bin/env python3
"""Checks that every file includes only headers of libraries it links, and only their public ones.

Libraries are the folders under src/, each one CMake library declared with korvo_add_library
(its HEADERS are what other libraries may include). Test, fuzz and benchmark programs are read from
their CMakeLists.txt (korvo_add_test, korvo_add_fuzzer, add_executable + target_link_libraries).
A file may include "LIB/name.h" only when LIB is its own library or one it links, directly or
through other libraries; outside LIB (and LIB's own tests) only LIB's HEADERS. Exits 1 on the
first run that finds a violation, after listing all of them.
  scripts/check_includes.py [REPO]
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
CALL = re.compile(r"\b(korvo_add_library|korvo_add_test|korvo_add_fuzzer|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KEYWORDS = {"SOURCES", "PLATFORM", "HEADERS", "DEPS", "TIMEOUT", "PRIVATE", "PUBLIC", "INTERFACE"}


def words(text):
    text = re.sub(r"#[^\n]*", "", text)
    return [w for w in re.split(r"\s+", text) if w]


def sections(args):
    out, key = {}, None
    for w in args:
        if w in KEYWORDS:
            key = w
            out.setdefault(key, [])
        elif key:
            out[key].append(w)
    return out


libs = {}     # target -> {"folder", "deps", "headers"}
targets = {}  # target -> {"dir", "sources", "deps", "kind"}
for top in ("src", "tests", "fuzz", "bench"):
    for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
            text = f.read()
        for fn, body in CALL.findall(text):
            w = words(body)
            if not w or w[0].startswith("$"):
                continue
            name, rest = w[0], w[1:]
            if fn == "korvo_add_library":
                s = sections(rest)
                libs[name] = {"folder": os.path.relpath(dirpath, os.path.join(ROOT, "src")),
                              "deps": s.get("DEPS", []), "headers": set(s.get("HEADERS", []))}
            elif fn in ("korvo_add_test", "korvo_add_fuzzer"):
                s = sections(rest)
                deps = s.get("DEPS", []) + (["korvo_base"] if fn == "korvo_add_test" else [])
                targets[name] = {"dir": dirpath, "sources": s.get("SOURCES", []), "deps": deps,
                                 "kind": fn}
            elif fn == "add_executable":
                t = targets.setdefault(name, {"dir": dirpath, "sources": [], "deps": [], "kind": fn})
                t["sources"] += [x for x in rest if x.endswith((".cpp", ".c", ".h"))]
            elif fn == "target_link_libraries" and name in targets:
                targets[name]["deps"] += [x for x in rest if x not in KEYWORDS]
            elif fn == "target_link_libraries" and name in libs:
                libs[name]["deps"] += [x for x in rest if x not in KEYWORDS]

folder_lib = {v["folder"]: k for k, v in libs.items()}


def closure(deps):
    seen, todo = set(), list(deps)
    while todo:
        d = todo.pop()
        if d in libs and d not in seen:
            seen.add(d)
            todo += libs[d]["deps"]
    return seen


problems = []


def check(path, own_lib, allowed, tested_folder=None):
    rel = os.path.relpath(path, ROOT)
    with open(path, errors="replace") as f:
        text = f.read()
    for inc in INCLUDE.findall(text):
        head = inc.split("/")[0]
        if "/" not in inc or head not in folder_lib:
            continue
        if os.path.exists(os.path.join(ROOT, "tests", inc)) and not rel.startswith("src/"):
            continue  # a test helper header beside the suites
        lib = folder_lib[head]
        if lib not in allowed:
            problems.append(f"{rel}: includes {inc}, but {own_lib or 'this program'} does not link {lib}")
        elif lib != own_lib and head != tested_folder and os.path.basename(inc) not in libs[lib]["headers"]:
            problems.append(f"{rel}: includes {inc}, which {lib} does not make public (HEADERS)")


for name, lib in libs.items():
    allowed = closure([name])
    folder = os.path.join(ROOT, "src", lib["folder"])
    for fn in sorted(os.listdir(folder)):
        if fn.endswith((".cpp", ".h", ".inc", ".c")):
            check(os.path.join(folder, fn), name, allowed)
    for h in lib["headers"]:
        path = os.path.join(folder, h)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                for inc in INCLUDE.findall(f.read()):
                    if inc.startswith(lib["folder"] + "/") and os.path.basename(inc) not in lib["headers"]:
                        problems.append(f"src/{lib['folder']}/{h}: a public header that includes {inc}, which is not public")
        if not os.path.exists(path):
            problems.append(f"src/{lib['folder']}/CMakeLists.txt: HEADERS names {h}, which does not exist")

for name, t in targets.items():
    allowed = closure(t["deps"])
    tested = None
    rel = os.path.relpath(t["dir"], ROOT)
    if rel.startswith("tests" + os.sep):
        tested = rel.split(os.sep)[1]
    for s in t["sources"]:
        p = os.path.join(t["dir"], s)
        if os.path.exists(p):
            check(p, None, allowed, tested)

if problems:
    print("include check: files that reach past the libraries they link:")
    for p in problems:
        print("  " + p)
    sys.exit(1)
print(f"include check: {len(libs)} libraries, {len(targets)} programs: every include is of a linked library's public header")
