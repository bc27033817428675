"""The neighbour study's output: a row per window as CSV (neighbour.csv),
every interval of the reader and every sample of the kernel's counters
(neighbour-reads.csv, neighbour-samples.csv), and the tables as text and
Markdown, each cell the range over the repetitions."""
import csv

from .neighbour_figures import percentile_us
from .reports import METHOD_LABELS

WINDOW_COLUMNS = ["where", "cache", "method", "repetition", "window", "seconds", "reads_per_s", "slow", "p99_us",
                  "refault_file", "refault_anon", "group_refault_file", "group_refault_anon", "some_ms_per_s",
                  "full_ms_per_s", "group_some_ms_per_s", "group_full_ms_per_s", "worst_some_avg10",
                  "group_worst_some_avg10", "cached_before_mib", "cached_after_mib", "free_before_mib", "churned_mib",
                  "huge_mib"]
LABELS = dict(METHOD_LABELS, nothing="nothing running", velkutra="velkutra, in huge pages",
              velkutra_4k="velkutra in 4 KiB blocks", velkutra_guarded="velkutra with its guard")


def cell(value):
    return f"{value:.3f}" if isinstance(value, float) else ("" if value is None else value)


def write_windows(path, rows):
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, WINDOW_COLUMNS, extrasaction="ignore")
        writer.writeheader()
        for where, cache, method, repetition, figures, *_ in rows:
            for window, values in figures.items():
                writer.writerow({name: cell(value) for name, value in dict(
                    values, where=where, cache=cache, method=method, repetition=repetition, window=window).items()})


def write_reads(path, rows):
    """Each interval of the reader, timed from the method's start."""
    with open(path, "w", newline="") as out:
        out.write("where,cache,method,repetition,time_s,reads,slow,p99_us\n")
        for where, cache, method, repetition, _, _, intervals, origin in rows:
            for interval in intervals[1:]:
                p99 = percentile_us(interval.buckets)
                out.write(f"{where},{cache},{method},{repetition},{interval.end - origin:.3f},{interval.reads},"
                          f"{interval.slow},{cell(p99)}\n")


def write_samples(path, rows):
    """Each sample of the counters, timed from the method's start; totals of stall time in µs."""
    def total(reading, kind):
        return "" if reading is None else int(reading[kind]["total"])

    def count(counters, name):
        return "" if counters is None else counters[name]

    with open(path, "w", newline="") as out:
        out.write("where,cache,method,repetition,time_s,refault_file,refault_anon,some_total_us,full_total_us,"
                  "group_refault_file,group_refault_anon,group_some_total_us,group_full_total_us,some_avg10\n")
        for where, cache, method, repetition, _, samples, _, origin in rows:
            for s in samples:
                avg10 = "" if s.pressure is None else s.pressure["some"]["avg10"]
                out.write(f"{where},{cache},{method},{repetition},{s.time - origin:.3f},"
                          f"{count(s.refaults, 'workingset_refault_file')},{count(s.refaults, 'workingset_refault_anon')},"
                          f"{total(s.pressure, 'some')},{total(s.pressure, 'full')},"
                          f"{count(s.group_refaults, 'workingset_refault_file')},"
                          f"{count(s.group_refaults, 'workingset_refault_anon')},"
                          f"{total(s.group_pressure, 'some')},{total(s.group_pressure, 'full')},{avg10}\n")


def span(values, form):
    """"a" or "a–b" over the repetitions' values, formatted; "–" where none is known."""
    known = [value for value in values if value is not None]
    if not known:
        return "–"
    low, high = form(min(known)), form(max(known))
    return low if low == high else f"{low}–{high}"


def rate(value):
    return f"{value / 1e6:.2f} M" if value >= 1e5 else f"{value / 1e3:.0f} k"


def number(value):
    return f"{value:,.0f}"


def microseconds(value):
    """A p99 with a decimal below 10 µs, where the reader's buckets are finer than a µs."""
    return f"{value:.1f}" if value < 10 else f"{value:.0f}"


def one_decimal(value):
    return f"{value:.1f}"


def through_windows(group, name, form, unit=""):
    """before → during → after of one figure, each a range over the repetitions."""
    return " → ".join(span([figures[window][name] for figures in group], form) for window in
                      ("before", "during", "after")) + unit


