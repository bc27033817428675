"""The Debian archive the guest is built from: the host's own apt sources,
read at run time, so no archive's address is written into the project."""
import pathlib
import re

APT = pathlib.Path("/etc/apt")


def _deb822_entries(text):
    """(uri, suite, components) of each `Types: deb` stanza of a .sources file."""
    for stanza in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0].isspace() and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes").lower() == "no":
            continue
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                yield uri, suite, fields.get("components", "main").split()


def _one_line_entries(text):
    """(uri, suite, components) of each `deb` line of a sources.list."""
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        if words and words[0].startswith("["):
            while words and not words[0].endswith("]"):
                words.pop(0)
            words.pop(0)
        if len(words) >= 2:
            yield words[0], words[1], words[2:] or ["main"]


def host_entries(apt=APT):
    """Every `deb` entry of the host's apt sources, in apt's order."""
    entries = []
    sources_list = apt / "sources.list"
    if sources_list.is_file():
        entries += _one_line_entries(sources_list.read_text())
    parts = apt / "sources.list.d"
    if parts.is_dir():
        for path in sorted(parts.iterdir()):
            if path.suffix == ".list":
                entries += _one_line_entries(path.read_text())
            elif path.suffix == ".sources":
                entries += _deb822_entries(path.read_text())
    return entries


def codename(os_release=pathlib.Path("/etc/os-release")):
    for line in os_release.read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip().strip('"')
    raise RuntimeError(f"no VERSION_CODENAME in {os_release}")


def guest_sources(release, entries):
    """(mirror, sources.list text) for a guest of the host's release: the entries
    of that release (its updates and security suites too), the main archive first."""
    ours = [(uri, suite, components) for uri, suite, components in entries
            if suite == release or suite.startswith(release + "-") or suite.startswith(release + "/")]
    mirrors = [uri for uri, suite, _ in ours if suite == release]
    if not mirrors:
        raise RuntimeError(f"the host's apt sources name no archive for Debian {release}")
    lines = [f"deb {uri} {suite} {' '.join(components)}" for uri, suite, components in ours]
    return mirrors[0], "\n".join(lines) + "\n"
