"""Finds metadata objects by name inside configuration XML exports.

An export holds one XML file per object (`Catalogs/Goods.xml`, with the
object's own files under `Catalogs/Goods/`), and each file names its objects
in `<Name>` elements. Both the file names and those tags are searched, so
plain-format exports (one directory, dotted file names) are covered too.
"""

import os
import re

_NAME_TAG = re.compile(r"<Name>\s*([^<\s][^<]*?)\s*</Name>")
MAX_READ = 1024 * 1024


def _object_names(path, filename):
    stem = filename[:-4]
    names = [stem]
    # Plain exports name files "Catalog.Goods.Form.Item.xml": the object is the second part.
    if "." in stem:
        names.extend(p for p in stem.split(".")[1:2] if p)
    try:
        with open(path, "rb") as f:
            head = f.read(MAX_READ).decode("utf-8", errors="replace")
    except OSError:
        return names
    for match in _NAME_TAG.finditer(head):
        if match.group(1) not in names:
            names.append(match.group(1))
    return names


def search(entries, query, config=None, limit=50):
    """entries: normalised config entries. Returns (matches, searched config names)."""
    needle = query.casefold()
    matches, searched = [], []
    for entry in entries:
        name = entry.get("name") or entry.get("path")
        root = entry.get("path")
        if config is not None and name != config:
            continue
        if not isinstance(root, str) or not os.path.isdir(root):
            continue
        searched.append(name)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.lower().endswith(".xml"):
                    continue
                full = os.path.join(dirpath, filename)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                hits = [n for n in _object_names(full, filename) if needle in n.casefold()]
                if not hits:
                    continue
                kind = rel.split("/")[0] if "/" in rel else filename[:-4].split(".")[0]
                matches.append({"config": name, "kind": kind, "names": hits, "file": rel})
                if len(matches) >= limit:
                    return matches, searched
    return matches, searched
