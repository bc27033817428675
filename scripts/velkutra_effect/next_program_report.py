"""The next-program study's output: a row per client as CSV
(next-program.csv) and the tables as text and Markdown, medians over the
repetitions with each repetition's figure beside them."""
import csv
import statistics

from .neighbour_report import LABELS

COLUMNS = ["setting", "client", "method", "new_cache_mib", "repetition", "huge_mib", "touch_ms", "ns_per_access",
           "large_before_mib", "large_after_mib", "large_at_client_mib", "worst_some_avg10"]
CLIENT_LABELS = {"ours": "our client (a random cycle, one access per page)",
                 "numpy": "numpy (np.ones, then np.take of one element per page in a random order)"}


def write_csv(path, rows):
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, COLUMNS, extrasaction="ignore")
        writer.writeheader()
        for row in rows:
            writer.writerow({k: (f"{v:.3f}" if isinstance(v, float) else ("" if v is None else v))
                             for k, v in row.items()})


def grouped(rows):
    """{(setting, client, new cache): {method: [rows]}}, in the order measured."""
    tables = {}
    for row in rows:
        key = (row["setting"], row["client"], row["new_cache_mib"])
        tables.setdefault(key, {}).setdefault(row["method"], []).append(row)
    return tables


def median_and_each(rows, name, form):
    values = [row[name] for row in rows if row[name] is not None]
    if not values:
        return "–"
    each = f" ({', '.join(form(value) for value in values)})" if len(values) > 1 else ""
    return f"**{form(statistics.median(values))}**{each}"


def markdown(rows, client_mib, stem="next-program"):
    lines = []
    for (setting, client, new_cache), methods in grouped(rows).items():
        after = f", {new_cache} MiB of new file data written before it" if new_cache else ""
        lines += [f"#### {setting}: {CLIENT_LABELS.get(client, client)}{after}", "",
                  f"Medians over the repetitions (each). The client maps {client_mib} MiB advised for huge pages; "
                  "free in 2 MiB runs as the method ended and as the client started.", "",
                  f"| before the client | runs | in huge pages (MiB of {client_mib}) | start-up (ms) | "
                  "per access (ns) | free in 2 MiB runs: before → after the method → at the client (MiB) | "
                  "worst some avg10 during the method |",
                  "|---|---|---|---|---|---|---|"]
        for method, group in methods.items():
            free = " → ".join(f"{statistics.median(row[name] for row in group):.0f}"
                              for name in ("large_before_mib", "large_after_mib", "large_at_client_mib"))
            lines.append(f"| {LABELS.get(method, method)} | {len(group)} | "
                         f"{median_and_each(group, 'huge_mib', lambda v: f'{v:.0f}')} | "
                         f"{median_and_each(group, 'touch_ms', lambda v: f'{v:.0f}')} | "
                         f"{median_and_each(group, 'ns_per_access', lambda v: f'{v:.0f}')} | {free} | "
                         f"{median_and_each(group, 'worst_some_avg10', lambda v: f'{v:.2f} %')} |")
        lines.append("")
    lines.append(f"Raw data: [every client]({stem}.csv).")
    return "\n".join(lines) + "\n"


def text(rows):
    return "".join(f"== {row['setting']}, {row['client']} after {row['method']}, {row['new_cache_mib']} MiB new cache, "
                   f"repetition {row['repetition']}: {row['huge_mib']:.0f} MiB in huge pages, start-up "
                   f"{row['touch_ms']:.0f} ms, {row['ns_per_access']:.1f} ns per access; free in 2 MiB runs "
                   f"{row['large_before_mib']:.0f} -> {row['large_after_mib']:.0f} -> {row['large_at_client_mib']:.0f}"
                   " MiB\n" for row in rows)


def write_study(out, rows, header="", client_mib=1024, stem="next-program"):
    """Writes STEM.csv, STEM.txt and STEM.md into out."""
    out.mkdir(parents=True, exist_ok=True)
    write_csv(out / f"{stem}.csv", rows)
    summary = text(rows)
    (out / f"{stem}.txt").write_text(summary)
    (out / f"{stem}.md").write_text((header + "\n" if header else "") + markdown(rows, client_mib, stem))
    print(summary, end="")
    print(f"wrote {out}/{stem}.csv, {stem}.txt and {stem}.md")
