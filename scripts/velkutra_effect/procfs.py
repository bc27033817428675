"""Readers of the kernel's memory figures: /proc/meminfo, /proc/buddyinfo,
/proc/zoneinfo and a control group's memory.stat, and the sample the
experiment takes of them."""
import re

from .shared import MIB, PAGE_SIZE

LARGE_ORDER = 9  # 2^9 pages of 4 KiB: 2 MiB, a huge page's worth of contiguous memory

FIGURES = [  # (CSV column, label in the table and plot)
    ("free_mib", "free"),
    ("available_mib", "available"),
    ("cached_mib", "cached"),
    ("anon_mib", "anonymous (in use by programs)"),
    ("large_free_mib", "free in runs of 2 MiB or more"),
]

# What /proc/meminfo accounts for; the rest of MemTotal is on no list it shows.
ACCOUNTED = ("MemFree", "Buffers", "Cached", "SwapCached", "AnonPages", "Slab", "KernelStack", "PageTables",
             "SecPageTables", "Percpu", "VmallocUsed", "Hugetlb")


def parse_meminfo(text):
    """{field: bytes} of /proc/meminfo ("kB" is KiB)."""
    fields = {}
    for line in text.splitlines():
        name, _, rest = line.partition(":")
        words = rest.split()
        if not words or not words[0].isdigit():
            continue
        value = int(words[0])
        fields[name.strip()] = value * 1024 if len(words) > 1 and words[1] == "kB" else value
    return fields


def parse_buddyinfo(text):
    """[(node, zone, [free blocks of order 0, 1, ...])] of /proc/buddyinfo."""
    zones = []
    for line in text.splitlines():
        words = line.replace(",", " ").split()
        if len(words) < 5 or words[0] != "Node" or words[2] != "zone":
            continue
        zones.append((int(words[1]), words[3], [int(w) for w in words[4:]]))
    return zones


def large_free_bytes(zones, page_size=PAGE_SIZE, min_order=LARGE_ORDER):
    """Free memory held in blocks of at least 2^min_order pages, over every node and zone."""
    return sum(count * (page_size << order)
               for _, _, counts in zones
               for order, count in enumerate(counts) if order >= min_order)


def parse_flat_keyed(text):
    """{key: int} of "key value" lines (a control group's memory.stat)."""
    fields = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[1].isdigit():
            fields[words[0]] = int(words[1])
    return fields


def per_cpu_free_pages(zoneinfo_text):
    """Pages on the per-CPU free lists of every zone (the "count" of each
    pageset in /proc/zoneinfo). MemFree does not count them."""
    return sum(int(count) for count in re.findall(r"^\s+count:\s+(\d+)\s*$", zoneinfo_text, re.MULTILINE))


def managed_pages(zoneinfo_text):
    """Pages the page allocator manages, over every zone. A kernel that
    brings memory into use lazily counts the rest in MemTotal and MemFree
    before any zone has it."""
    return sum(int(count) for count in re.findall(r"^\s+managed\s+(\d+)\s*$", zoneinfo_text, re.MULTILINE))


def smaps_mappings(smaps_text):
    """(start, end, bytes of anonymous huge pages) of each mapping in a
    process's /proc/PID/smaps."""
    for block in re.split(r"^(?=[0-9a-f]+-[0-9a-f]+ )", smaps_text, flags=re.MULTILINE):
        bounds = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", block)
        huge = re.search(r"^AnonHugePages:\s+(\d+) kB", block, re.MULTILINE)
        if bounds and huge:
            yield int(bounds[1], 16), int(bounds[2], 16), int(huge[1]) * 1024


def anon_huge_bytes(start, end, smaps_text):
    """Bytes of anonymous huge pages in the mappings that lie in [start, end)."""
    return sum(huge for first, last, huge in smaps_mappings(smaps_text) if start <= first and last <= end)


def unaccounted_bytes(meminfo):
    """MemTotal less everything /proc/meminfo puts on a list of its own."""
    return meminfo["MemTotal"] - sum(meminfo.get(name, 0) for name in ACCOUNTED)


def sample_from(meminfo_text, buddyinfo_text, page_size=PAGE_SIZE):
    fields = parse_meminfo(meminfo_text)
    return {
        "free_mib": fields["MemFree"] / MIB,
        "available_mib": fields["MemAvailable"] / MIB,
        "cached_mib": fields["Cached"] / MIB,
        "anon_mib": fields["AnonPages"] / MIB,
        "large_free_mib": large_free_bytes(parse_buddyinfo(buddyinfo_text), page_size) / MIB,
    }


def read_sample():
    with open("/proc/meminfo") as meminfo, open("/proc/buddyinfo") as buddyinfo:
        return sample_from(meminfo.read(), buddyinfo.read())


def read_meminfo():
    with open("/proc/meminfo") as meminfo:
        return parse_meminfo(meminfo.read())
