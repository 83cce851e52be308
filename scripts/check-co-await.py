#!/usr/bin/env python3
"""Finds `co_await` operands that build a temporary from a conditional, a braced
list or an explicit conversion.

gcc 12 destroys such a temporary twice when the coroutine resumes (measured: an
optional built by `c ? std::nullopt : std::optional<std::string>(x)` inside a
`co_await` aborted every start of a signed-in account). Build the value as a
local first and pass the local.

  scripts/check-co-await.py [DIR...]     (default: app host)

Prints file:line and the expression of each place found; exits 1 when there is
one. Lambda bodies inside an operand are not part of it (their own `co_await`s
are checked on their own). A bare `std::nullopt` argument is left alone: the
empty optional it converts to owns nothing, so destroying it twice frees nothing.
"""
import os
import re
import sys

# Explicit conversions to a class type that owns memory.
# An explicit conversion in argument position (not a template argument).
CONVERSION = re.compile(
    r"(?:^|[(,=?:]|\breturn)\s*(?:std::optional\s*<|std::make_optional\b|std::string\s*[({]|"
    r"std::vector\s*<[^;]*?>\s*[({]|std::map\s*<[^;]*?>\s*[({]|Json\s*[({]|nlohmann::(?:ordered_)?json\s*[({]|"
    r"Bytes\s*[({])")


def strip(text):
    """Blanks out comments, string and character literals, keeping offsets and lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def skip_braces(s, i):
    """Index after the brace block that opens at s[i]."""
    depth = 0
    while i < len(s):
        if s[i] == "{":
            depth += 1
        elif s[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def operand(s, start):
    """The text of the operand from `start` to the end of its expression, lambda bodies left out."""
    parts, depth, i = [], 0, start
    body_at = None  # the depth at which the next "{" opens a lambda's body
    while i < len(s):
        c = s[i]
        if c == "{" and body_at == depth:
            i = skip_braces(s, i)
            parts.append("<lambda>")
            body_at = None
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
            # "](" or "]{" or "] mutable": a lambda introducer just closed.
            if c == "]" and re.match(r"\s*(\(|\{|mutable\b)", s[i + 1:i + 20]):
                body_at = depth
        elif c in ";," and depth == 0:
            break
        parts.append(c)
        i += 1
    return "".join(parts)


def findings(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    s = strip(text)
    for m in re.finditer(r"\bco_await\b", s):
        expr = operand(s, m.end())
        flat = " ".join(expr.split())
        why = None
        if "?" in flat:
            why = "conditional"
        elif re.search(r"[\w>\)]\s*\{|[(,]\s*\{|^\s*\{", expr.replace("<lambda>", "")):
            why = "braced list"
        elif CONVERSION.search(flat):
            why = "conversion"
        if why:
            line = s.count("\n", 0, m.start()) + 1
            yield line, why, flat


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    dirs = argv[1:] or [os.path.join(root, d) for d in ("app", "host")]
    count = 0
    for d in dirs:
        for base, _, files in os.walk(d):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".hpp", ".cc")):
                    continue
                path = os.path.join(base, name)
                for line, why, flat in findings(path):
                    count += 1
                    print(f"{os.path.relpath(path, root)}:{line}: {why}: co_await{flat[:160]}")
    if count:
        print(f"{count} co_await operand(s) build a temporary; assign the value to a local first")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
