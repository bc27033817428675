"""Puts an experiment's output into docs/: the files beside effect.md under
the name effect-FILE, and the generated tables into effect.md between its
markers <!-- generated: PART --> and <!-- end: PART -->, so a new run is
published by one command and the prose around the tables stays."""
import re
import shutil

from .shared import ExperimentError

# Generated Markdown in the output folder: the part of effect.md it replaces.
PARTS = {"effect.md": "states", "priority.md": "priority", "page-reporting.md": "page-reporting"}
DATA = re.compile(r"^(effect\.txt|[a-z-]+\.(csv|png|txt))$")


def add_options(parser):
    parser.add_argument("--publish", metavar="DOCS",
                        help="instead of measuring: copy the output in --out into DOCS (the folder of "
                             "effect.md) and put its tables into effect.md")


def docs_name(name):
    return name if name.startswith("effect") else f"effect-{name}"


def splice(document, part, text):
    """document with the text between the markers of part replaced by text."""
    pattern = re.compile(rf"(<!-- generated: {re.escape(part)} -->\n).*?(<!-- end: {re.escape(part)} -->)", re.DOTALL)
    if not pattern.search(document):
        raise ExperimentError(f"effect.md has no markers for the {part} part")
    return pattern.sub(lambda match: match.group(1) + text.rstrip("\n") + "\n" + match.group(2), document)


def publish(out, docs):
    """Copies the data files and splices the tables; returns what it copied."""
    target = docs / "effect.md"
    if not target.exists():
        raise ExperimentError(f"{target} is missing")
    if not out.is_dir():
        raise ExperimentError(f"{out} holds no output of the experiment")
    copied = sorted(path.name for path in out.iterdir() if DATA.match(path.name))
    links = {name: docs_name(name) for name in copied}
    document = target.read_text()
    for source, part in PARTS.items():
        if (out / source).exists():
            text = re.sub(r"\]\(([^)]+)\)", lambda m: f"]({links.get(m.group(1), m.group(1))})",
                          (out / source).read_text())
            document = splice(document, part, text)
    for name in copied:
        shutil.copyfile(out / name, docs / links[name])
    target.write_text(document)
    print(f"published {', '.join(links.values())} and the tables into {target}")
    return list(links.values())
