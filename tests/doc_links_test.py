#!/usr/bin/env python3
"""Every relative link in README.md and docs/**/*.md leads somewhere: to a
file or folder of the repository and, where it names one, to a heading of
the page it points at. Links to other sites are not followed."""
import pathlib
import re
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent

# [text](target) and ![alt](target); a title after the target is dropped.
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
EXTERNAL = re.compile(r"^[a-z][a-z0-9+.-]*:", re.IGNORECASE)


def pages(root):
    return [root / "README.md"] + sorted((root / "docs").rglob("*.md"))


def prose_lines(text):
    """(line number, line) outside fenced code, with code spans blanked."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, CODE_SPAN.sub("", line)


def anchor_of(heading):
    """The anchor a heading gets where Markdown is rendered (GitHub's rule):
    lower case, punctuation dropped, spaces made hyphens."""
    text = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    found, seen = set(), {}
    for _, line in prose_lines(page.read_text()):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            anchor = anchor_of(heading.group(1))
            count = seen.get(anchor, 0)
            seen[anchor] = count + 1
            found.add(anchor if count == 0 else f"{anchor}-{count}")
    return found


def broken_links(page, root):
    """'PAGE:LINE: TARGET (why)' for each link of page that leads nowhere."""
    broken = []
    for number, line in prose_lines(page.read_text()):
        for target in LINK.findall(line):
            why = why_broken(page, target, root)
            if why:
                broken.append(f"{page.relative_to(root)}:{number}: {target or '(empty)'} ({why})")
    return broken


def why_broken(page, target, root):
    if EXTERNAL.match(target):
        return None
    path_part, _, fragment = target.partition("#")
    if not path_part and not fragment:
        return "no target"
    destination = (page.parent / path_part).resolve() if path_part else page
    if not destination.exists():
        return "no such file"
    if root.resolve() not in destination.parents and destination != root.resolve():
        return "outside the repository"
    if fragment and destination.suffix == ".md" and fragment not in anchors(destination):
        return f"no heading #{fragment}"
    return None


class CheckerTest(unittest.TestCase):
    """The checker itself, on a small tree with one link of each kind."""

    def test_finds_each_kind_of_broken_link_and_passes_the_sound_ones(self):
        with tempfile.TemporaryDirectory(prefix="velkutra-test-links-") as folder:
            root = pathlib.Path(folder)
            (root / "docs" / "data").mkdir(parents=True)
            (root / "docs" / "data" / "a.csv").write_text("x\n")
            (root / "docs" / "page.md").write_text("# A page\n\n## The machine, as it was\n")
            (root / "README.md").write_text("\n".join([
                "[sound](docs/page.md) [anchor](docs/page.md#the-machine-as-it-was) ![plot](docs/data/a.csv)",
                "[folder](docs/data/) [here](#usage) [site](https://example.org/x) `[code](nowhere.md)`",
                "## Usage",
                "```", "[in a block](nowhere.md)", "```",
                "[moved](docs/effect.md) [old anchor](docs/page.md#the-machine) [empty]()",
                "[up](../outside.md)",
            ]) + "\n")
            (root.parent / "outside.md").touch()
            self.addCleanup((root.parent / "outside.md").unlink)
            self.assertEqual(broken_links(root / "README.md", root), [
                "README.md:7: docs/effect.md (no such file)",
                "README.md:7: docs/page.md#the-machine (no heading #the-machine)",
                "README.md:7: (empty) (no target)",
                "README.md:8: ../outside.md (outside the repository)",
            ])

    def test_anchors_follow_the_renderers_rule(self):
        for heading, anchor in [("The goals, measured", "the-goals-measured"),
                                ("Fragmented, under each huge-page setting", "fragmented-under-each-huge-page-setting"),
                                ("`scripts/test` and what it changes", "scriptstest-and-what-it-changes"),
                                ("With the release before, on a busy machine", "with-the-release-before-on-a-busy-machine")]:
            with self.subTest(heading=heading):
                self.assertEqual(anchor_of(heading), anchor)


class RepositoryTest(unittest.TestCase):
    def test_every_relative_link_of_the_readme_and_docs_resolves(self):
        broken = [entry for page in pages(SOURCE) for entry in broken_links(page, SOURCE)]
        self.assertEqual(broken, [], "\n".join(broken))


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
