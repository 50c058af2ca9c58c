#!/usr/bin/env python3
"""Writes the C API reference as man pages from the public header: one page
per exported function (section 3), its DESCRIPTION the contract comment in
front of its declaration, and VantroDll(3), the overview (the header's
opening comment, the types, the functions by family).

Usage: api_man.py HEADER EXPORTS_MAP OUTDIR VERSION
Each page is written as PAGE.3 and PAGE.3.gz (compressed as gzip -9n). The
functions of the header and those the version script exports must be the
same set.
"""
import gzip
import os
import re
import sys

DATE = "2026-12-26"
LIBRARY = ("VantroDll_1_X_X (\\fIlibVantroDll_1_X_X\\fR, \\fB\\-lVantroDll_1_X_X\\fR;"
           " pkg\\-config \\fBVantroDll\\fR)")


def roff(text):
    """Text as roff reads it; `name` becomes italic (a parameter or a call)."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"`([^`]+)`", r"\\fI\1\\fR", text)


def fill(text, width=79):
    """Roff text in lines of at most `width` bytes (roff joins them again);
    a line that would start with a control character is escaped."""
    out, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            out.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        out.append(line)
    return "".join(("\\&" + l if l[0] in ".'" else l) + "\n" for l in out)


def comment_text(raw):
    """The lines of a /* ... */ comment, without the markers and the ' * '."""
    body = raw.strip()[2:-2]
    lines = []
    for l in body.split("\n"):
        l = re.sub(r"^\s*\* ?", "", l) if re.match(r"^\s*\*", l) else l.strip()
        lines.append(l.rstrip())
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def paragraphs(lines):
    """roff for comment lines: blank lines part paragraphs, '- ' lines are
    list items, lines indented deeper than their paragraph are shown as
    they are (a table, an example)."""
    out, para, verbatim = [], [], []
    in_item = [False]

    def flush_para():
        if para:
            text = " ".join(para)
            m = re.match(r"^- (.*)", text)
            if m:
                out.append(".IP \\(bu 2\n" + fill(roff(m.group(1))))
                in_item[0] = True
            elif in_item[0]:
                out.append(".IP \"\" 2\n" + fill(roff(text)))
            else:
                out.append(".PP\n" + fill(roff(text)))
            para.clear()

    def flush_verbatim():
        if verbatim:
            cut = min(len(v) - len(v.lstrip()) for v in verbatim)
            lines = [v[cut:] for v in verbatim]
            body = "".join(("\\&" if v[:1] in ".'" else "") + roff(v) + "\n" for v in lines)
            shift = 2 if max(len(v) for v in lines) + 7 + 2 + (2 if in_item[0] else 0) <= 80 else 0
            out.append((".IP \"\" 2\n" if in_item[0] else ".PP\n") + (f".RS {shift}\n" if shift else "") +
                       ".EX\n" + body + ".EE\n" + (".RE\n" if shift else ""))
            verbatim.clear()

    base = None
    for l in lines:
        if not l.strip():
            flush_verbatim()
            flush_para()
            in_item[0] = False
            base = None
            continue
        indent = len(l) - len(l.lstrip())
        stripped = l.strip()
        if stripped.startswith("- "):
            flush_verbatim()
            flush_para()
            para.append(stripped)
            base = indent + 2
            continue
        if base is None:
            base = indent
        # Deeper than the paragraph, or aligned in columns: shown as it is.
        if indent > base or (re.search(r"\S {2,}\S", stripped) and not para):
            flush_para()
            verbatim.append(l[base:] if indent >= base else stripped)
            continue
        flush_verbatim()
        if para and stripped.endswith(":") is False and para[-1].endswith(":") and not para[0].startswith("- "):
            para.append(stripped)
        else:
            para.append(stripped)
    flush_verbatim()
    flush_para()
    return "".join(out)


def after_heading(roff_text):
    """No paragraph macro right after a heading."""
    return re.sub(r"^\.PP\n", "", roff_text)


def parse(header):
    """The opening comment, and the items in header order: (kind, comment
    lines, code list, names, family), kind 'function' or 'type'. A comment
    belongs to the declarations right after it (one group: several
    declarations on consecutive lines); a one-line comment after a line of
    dashes names the family of what follows."""
    text = open(header, encoding="utf-8").read()
    tokens = re.finditer(r"/\*.*?\*/|^VANTRO_API[^;]*;|^typedef[^;{]*(?:\{[^}]*\})?[^;]*;|^#define [A-Z][A-Z_]*[ \t]+[^\n]*",
                         text, re.S | re.M)
    opening, items = None, []
    comment, last_end, family, after_rule, last_decl = None, 0, None, False, False
    for t in tokens:
        s, between = t.group(0), text[last_end:t.start()]
        if s.startswith("/*"):
            last_decl = False
            lines = comment_text(s)
            last_end = t.end()
            if opening is None:
                opening = lines
            elif len(lines) == 1 and re.fullmatch(r"-+", lines[0].strip()):
                # A rule opens a family's title, or closes it.
                after_rule = after_rule != "title" and "rule"
                comment = None
                continue
            elif after_rule == "rule" and len(lines) == 1:
                family = lines[0].strip()
                after_rule = "title"
                comment = None
                continue
            else:
                comment = lines
            after_rule = False
            continue
        if s.startswith("#define VANTRO_") or s.startswith("#define VANTRO_DLL_H"):
            continue
        kind = "function" if s.startswith("VANTRO_API") else "type"
        if kind == "function":
            name = re.search(r"(\w+)\s*\(", s).group(1)
            code = re.sub(r"\s+", " ", s.replace("VANTRO_API", "")).strip()
            code = code.replace("( ", "(").replace(" )", ")")
        else:
            m = re.search(r"(\w+)\s*;$", s) if s.startswith("typedef") else re.match(r"#define (\w+)", s)
            name, code = (m.group(1) if m else ""), s
        joined = (comment is None and last_decl and items[-1][0] == kind and
                  re.fullmatch(r"[ \t]*\n[ \t]*", between))
        if joined:
            items[-1][2].append(code)
            items[-1][3].append(name)
        else:
            attached = comment if comment is not None and re.fullmatch(r"\s*", between) else []
            items.append((kind, attached, [code], [name], family))
        comment = None
        last_end = t.end()
        last_decl = True
    return opening, items


def page(title, names, section, summary, body, version):
    head = (f".\\\" Generated from VantroDll.h by cmake/api_man.py: edit the header.\n"
            f".TH {roff(title.upper())} {section} {DATE} \"VantroDll {version}\" \"VantroDll Manual\"\n"
            f".SH NAME\n" + fill(f"{roff(names)} \\- {roff(summary)}"))
    return head + body


def first_sentence(lines):
    text = " ".join(l.strip() for l in lines)
    m = re.match(r"(.+?(?<!e\.g)(?<!i\.e)[.:])(\s|$)", text)
    s = (m.group(1) if m else text).rstrip(".:")
    s = re.sub(r"`([^`]+)`", r"\1", s)
    return s[0].lower() + s[1:] if s[:1].isupper() and not s[:2].isupper() else s


def synopsis(codes):
    """The prototypes: types and names bold, parameters italic, broken
    after a comma where a line would pass 72 columns."""
    out = ".SH SYNOPSIS\n.nf\n.B #include <VantroDll.h>\n.PP\n"
    for c in codes:
        m = re.match(r"^(.*?)(\w+)\((.*)\);$", c, re.S)
        if m is None:
            sys.exit(f"api_man.py: cannot read the declaration {c!r}")
        ret, fn, args = m.group(1).strip(), m.group(2), m.group(3)
        head = ret + ("" if ret.endswith("*") else " ") + fn + "("
        params = [p.strip() for p in args.split(",")]
        pieces = []
        for i, p in enumerate(params):
            sep = "," if i + 1 < len(params) else ");"
            pm = re.match(r"^(.*?[\s*])(\w+)$", p)
            if pm is None or p == "void":
                pieces.append((p + sep, f"\\fB{roff(p)}{sep}\\fR"))
            else:
                t = pm.group(1).rstrip()
                gap = "" if t.endswith("*") else " "
                pieces.append((t + gap + pm.group(2) + sep,
                               f"\\fB{roff(t)}{gap}\\fR\\fI{roff(pm.group(2))}\\fR\\fB{sep}\\fR"))
        line, width = f"\\fB{roff(head)}\\fR", len(head)
        indent = len(head)
        for i, (plain, rendered) in enumerate(pieces):
            if i > 0 and width + 1 + len(plain) > 72:
                out += line + "\n"
                line, width = "\\ " * min(indent, 8) + rendered, min(indent, 8) + len(plain)
            else:
                line += (" " if i > 0 else "") + rendered
                width += (1 if i > 0 else 0) + len(plain)
        out += line + "\n"
    return out + ".fi\n"


def main():
    header, exports_map, outdir, version = sys.argv[1:5]
    opening, items = parse(header)
    exported = re.search(r"global:(.*?)local:", open(exports_map, encoding="utf-8").read(), re.S)
    exported = set(re.findall(r"\w+", exported.group(1))) if exported else set()
    os.makedirs(outdir, exist_ok=True)
    functions = [i for i in items if i[0] == "function"]
    names = [n for f in functions for n in f[3]]
    by_family = {}
    for f in functions:
        by_family.setdefault(f[4], []).extend(f[3])
    written = []
    for kind, lines, codes, fnames, family in functions:
        summary = first_sentence(lines) if lines else "see VantroDll(3)"
        related = [n for n in by_family[family] if n not in fnames]
        mentioned = [n for n in names if n not in fnames and n not in related and
                     re.search(r"\b" + n + r"\b", " ".join(lines))]
        see = ["VantroDll"] + mentioned + related
        body = (".SH LIBRARY\n" + fill(LIBRARY) + synopsis(codes) +
                ".SH DESCRIPTION\n" + after_heading(paragraphs(lines)) +
                ".PP\n" + fill("The conventions every call shares (error records, handles, texts, "
                               "threads) are in \\fBVantroDll\\fR(3).") +
                ".SH SEE ALSO\n" +
                "".join(f".BR {roff(n)} (3){',' if i + 1 < len(see) else ''}\n" for i, n in enumerate(see)))
        for n in fnames:
            text = page(n, ", ".join(fnames), 3, summary, body, version)
            path = os.path.join(outdir, n + ".3")
            open(path, "w", encoding="utf-8").write(text)
            written.append(path)
    # The overview.
    intro = []
    for l in opening or []:
        if not l.strip():
            break
        intro.append(l)
    body = ".SH LIBRARY\n" + fill(LIBRARY)
    body += ".SH SYNOPSIS\n.nf\n.B #include <VantroDll.h>\n.fi\n"
    body += ".SH DESCRIPTION\n" + after_heading(paragraphs((opening or [])[len(intro):]))
    types = ""
    for kind, lines, code, *_ in items:
        if kind == "type":
            shown = []
            for c in code:
                m = re.match(r"^(typedef struct \w+)\s*\{(.*)\}\s*(\w+;)$", re.sub(r"\s+", " ", c))
                if m:  # a record: one member a line
                    members = [x.strip() + ";" for x in m.group(2).split(";") if x.strip()]
                    shown += [m.group(1) + " {"] + ["    " + x for x in members] + ["} " + m.group(3)]
                else:
                    shown += c.split("\n")
            codes = "".join(("\\&" if c.lstrip()[:1] in ".'" else "") + roff(c) + "\n" for c in shown)
            types += ".PP\n.RS 4\n.EX\n" + codes + ".EE\n.RE\n" + (paragraphs(lines) if lines else "")
    body += ".SH TYPES\n" + after_heading(types)
    body += ".SH FUNCTIONS\n"
    for family, fns in by_family.items():
        body += f".SS {roff(family or 'Other')}\n"
        for f in functions:
            if f[4] != family:
                continue
            body += ".TP\n" + fill(", ".join(f"\\fB{roff(n)}\\fR(3)" for n in f[3])) + \
                fill(roff(first_sentence(f[1]) if f[1] else "")[:1].upper() + roff(first_sentence(f[1]))[1:] + ".")
    body += ".SH SEE ALSO\n.BR vantro\\-hub (1),\n.BR vantro\\-hubsim (1),\n.BR pkg\\-config (1)\n"
    summary = first_sentence([" ".join(intro).split(" - ", 1)[-1]]) if intro else "the VantroDll library"
    open(os.path.join(outdir, "VantroDll.3"), "w", encoding="utf-8").write(page("VantroDll", "VantroDll", 3, summary, body,
                                                                              version))
    if sorted(names) != sorted(set(names)):
        sys.exit("api_man.py: a function is declared twice")
    if set(names) != exported:
        sys.exit(f"api_man.py: declared but not exported: {sorted(set(names) - exported)}; "
                 f"exported but not declared: {sorted(exported - set(names))}")
    for n in names + ["VantroDll"]:
        path = os.path.join(outdir, n + ".3")
        data = open(path, "rb").read()
        with open(path + ".gz", "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as z:
                z.write(data)
    print(f"api_man.py: {len(names)} function pages and VantroDll.3 in {outdir}")


if __name__ == "__main__":
    main()