def grouped(rows):
    """{(where, cache): {method: [figures of each repetition]}}, in the order measured."""
    tables = {}
    for where, cache, method, _, figures, *_ in rows:
        tables.setdefault((where, cache), {}).setdefault(method, []).append(figures)
    return tables


def sentence(text):
    return f"{text[:1].upper()}{text[1:]}. " if text else ""


def markdown(rows, stem="neighbour", described=None):
    lines = []
    for (where, cache), methods in grouped(rows).items():
        in_group = where == "group"
        lines += [f"#### On the {'memory-limited group' if in_group else 'whole machine'}, the hot set "
                  f"{'read throughout' if cache == 'hot' else 'cached but read only after the run'}", "",
                  sentence((described or {}).get(where)) + "Before → during → after the method, each the range over its repetitions.", "",
                  "| method | runs | reads/s | slow reads (> 200 µs) | p99 | file refaults (machine) | "
                  + ("file refaults (group) | " if in_group else "")
                  + "pressure some / full (machine, ms/s) | worst some avg10 during (machine"
                  + (", group" if in_group else "") + ") | hot set cached before → after the method (MiB) | "
                  + f"free {'in the group ' if in_group else ''}as the windows began (MiB) | churned, of it in huge "
                  "pages (MiB) |",
                  "|---|---|---|---|---|---|" + ("---|" if in_group else "") + "---|---|---|---|---|"]
        for method, group in methods.items():
            pressure = " → ".join(
                f"{span([f[w]['some_ms_per_s'] for f in group], one_decimal)} / "
                f"{span([f[w]['full_ms_per_s'] for f in group], one_decimal)}" for w in ("before", "during", "after"))
            worst = span([f["during"]["worst_some_avg10"] for f in group], lambda v: f"{v:.2f} %")
            if in_group:
                worst += "; " + span([f["during"]["group_worst_some_avg10"] for f in group], lambda v: f"{v:.2f} %")
            cached = (span([f["during"]["cached_before_mib"] for f in group], number) + " → "
                      + span([f["during"]["cached_after_mib"] for f in group], number))
            lines.append(f"| {LABELS.get(method, method)} | {len(group)} | "
                         f"{through_windows(group, 'reads_per_s', rate)} | {through_windows(group, 'slow', number)} | "
                         f"{through_windows(group, 'p99_us', microseconds, ' µs')} | "
                         f"{through_windows(group, 'refault_file', number)} | "
                         + (f"{through_windows(group, 'group_refault_file', number)} | " if in_group else "")
                         + f"{pressure} | {worst} | {cached} | "
                         f"{span([f['during']['free_before_mib'] for f in group], number)} | "
                         f"{span([f['during']['churned_mib'] for f in group], number)}, "
                         f"{span([f['during']['huge_mib'] for f in group], number)} |")
        lines.append("")
    lines.append(f"Raw data: [each window]({stem}.csv), [every interval of the reader]({stem}-reads.csv), "
                 f"[every sample of the kernel's counters]({stem}-samples.csv).")
    return "\n".join(lines) + "\n"


def text(rows):
    lines = []
    for where, cache, method, repetition, figures, *_ in rows:
        lines.append(f"== neighbour on the {where}, cache {cache}, {method}, repetition {repetition}")
        for window, values in figures.items():
            shown = ", ".join(f"{name} {cell(value)}" for name, value in values.items() if value is not None)
            lines.append(f"  {window:7} {shown}")
    return "\n".join(lines) + "\n"


def write_study(out, rows, header="", stem="neighbour", described=None):
    """Writes STEM.csv, STEM-reads.csv, STEM-samples.csv, STEM.txt and STEM.md into out."""
    out.mkdir(parents=True, exist_ok=True)
    write_windows(out / f"{stem}.csv", rows)
    write_reads(out / f"{stem}-reads.csv", rows)
    write_samples(out / f"{stem}-samples.csv", rows)
    summary = text(rows)
    (out / f"{stem}.txt").write_text(summary)
    (out / f"{stem}.md").write_text((header + "\n" if header else "") + markdown(rows, stem, described))
    print(summary, end="")
    print(f"wrote {out}/{stem}.csv, {stem}-reads.csv, {stem}-samples.csv, {stem}.txt and {stem}.md")
