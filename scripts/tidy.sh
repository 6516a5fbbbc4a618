#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over our C++ sources in src/ and tools/, one process
# per core, with the compile commands of build/ (run scripts/build.sh first). Any finding fails.
# Usage: scripts/tidy.sh [source ...]   (default: every source of ours that the build compiles)
# Outside CI (CI=true) only the sources the build compiled again since the last run without
# findings are linted (a header's change recompiles, and so relints, the files that include it);
# TIDY_ALL=1 lints them all anyway. CI always lints the whole tree. A file whose inputs (its source,
# every header it includes, its compile flags, the checks and clang-tidy itself) are those of an
# earlier clean result on this machine is not linted again: the results are kept by the hash of
# those inputs in TIDY_CACHE (default ~/.cache/varrowmede-tidy), so a fresh clone reuses them.
# TIDY_PCH=0 lints without the precompiled headers (to compare; the findings are the same).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang-tidy-14 clang-14

[ -f build/compile_commands.json ] || {
  echo "tidy: no build/compile_commands.json; run scripts/build.sh first" >&2
  exit 1
}
start=$SECONDS
out=build/tidy
# Taken before anything is linted: an object compiled while this run goes is newer than it.
clean_stamp="$out/clean-run"
mkdir -p "$out"
touch "$out/run-started"
since=""
if [ $# = 0 ] && [ "${CI:-}" != true ] && [ "${TIDY_ALL:-0}" != 1 ] && [ -f "$clean_stamp" ] &&
  [ "$clean_stamp" -nt .clang-tidy ] && [ "$clean_stamp" -nt scripts/tidy.sh ]; then
  since="$clean_stamp"
fi
# The precompiled headers are made afresh each time: they hold the installed headers.
rm -rf "$out/pch"
mkdir -p "$out/pch"

# Writes $out/compile_commands.json for clang and the list of files to lint ($out/files).
# Parsing the Qt, QCoro and standard headers is about half the time of a file, so they are
# precompiled once per set of compile flags, in two sizes. A file is parsed against the larger one
# whose headers it includes all of anyway (the build's dependency lists tell): the checks walk
# everything in the header, so more than the file needs would cost time, and could change what
# its code means.
cache=${TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varrowmede-tidy}
mkdir -p "$cache"
python3 - "$out" "${TIDY_PCH:-1}" "$(nproc)" "$since" "$cache" -- "$@" <<'EOF_PY'
import concurrent.futures, hashlib, json, os, shlex, subprocess, sys

out, use_pch, jobs, since, cache = (sys.argv[1], sys.argv[2] != "0", int(sys.argv[3]),
                                    sys.argv[4], sys.argv[5])
requested = sys.argv[sys.argv.index("--") + 1:]
root = os.getcwd()
BASE = ["functional", "memory", "optional", "variant", "QByteArray", "QList", "QObject", "QString"]
PCH_TIERS = {"base": BASE,
             "full": BASE + ["chrono", "QCoro/QCoroTask", "QDateTime", "QHash", "QJsonObject",
                             "QMap", "QPointer", "QUrl", "QVariant"]}
# g++ only: clang does not know it and needs nothing in its place for C++20 coroutines.
GCC_ONLY = {"-fcoroutines"}

def ours(path):
    rel = os.path.relpath(path, root)
    return rel.startswith(("src/", "tools/"))

entries, seen = [], set()
for entry in json.load(open("build/compile_commands.json")):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path in seen or not path.startswith(root + "/"):
        continue
    seen.add(path)
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    args = [a for a in args if a not in GCC_ONLY]
    entries.append({"directory": entry["directory"], "file": path, "arguments": args,
                    "output": entry.get("output")})

if requested:
    wanted = {os.path.realpath(f) for f in requested}
    lint = [e for e in entries if e["file"] in wanted]
    missing = wanted - {e["file"] for e in lint}
    if missing:
        sys.exit("tidy: not in the build's compile commands: " + " ".join(sorted(missing)))
else:
    lint = [e for e in entries if ours(e["file"])]

def split_args(entry):
    # The compile flags without the output and the source, and the output.
    args, kept, output, i = entry["arguments"], [], entry["output"], 1
    while i < len(args):
        if args[i] == "-o":
            output = args[i + 1]
            i += 2
            continue
        source = os.path.normpath(os.path.join(entry["directory"], args[i])) == entry["file"]
        if args[i] != "-c" and not source:
            kept.append(args[i])
        i += 1
    return tuple(kept), output

def system_headers(paths, directory):
    # Only the system headers (the compilers' own headers differ between g++ and clang), and of
    # Qt and QCoro not the forwarding headers (<QString> for qstring.h), which hold no code.
    found = set()
    for p in (os.path.normpath(os.path.join(directory, q)) for q in paths):
        if not p.startswith("/usr/include/"):
            continue
        if ("/qt6/" in p or "/qcoro6/" in p) and "." not in os.path.basename(p):
            continue
        found.add(p)
    return found

if since and not requested:
    # Only what the build compiled again since the last run without findings.
    def changed(e):
        output = split_args(e)[1]
        path = os.path.join(e["directory"], output) if output else ""
        return not os.path.isfile(path) or os.path.getmtime(path) > os.path.getmtime(since)
    lint = [e for e in lint if changed(e)]

# The headers each object file of the build was compiled from, as Ninja recorded them.
deps, current = {}, None
listing = subprocess.run(["ninja", "-C", "build", "-t", "deps"], capture_output=True,
                         text=True).stdout
for line in listing.splitlines():
    if line and not line.startswith(" "):
        current = deps.setdefault(line.split(": #deps")[0], [])
    elif line.strip() and current is not None:
        current.append(line.strip())

# What a file's result depends on, hashed: clang-tidy's version, the checks, the flags (the
# checkout's own path taken out, so that any clone shares the result), the source and each header
# of ours it includes by content, the system's headers by path, size and time. A file the build
# has no dependency list for is always linted.
tool = subprocess.run(["clang-tidy-14", "--version"], capture_output=True, text=True).stdout
config = open(".clang-tidy", "rb").read()
def input_key(e):
    output = split_args(e)[1]
    listed = deps.get(output)
    if not listed:
        return None
    h = hashlib.sha256()
    h.update(tool.encode() + b"\0" + config + b"\0")
    h.update("\0".join(a.replace(root, ".") for a in e["arguments"]).encode())
    build_dir = os.path.join(root, "build")
    paths = {os.path.normpath(os.path.join(build_dir, p)) for p in listed} | {e["file"]}
    for path in sorted(paths, key=lambda p: p.replace(root, ".")):
        h.update(b"\0" + path.replace(root, ".").encode() + b"\0")
        try:
            if path.startswith(root + "/"):
                with open(path, "rb") as f:
                    h.update(f.read())
            else:
                st = os.stat(path)
                h.update(f"{st.st_size} {st.st_mtime_ns}".encode())
        except OSError:
            return None
    return h.hexdigest()

cached = 0
kept = []
for e in lint:
    e["key"] = input_key(e)
    if e["key"] and os.path.exists(os.path.join(cache, e["key"])):
        cached += 1
    else:
        kept.append(e)
lint = kept

groups = {}
for e in lint:
    key, output = split_args(e)
    e["deps"] = system_headers(deps.get(output, []), os.path.join(root, "build"))
    groups.setdefault(key, []).append(e)

def pch_paths(key, tier):
    flags = list(key)
    text = "".join(f"#include <{h}>\n" for h in PCH_TIERS[tier])
    base = os.path.abspath(os.path.join(
        out, "pch", hashlib.sha1("\0".join(flags + [text]).encode()).hexdigest()[:16]))
    with open(base + ".h", "w") as f:
        f.write(text)
    return flags, base

def list_headers(job):
    # The preprocessor alone tells which headers a precompiled header would hold.
    flags, base = pch_paths(*job)
    listed = subprocess.run(["clang++-14", *flags, "-x", "c++-header", base + ".h", "-M",
                             "-MF", base + ".d"], cwd=groups[job[0]][0]["directory"],
                            stderr=subprocess.DEVNULL)
    if listed.returncode != 0:
        return job, None
    with open(base + ".d") as f:
        return job, system_headers(f.read().replace("\\\n", " ").split()[1:], "/")

def build_pch(job):
    flags, base = pch_paths(*job)
    made = subprocess.run(["clang++-14", *flags, "-Wno-everything", "-x", "c++-header",
                           base + ".h", "-o", base + ".pch"], cwd=groups[job[0]][0]["directory"])
    return job, base + ".pch" if made.returncode == 0 else None

if use_pch and deps:
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        contents = dict(pool.map(list_headers, [(k, t) for k in groups for t in PCH_TIERS]))
    users = {}
    for key, members in groups.items():
        for e in members:
            for tier in ("full", "base"):
                held = contents.get((key, tier))
                if held is not None and e["deps"] and held <= e["deps"]:
                    users.setdefault((key, tier), []).append(e)
                    break
    # Building one costs about as much as parsing one file without it.
    wanted = [job for job, files in users.items() if len(files) >= 2]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for job, pch in pool.map(build_pch, wanted):
            if pch:
                for e in users[job]:
                    e["arguments"] = [e["arguments"][0], "-include-pch", pch, *e["arguments"][1:]]
with open(os.path.join(out, "files"), "w") as f:
    f.write("".join((e["key"] or "-") + "\0" + e["file"] + "\0" for e in lint))
with open(os.path.join(out, "cached"), "w") as f:
    f.write(str(cached))
for e in entries:
    e.pop("deps", None)
    e.pop("key", None)
    if e["output"] is None:
        e.pop("output")
json.dump(entries, open(os.path.join(out, "compile_commands.json"), "w"), indent=1)
EOF_PY

# Findings in headers count only for our own headers, not for moc output under build/.
header_filter="^$PWD/(src|tools)/"
count=$(($(tr -cd '\0' <"$out/files" | wc -c) / 2))
cached=$(cat "$out/cached")
status=0
if [ "$count" -gt 0 ]; then
  # A clean file's inputs are remembered (an empty file named by their hash) for later runs.
  # shellcheck disable=SC2016
  xargs -0 -n 2 -P "$(nproc)" sh -c \
    'clang-tidy-14 --quiet -p "$0" --header-filter="$1" "$4" || exit 1
     [ "$3" = - ] || touch "$2/$3"' "$out" "$header_filter" "$cache" <"$out/files" \
    2> >(grep -v ' warnings\? \(and [0-9]* errors\? \)\?generated\.$' >&2) ||
    status=$?
fi
scope="files"
[ -n "$since" ] && scope="files changed since the last run without findings (TIDY_ALL=1: all)"
echo "clang-tidy: $count $scope in $((SECONDS - start)) s ($cached more with unchanged inputs: clean before)"
if [ $status != 0 ]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
# Only a whole run of the default set says where the next one may start.
[ $# = 0 ] && mv "$out/run-started" "$clean_stamp"
echo "clang-tidy: no findings"
