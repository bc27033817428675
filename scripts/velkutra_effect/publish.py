"""Puts an experiment's output into docs/: the files beside effect.md under
the name effect-FILE, and the generated tables into the page each belongs
to, between its markers <!-- generated: PART --> and <!-- end: PART -->, so
a new run is published by one command and the prose around the tables
stays."""
import re
import shutil

from .shared import ExperimentError

# Generated Markdown in the output folder: the page and the part of it it replaces.
PARTS = {"effect.md": ("effect.md", "states"), "priority.md": ("effect.md", "priority"),
         "page-reporting.md": ("page-reporting.md", "page-reporting"),
         "neighbour.md": ("neighbour.md", "neighbour"), "next-program.md": ("next-program.md", "next-program")}
# A study's session named with --study-name: STUDY-NAME.md, a part of its own in the study's page.
NAMED_PART = re.compile(r"^(neighbour|next-program)-([a-z]+)\.md$")
DATA = re.compile(r"^(effect\.txt|[a-z-]+\.(csv|png|txt))$")


def add_options(parser):
    parser.add_argument("--publish", metavar="DOCS",
                        help="instead of measuring: copy the output in --out into DOCS (the folder of "
                             "effect.md) and put its tables into effect.md and page-reporting.md")


def docs_name(name):
    return name if name.startswith("effect") else f"effect-{name}"


def splice(document, page, part, text):
    """document with the text between the markers of part replaced by text."""
    pattern = re.compile(rf"(<!-- generated: {re.escape(part)} -->\n).*?(<!-- end: {re.escape(part)} -->)", re.DOTALL)
    if not pattern.search(document):
        raise ExperimentError(f"{page} has no markers for the {part} part")
    return pattern.sub(lambda match: match.group(1) + text.rstrip("\n") + "\n" + match.group(2), document)


def spliced_pages(out, docs, links):
    """{page: its new text} for every page the output has a part of; all read
    before anything is written, so a page without its markers changes none."""
    pages = {}
    named = {path.name: (f"{match[1]}.md", path.stem) for path in sorted(out.iterdir())
             if (match := NAMED_PART.match(path.name))}
    for source, (page, part) in dict(PARTS, **named).items():
        if not (out / source).exists():
            continue
        if page not in pages:
            if not (docs / page).exists():
                raise ExperimentError(f"{docs / page} is missing")
            pages[page] = (docs / page).read_text()
        text = re.sub(r"\]\(([^)]+)\)", lambda m: f"]({links.get(m.group(1), m.group(1))})", (out / source).read_text())
        pages[page] = splice(pages[page], page, part, text)
    return pages


def publish(out, docs):
    """Copies the data files and splices the tables; returns what it copied."""
    if not (docs / "effect.md").exists():
        raise ExperimentError(f"{docs / 'effect.md'} is missing")
    if not out.is_dir():
        raise ExperimentError(f"{out} holds no output of the experiment")
    copied = sorted(path.name for path in out.iterdir() if DATA.match(path.name))
    links = {name: docs_name(name) for name in copied}
    pages = spliced_pages(out, docs, links)
    for name in copied:
        shutil.copyfile(out / name, docs / links[name])
    for page, text in pages.items():
        (docs / page).write_text(text)
    print(f"published {', '.join(links.values())} and the tables into {', '.join(map(str, pages))}")
    return list(links.values())
