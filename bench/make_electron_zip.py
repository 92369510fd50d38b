#!/usr/bin/env python3
"""Writes an archive shaped like a macOS Electron app release, for the staging benchmark.

About 2,000 entries: a few large binaries (about 72 MB together, compressing to
about half), many small JavaScript and JSON files under
Contents/Resources/app, helper apps, and frameworks laid out as macOS bundles
are, with their symbolic links (Versions/Current -> A, and the top-level names
pointing into Versions/Current). Entries come in the order a directory walk
gives, each directory before its contents, as bundle archivers write them.

The output is the same for every run (fixed seed, fixed times). With --tree the
same content is written as a directory tree instead (for the packing benchmark).
With --update-tree, the tree of the next release is written (for the delta
benchmark): the same app, except that its code changed (about 3 MB of
JavaScript under Contents/Resources/app, the files in path order, each with
about one line in ten replaced by a new one and a few lines added), one small
file was added and one removed.

usage: make_electron_zip.py OUTPUT.zip
       make_electron_zip.py --tree DIR
       make_electron_zip.py --update-tree DIR
"""

import os
import random
import shutil
import sys
import zipfile

SEED = 20240611
DATE = (2024, 6, 11, 12, 0, 0)
APP = "Kestrilo.app/Contents/"

rng = random.Random(SEED)

# Byte alphabets for binary-like data: instruction-ish bytes compress to about
# half, tables and padding much better, packed data not at all.
LOW_ENTROPY = bytes(rng.randrange(256) for _ in range(256))
LOW_TABLE = bytes.maketrans(bytes(range(256)), bytes(LOW_ENTROPY[b % 24] for b in range(256)))


def binary(size):
    chunks = []
    left = size
    while left > 0:
        n = min(left, 4096)
        kind = rng.random()
        if kind < 0.2:
            chunks.append(rng.randbytes(n))
        elif kind < 0.78:
            chunks.append(rng.randbytes(n).translate(LOW_TABLE))
        else:
            chunks.append(bytes([rng.randrange(4)]) * n)
        left -= n
    return b"".join(chunks)


WORDS = ("const let var function return if else for while new this import export from default class extends "
         "async await yield try catch finally throw typeof instanceof null undefined true false require module "
         "exports prototype length push map filter reduce forEach Object Array String Promise resolve reject then "
         "value key index options config callback error result data path name type event emit listener buffer "
         "window document element render state props node child parent stream chunk encoding utf8").split()
LINES = []
for _ in range(6000):
    depth = rng.randrange(0, 4)
    tokens = rng.choices(WORDS, k=rng.randrange(3, 14))
    ident = f"_{rng.randrange(100000):x}"
    LINES.append("  " * depth + " ".join(tokens) + f" {ident}({rng.randrange(1000)});\n")


def text(size):
    out = []
    total = 0
    while total < size:
        line = LINES[rng.randrange(len(LINES))]
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def json_text(size):
    items = []
    total = 2
    while total < size:
        item = f'  "{rng.choice(WORDS)}{rng.randrange(1000)}": "{rng.choice(WORDS)}-{rng.randrange(10**6)}"'
        items.append(item)
        total += len(item) + 2
    return ("{\n" + ",\n".join(items) + "\n}\n").encode()


def small_size():
    # Mostly a few kilobytes, some tens of kilobytes.
    return int(min(120_000, rng.lognormvariate(8.3, 1.0))) + 64


files = {}  # path -> (bytes, mode)
links = {}  # path -> text


def add(path, data, mode=0o644):
    files[path] = (data, mode)


def framework(name, binary_size, extra=None, libraries=None):
    root = f"{APP}Frameworks/{name}.framework/"
    add(f"{root}Versions/A/{name}", binary(binary_size), 0o755)
    add(f"{root}Versions/A/Resources/Info.plist", text(1500))
    for path, size in (extra or {}).items():
        add(f"{root}Versions/A/Resources/{path}", binary(size))
    for path, size in (libraries or {}).items():
        add(f"{root}Versions/A/Libraries/{path}", binary(size), 0o755)
    links[f"{root}Versions/Current"] = "A"
    links[f"{root}{name}"] = f"Versions/Current/{name}"
    links[f"{root}Resources"] = "Versions/Current/Resources"
    if libraries:
        links[f"{root}Libraries"] = "Versions/Current/Libraries"


add(f"{APP}Info.plist", text(3000))
add(f"{APP}PkgInfo", b"APPL????")
add(f"{APP}MacOS/Kestrilo", binary(180_000), 0o755)

framework("Kestrilo Framework", 44_000_000,
          extra={"icudtl.dat": 10_400_000, "resources.pak": 5_200_000, "v8_context_snapshot.bin": 1_600_000,
                 "snapshot_blob.bin": 300_000, "chrome_100_percent.pak": 150_000,
                 **{f"{loc}.lproj/locale.pak": 60_000 + rng.randrange(60_000)
                    for loc in ("en", "de", "fr", "ja", "ko", "zh_CN", "es", "it", "pt_BR", "ru")}},
          libraries={"libEGL.dylib": 120_000, "libGLESv2.dylib": 6_000_000, "libffmpeg.dylib": 2_600_000,
                     "libvk_swiftshader.dylib": 1_000_000})
