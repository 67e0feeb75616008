"""The word index of a help file, kept in SQLite inside the server's own tree.

Nobody tells the server where its index lives: `build` and `serve` both use
`<tree>/index/syntax.db`, so the index is found again after a restart.
"""

import datetime
import hashlib
import os
import re
import sqlite3
from collections import Counter

TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INDEX_PATH = os.path.join(TREE, "index", "syntax.db")
CHUNK = 1 << 20
_WORD = re.compile(r"[^\W\d_][\w]*")


class IndexError_(Exception):
    pass


# Pages stored as UTF-16LE: runs of Latin or Cyrillic characters, two bytes each.
_WIDE_RUN = re.compile(rb"(?:[\x20-\x7e][\x00]|[\x00-\xff][\x04])+")


def _words(data):
    yield from _WORD.findall(data.decode("utf-8", errors="replace"))
    for run in _WIDE_RUN.findall(data):
        if len(run) % 2:
            run = run[:-1]
        yield from _WORD.findall(run.decode("utf-16-le", errors="replace"))


def count_words(path):
    """Counts the printable words of a file of any size, chunk by chunk."""
    counts = Counter()
    digest = hashlib.sha256()
    carry = b""
    with open(path, "rb") as f:
        while True:
            block = f.read(CHUNK)
            digest.update(block)
            data = carry + block
            if block:
                # Keep the tail back so a word split between chunks is counted whole.
                cut = max(data.rfind(b" "), data.rfind(b"\n"), data.rfind(b"<"), len(data) - 4096, 0)
                data, carry = data[:cut], data[cut:]
            for word in _words(data):
                if len(word) >= 2:
                    counts[word] += 1
            if not block:
                break
    return counts, digest.hexdigest()


def build(hbk_path, index_path=INDEX_PATH):
    """Writes a fresh index beside the old one and swaps it in; returns its facts."""
    counts, sha256 = count_words(hbk_path)
    if not counts:
        raise IndexError_("no indexable text in %s" % hbk_path)
    os.makedirs(os.path.dirname(index_path), exist_ok=True)
    tmp = index_path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    facts = {
        "source": os.path.abspath(hbk_path),
        "sha256": sha256,
        "built_at": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "distinct_words": str(len(counts)),
        "total_words": str(sum(counts.values())),
    }
    db = sqlite3.connect(tmp)
    try:
        db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        db.execute("CREATE TABLE words (word TEXT PRIMARY KEY, folded TEXT NOT NULL, count INTEGER NOT NULL)")
        db.executemany("INSERT INTO meta VALUES (?, ?)", facts.items())
        db.executemany("INSERT INTO words VALUES (?, ?, ?)",
                       ((w, w.casefold(), n) for w, n in counts.items()))
        db.execute("CREATE INDEX words_folded ON words (folded)")
        db.commit()
    finally:
        db.close()
    os.replace(tmp, index_path)
    return facts


def _open(index_path):
    if not os.path.isfile(index_path):
        raise IndexError_("no index at %s — run `python -m src.cli build --hbk <file>` first" % index_path)
    return sqlite3.connect("file:%s?mode=ro" % index_path.replace("?", "%3f"), uri=True)


def info(index_path=INDEX_PATH):
    db = _open(index_path)
    try:
        facts = dict(db.execute("SELECT key, value FROM meta"))
    finally:
        db.close()
    facts["index"] = index_path
    return facts


def search(query, limit=20, index_path=INDEX_PATH):
    """Words containing the query, case-insensitively: exact, then prefix, then by frequency."""
    needle = query.casefold()
    pattern = "%" + needle.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
    db = _open(index_path)
    try:
        rows = db.execute(
            "SELECT word, count FROM words WHERE folded LIKE ? ESCAPE '\\' "
            "ORDER BY folded = ? DESC, substr(folded, 1, ?) = ? DESC, count DESC, word LIMIT ?",
            (pattern, needle, len(needle), needle, limit)).fetchall()
    finally:
        db.close()
    return [{"word": w, "count": n} for w, n in rows]
