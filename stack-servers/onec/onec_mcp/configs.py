"""Reads onec.configs.yaml: the registered configuration exports and server defaults.

The file is plain block-style YAML written by the stack manager or by hand.
There is no YAML parser in the standard library, so this reads the subset
such files use: block mappings and sequences (indented or not), plain,
single- and double-quoted scalars, empty or simple flow collections and
comments. Anything else is refused with the line it was found on.
"""

import json
import re


class ConfigError(Exception):
    pass


_NULLS = {"", "~", "null", "Null", "NULL"}
_TRUE = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}
_FALSE = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}


def _strip_comment(text):
    """Drops a trailing comment that is outside quotes."""
    quote = None
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#" and (i == 0 or text[i - 1] in " \t"):
            return text[:i].rstrip()
    return text.rstrip()


def _scalar(text, lineno):
    text = text.strip()
    if text.startswith('"'):
        if not text.endswith('"') or len(text) < 2:
            raise ConfigError("line %d: unterminated double-quoted text" % lineno)
        try:
            return json.loads(text)
        except ValueError:
            raise ConfigError("line %d: unsupported escape in double-quoted text" % lineno)
    if text.startswith("'"):
        if not text.endswith("'") or len(text) < 2:
            raise ConfigError("line %d: unterminated single-quoted text" % lineno)
        return text[1:-1].replace("''", "'")
    if text.startswith("[") or text.startswith("{"):
        return _flow(text, lineno)
    if text[:1] in ("&", "*", "!", "|", ">", "%", "@", "`"):
        raise ConfigError("line %d: unsupported YAML construct %r" % (lineno, text[:1]))
    if text in _NULLS:
        return None
    if text in _TRUE:
        return True
    if text in _FALSE:
        return False
    if re.fullmatch(r"[-+]?(0|[1-9][0-9_]*)", text):
        return int(text.replace("_", ""))
    if re.fullmatch(r"[-+]?([0-9][0-9_]*)?\.[0-9_]+([eE][-+]?[0-9]+)?", text):
        return float(text.replace("_", ""))
    return text


def _split_flow(inner, lineno):
    items, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(inner):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
        elif ch == "," and depth == 0:
            items.append(inner[start:i])
            start = i + 1
    if quote or depth:
        raise ConfigError("line %d: unbalanced flow collection" % lineno)
    items.append(inner[start:])
    return [item.strip() for item in items if item.strip()]


def _flow(text, lineno):
    opener, closer = text[0], {"[": "]", "{": "}"}[text[0]]
    if not text.endswith(closer):
        raise ConfigError("line %d: flow collection not closed on its line" % lineno)
    parts = _split_flow(text[1:-1], lineno)
    if opener == "[":
        return [_scalar(p, lineno) for p in parts]
    result = {}
    for part in parts:
        key, sep, value = _split_key(part)
        if not sep:
            raise ConfigError("line %d: expected 'key: value' in flow mapping" % lineno)
        result[_scalar(key, lineno)] = _scalar(value, lineno)
    return result


def _split_key(text):
    """Splits 'key: value' at the first ': ' (or a final ':') outside quotes."""
    quote = None
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"" and i == 0:
            quote = ch
        elif ch == ":" and (i + 1 == len(text) or text[i + 1] in " \t"):
            return text[:i].strip(), ":", text[i + 1:].strip()
    return text, "", ""


def loads(text):
    """Parses the YAML subset; returns plain dicts, lists and scalars."""
    lines = []
    for lineno, raw in enumerate(text.splitlines(), 1):
        if "\t" in raw[: len(raw) - len(raw.lstrip())]:
            raise ConfigError("line %d: tabs are not allowed for indentation" % lineno)
        body = _strip_comment(raw)
        if not body.strip() or body.strip() in ("---", "..."):
            continue
        indent = len(body) - len(body.lstrip(" "))
        lines.append((indent, body.strip(), lineno))
    if not lines:
        return None
    value, pos = _block(lines, 0, lines[0][0])
    if pos != len(lines):
        raise ConfigError("line %d: unexpected indentation" % lines[pos][2])
    return value


def _block(lines, pos, indent):
    if lines[pos][1].startswith("- ") or lines[pos][1] == "-":
        return _sequence(lines, pos, indent)
    key, sep, _ = _split_key(lines[pos][1])
    if sep:
        return _mapping(lines, pos, indent)
    if pos + 1 < len(lines) and lines[pos + 1][0] >= indent:
        raise ConfigError("line %d: multi-line scalars are not supported" % lines[pos][2])
    return _scalar(lines[pos][1], lines[pos][2]), pos + 1


def _mapping(lines, pos, indent):
    result = {}
    while pos < len(lines):
        ind, text, lineno = lines[pos]
        if ind < indent:
            break
        if ind > indent:
            raise ConfigError("line %d: unexpected indentation" % lineno)
        if text.startswith("- ") or text == "-":
            break
        key, sep, rest = _split_key(text)
        if not sep:
            raise ConfigError("line %d: expected 'key: value'" % lineno)
        key = _scalar(key, lineno)
        pos += 1
        if rest:
            result[key] = _scalar(rest, lineno)
        elif pos < len(lines) and (lines[pos][0] > indent or (
                lines[pos][0] == indent and lines[pos][1].startswith("-"))):
            result[key], pos = _block(lines, pos, lines[pos][0])
        else:
            result[key] = None
    return result, pos


def _sequence(lines, pos, indent):
    result = []
    while pos < len(lines):
        ind, text, lineno = lines[pos]
        if ind != indent or not (text.startswith("- ") or text == "-"):
            if ind > indent:
                raise ConfigError("line %d: unexpected indentation" % lineno)
            break
        rest = text[1:].strip()
        if not rest:
            pos += 1
            if pos < len(lines) and lines[pos][0] > indent:
                item, pos = _block(lines, pos, lines[pos][0])
            else:
                item = None
            result.append(item)
            continue
        # "- key: value" opens a mapping whose keys sit two columns further in.
        child = indent + (len(text) - len(rest))
        lines[pos] = (child, rest, lineno)
        item, pos = _block(lines, pos, child)
        result.append(item)
    return result, pos


def load_file(path):
    with open(path, encoding="utf-8-sig") as f:
        doc = loads(f.read())
    if doc is None:
        return {}
    if not isinstance(doc, dict):
        raise ConfigError("top level of %s is not a mapping" % path)
    return doc


def normalise_configs(value):
    """The `configs` key as a list of entries: mapping form and bare paths accepted."""
    entries = []
    if isinstance(value, dict):
        for name, path in value.items():
            entries.append({"name": name, "path": path})
    elif isinstance(value, list):
        for item in value:
            if isinstance(item, dict):
                entries.append(dict(item))
            elif isinstance(item, str):
                entries.append({"path": item})
    return entries