framework("Mantle", 400_000)
framework("ReactiveObjC", 700_000)
framework("Squirrel", 500_000)

for helper in ("Kestrilo Helper", "Kestrilo Helper (GPU)", "Kestrilo Helper (Renderer)", "Kestrilo Helper (Plugin)"):
    base = f"{APP}Frameworks/{helper}.app/Contents/"
    add(f"{base}Info.plist", text(1800))
    add(f"{base}PkgInfo", b"APPL????")
    add(f"{base}MacOS/{helper}", binary(90_000), 0o755)

add(f"{APP}Resources/electron.icns", binary(400_000))
for loc in ("en", "de", "fr", "ja", "ko", "zh_CN", "es", "it", "pt_BR", "ru"):
    add(f"{APP}Resources/{loc}.lproj/InfoPlist.strings", text(200))

# The app's code: a tree of packages under node_modules.
app = f"{APP}Resources/app/"
add(f"{app}package.json", json_text(1200))
for i in range(30):
    add(f"{app}dist/{'main' if i == 0 else f'chunk-{i}'}.js", text(small_size() * 4))
count = len(files)
pkg = 0
while len(files) < 1960:
    name = f"{rng.choice(WORDS)}-{pkg}"
    pkg += 1
    scope = f"@{rng.choice(WORDS)}/" if rng.random() < 0.2 else ""
    base = f"{app}node_modules/{scope}{name}/"
    add(f"{base}package.json", json_text(rng.randrange(400, 2500)))
    for j in range(rng.randrange(1, 18)):
        sub = rng.choice(("", "", "", "lib/", "lib/", "dist/", "lib/internal/"))
        ext = rng.choice((".js", ".js", ".js", ".d.ts", ".json", ".map"))
        data = json_text(small_size()) if ext in (".json", ".map") else text(small_size())
        add(f"{base}{sub}{rng.choice(WORDS)}{j}{ext}", data)

# The next release: the app's code changes, a file comes and a file goes.
if sys.argv[1] == "--update-tree":
    urng = random.Random(SEED + 1)

    def new_line():
        depth = urng.randrange(0, 4)
        tokens = urng.choices(WORDS, k=urng.randrange(3, 14))
        return "  " * depth + " ".join(tokens) + f" _v2{urng.randrange(100000):x}({urng.randrange(1000)});"

    changed = 0
    for path in sorted(p for p in files if p.startswith(app) and p.endswith(".js")):
        if changed >= 3_000_000:
            break
        data, mode = files[path]
        lines = data.decode().split("\n")
        lines = [new_line() if urng.random() < 0.1 else line for line in lines]
        for _ in range(len(lines) // 50 + 1):
            lines.insert(urng.randrange(len(lines) + 1), new_line())
        files[path] = ("\n".join(lines).encode(), mode)
        changed += len(data)
    add(f"{app}dist/chunk-new.js", text(3000))
    del files[f"{app}dist/chunk-29.js"]

# Every directory that holds something, so that each gets its own entry.
dirs = set()
for path in list(files) + list(links):
    parts = path.split("/")[:-1]
    for k in range(1, len(parts) + 1):
        dirs.add("/".join(parts[:k]) + "/")


def walk_key(path):
    # A directory walk: names compared element by element, a directory before its contents.
    return path.rstrip("/").split("/")


entries = sorted([(p, "dir") for p in dirs] + [(p, "file") for p in files] + [(p, "link") for p in links],
                 key=lambda e: walk_key(e[0]))



def write_tree(root):
    # Made under a temporary name and renamed, so that a cached tree is whole.
    tmp = root + ".tmp"
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    for path, kind in entries:
        target = os.path.join(tmp, path)
        if kind == "dir":
            os.makedirs(target, mode=0o755, exist_ok=True)
        elif kind == "link":
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.symlink(links[path], target)
        else:
            data, mode = files[path]
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            os.chmod(target, mode)
    os.rename(tmp, root)
    total = sum(len(d) for d, _ in files.values())
    print(f"{root}: {len(files)} files, {len(dirs)} directories, {len(links)} links, {total / 1e6:.1f} MB")


if sys.argv[1] in ("--tree", "--update-tree"):
    write_tree(sys.argv[2])
    sys.exit(0)

out = sys.argv[1]
tmp = out + ".tmp"
with zipfile.ZipFile(tmp, "w") as z:
    for path, kind in entries:
        info = zipfile.ZipInfo(path, date_time=DATE)
        info.create_system = 3
        if kind == "dir":
            info.external_attr = (0o40755 << 16) | 0x10
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, b"")
        elif kind == "link":
            info.external_attr = 0o120755 << 16
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, links[path].encode())
        else:
            data, mode = files[path]
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=6)
os.replace(tmp, out)
total = sum(len(d) for d, _ in files.values())
print(f"{out}: {len(entries)} entries ({len(files)} files, {len(dirs)} directories, {len(links)} links), "
      f"{total / 1e6:.1f} MB unpacked, {os.path.getsize(out) / 1e6:.1f} MB packed")
