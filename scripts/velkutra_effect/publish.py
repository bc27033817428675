"""Puts an experiment's output into docs/: its data files into the folder of
its study, docs/data/STUDY/, under their own names, and its generated tables
into the page each belongs to, between the page's markers
<!-- generated: PART --> and <!-- end: PART -->, their links pointing into that
folder; so a new run is published by one command and the prose around the
tables stays."""
import re
import shutil

from .shared import ExperimentError

# Generated Markdown in the output folder: its study, and the page and the part of it it replaces.
PARTS = {"effect.md": ("states", "effect-states.md", "states"),
         "priority.md": ("states", "effect-priority.md", "priority"),
         "page-reporting.md": ("page-reporting", "page-reporting.md", "page-reporting"),
         "neighbour.md": ("neighbour", "effect-neighbour.md", "neighbour"),
         "next-program.md": ("next-program", "effect-next-program.md", "next-program")}
# A study's session named with --study-name: STUDY-NAME.md, a part of its own in the study's page.
NAMED_PART = re.compile(r"^(neighbour|next-program)-([a-z]+)\.md$")
DATA = re.compile(r"^[a-z-]+\.(csv|png|txt)$")


def add_options(parser):
    parser.add_argument("--publish", metavar="DOCS",
                        help="instead of measuring: copy the data in --out into DOCS/data/STUDY/ and put its "
                             "tables into the study's pages in DOCS")


def parts(out):
    """PARTS, and the parts of the sessions in out that --study-name named."""
    named = {path.name: (PARTS[f"{match[1]}.md"][0], PARTS[f"{match[1]}.md"][1], path.stem)
             for path in sorted(out.iterdir()) if (match := NAMED_PART.match(path.name))}
    return dict(PARTS, **named)


def study_of(out):
    """The one study whose generated Markdown the output folder holds."""
    studies = {study for source, (study, _, _) in parts(out).items() if (out / source).exists()}
    if len(studies) != 1:
        raise ExperimentError(f"{out} holds no output of the experiment" if not studies
                              else f"{out} holds the output of more than one study: {', '.join(sorted(studies))}")
    return studies.pop()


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
    for source, (_, page, part) in parts(out).items():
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
    """Copies the data files and splices the tables; returns the copies'
    paths, relative to docs."""
    if not out.is_dir():
        raise ExperimentError(f"{out} holds no output of the experiment")
    folder = f"data/{study_of(out)}"
    copied = sorted(path.name for path in out.iterdir() if DATA.match(path.name))
    links = {name: f"{folder}/{name}" for name in copied}
    pages = spliced_pages(out, docs, links)
    (docs / folder).mkdir(parents=True, exist_ok=True)
    for name in copied:
        shutil.copyfile(out / name, docs / links[name])
    for page, text in pages.items():
        (docs / page).write_text(text)
    print(f"published {len(copied)} files into {docs / folder} and the tables into {', '.join(map(str, pages))}")
    return list(links.values())
