#!/usr/bin/env python3
"""Fails when a file of src/ includes a header of a layer above its own, or when a front end
includes a header of the platform, file or ZIP layer instead of asking the engine.

Usage: check_layers.py LAYERS_TXT SRC_DIR. LAYERS_TXT is the map that the build writes: one
"layer file" line for each source file, both platform halves included."""
import re
import sys
from pathlib import Path

RANK = {"text": 0, "platform": 1, "files": 2, "zip": 3, "engine": 4,
        "command_line": 5, "window": 5}
FRONT_ENDS = {"command_line", "window"}
# What a front end may include besides its own headers: the engine, and the UTF-8 text
# helpers that every layer speaks.
FRONT_END_MAY_USE = {"engine", "text"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_map(path):
    layers = {}
    for line in Path(path).read_text().splitlines():
        if line.strip():
            layer, name = line.split(maxsplit=1)
            if layers.setdefault(name, layer) != layer:
                sys.exit(f"{name} is in two layers: {layers[name]} and {layer}")
    return layers


def faults_of(name, layer, text, layers):
    for header in INCLUDE.findall(text):
        if header not in layers:
            continue  # not ours: a library's header
        other = layers[header]
        if layer in FRONT_ENDS:
            if other != layer and other not in FRONT_END_MAY_USE:
                yield f"{name} ({layer}) includes {header} of the {other} layer directly"
        elif other in FRONT_ENDS or RANK[other] > RANK[layer]:
            yield f"{name} ({layer}) includes {header} of the higher {other} layer"


def main():
    layers = read_map(sys.argv[1])
    src = Path(sys.argv[2])
    faults = []
    files = sorted(p for p in src.iterdir() if p.suffix in (".cpp", ".h"))
    for path in files:
        layer = layers.get(path.name)
        if layer is None:
            faults.append(f"{path.name} belongs to no layer")
            continue
        faults.extend(faults_of(path.name, layer, path.read_text(encoding="utf-8"), layers))
    faults.extend(f"{name} is in the map but not in src/" for name in sorted(layers)
                  if not (src / name).exists())
    for fault in faults:
        print(fault)
    print(f"{len(files)} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
