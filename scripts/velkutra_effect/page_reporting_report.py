"""The page-reporting study's output: every sample as CSV, a summary of each
window as text and Markdown, and a plot of free memory after the runs."""
import csv
import statistics
import subprocess

COLUMNS = ["setting", "order", "run", "phase", "time_s", "free_mib", "per_cpu_mib", "unaccounted_mib", "reported_mib",
           "large_free_mib", "unmanaged_mib"]
BACK_WITHIN_MIB = 64  # free memory counts as back within this much of what it was before the run


def summarize(samples, touch_ms):
    """The figures of one window (MiB and seconds)."""
    before = [s for s in samples if s["phase"] == "before"]
    after = [s for s in samples if s["phase"] == "after"]
    first, last, base = after[0], after[-1], before[-1]
    back = next((s["time_s"] for s in after if s["free_mib"] >= base["free_mib"] - BACK_WITHIN_MIB), None)
    drained = next((s["time_s"] for s in after if s["per_cpu_mib"] <= base["per_cpu_mib"] + BACK_WITHIN_MIB), None)
    reported = None
    if base["reported_mib"] is not None:
        reported = last["reported_mib"] - first["reported_mib"]
    return {"free": (base["free_mib"], first["free_mib"], last["free_mib"]),
            "base": base,
            "per_cpu": (base["per_cpu_mib"], first["per_cpu_mib"], last["per_cpu_mib"]),
            "elsewhere": first["unaccounted_mib"] - first["per_cpu_mib"],
            "back_s": back, "drained_s": drained, "reported": reported, "seconds": last["time_s"], "touch_ms": touch_ms}


def arrow(values):
    return " → ".join(f"{value:.0f}" for value in values)


def seconds(value, limit):
    return f"{value:.1f} s" if value is not None else f"not within {limit:.0f} s"


def touch(milliseconds):
    first, again = milliseconds
    return f"{first:.0f} ms, again {again:.0f} ms"


def rows(windows):
    for label, order, repetition, samples, touch in windows:
        yield label, order, repetition, summarize(samples, touch)


def text(windows):
    lines = []
    for label, order, repetition, figures in rows(windows):
        lines += [f"== page reporting {label} (order {order}), run {repetition}",
                  f"  free                       {arrow(figures['free'])} MiB (before, first after, last)",
                  f"  on the per-CPU free lists  {arrow(figures['per_cpu'])} MiB",
                  f"  on no list, less per-CPU   {figures['elsewhere']:.0f} MiB",
                  f"  free back (within {BACK_WITHIN_MIB} MiB)  {seconds(figures['back_s'], figures['seconds'])}",
                  f"  per-CPU lists back (within {BACK_WITHIN_MIB} MiB)  "
                  f"{seconds(figures['drained_s'], figures['seconds'])}",
                  "  reported to the host after the run  "
                  + (f"{figures['reported']:.0f} MiB" if figures["reported"] is not None else "(no counter)"),
                  f"  populating 512 MiB then    {touch(figures['touch_ms'])}"]
    return "\n".join(lines) + "\n"


def markdown(windows):
    lines = ["| page reporting | run | free: before → first after → last (MiB) | per-CPU lists (MiB) | "
             "free back after | per-CPU lists back after | on no list, less per-CPU (MiB) | "
             "reported to the host after the run | populating 512 MiB at the end |",
             "|---|---|---|---|---|---|---|---|---|"]
    by_setting = {}
    for label, order, repetition, figures in rows(windows):
        reported = f"{figures['reported']:.0f} MiB" if figures["reported"] is not None else "no counter"
        lines.append(f"| {label} (order {order}) | {repetition} | {arrow(figures['free'])} | "
                     f"{arrow(figures['per_cpu'])} | {seconds(figures['back_s'], figures['seconds'])} | "
                     f"{seconds(figures['drained_s'], figures['seconds'])} | {figures['elsewhere']:.0f} | "
                     f"{reported} | {touch(figures['touch_ms'])} |")
        by_setting.setdefault(f"{label} (order {order})", []).append(figures)
    lines += ["", "| page reporting | median reported after the run | median time to populate 512 MiB, "
                  "and again |", "|---|---|---|"]
    for setting, figures in by_setting.items():
        reported = [f["reported"] for f in figures if f["reported"] is not None]
        median_reported = f"{statistics.median(reported):.0f} MiB" if reported else "no counter"
        medians = tuple(statistics.median(f["touch_ms"][n] for f in figures) for n in (0, 1))
        lines.append(f"| {setting} | {median_reported} | {touch(medians)} |")
    lines += ["", "![page reporting](page-reporting.png)", "",
              "Raw data: [every sample](page-reporting.csv), [each window summed up](page-reporting.txt)."]
    return "\n".join(lines) + "\n"


def write_csv(path, windows):
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, COLUMNS, extrasaction="ignore")
        writer.writeheader()
        for *_, samples, _ in windows:
            for sample in samples:
                writer.writerow({k: (f"{v:.3f}" if isinstance(v, float) else v) for k, v in sample.items()})


def plot(path, csv_path, windows):
    """One panel per setting: the change in free memory, on the per-CPU lists
    and reported to the host since the last sample before the run, against
    the time from the run's end, each run a colour."""
    settings = list(dict.fromkeys(label for label, *_ in windows))
    script = [f"set terminal pngcairo size 1000,{360 * len(settings)} font ',10'", f"set output '{path}'",
              "set datafile separator ','", f"set multiplot layout {len(settings)},1",
              "set xlabel 'seconds from the end of the run'", "set ylabel 'MiB since before the run'", "set grid",
              "set key outside right noenhanced"]
    lines = [(6, "free", "lw 2"), (7, "per-CPU lists", "dt 2"), (9, "reported", "dt 3")]
    for label in settings:
        plots = []
        for window_label, order, repetition, samples, _ in windows:
            if window_label != label:
                continue
            base = summarize(samples, (0, 0))["base"]
            for column, name, style in lines:
                start = base[COLUMNS[column - 1]] or 0
                keep = f'(strcol(1) eq "{label}" && $3 == {repetition} ? ${column} - {start:.3f} : NaN)'
                plots.append(f"'{csv_path}' every ::1 using 5:{keep} with lines {style} lc {repetition} "
                             f"title '{name}, run {repetition}'")
        script += [f"set title 'page reporting {label}' noenhanced",
                   "set arrow 1 from 0,graph 0 to 0,graph 1 nohead lc 'black' dt 2",
                   "plot " + ", ".join(plots)]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def write_study(out, windows, header=""):
    out.mkdir(parents=True, exist_ok=True)
    write_csv(out / "page-reporting.csv", windows)
    plot(out / "page-reporting.png", out / "page-reporting.csv", windows)
    summary = text(windows)
    (out / "page-reporting.txt").write_text(summary)
    (out / "page-reporting.md").write_text((header + "\n" if header else "") + markdown(windows))
    print(summary, end="")
    print(f"wrote {out}/page-reporting.csv, .txt, .md and .png")
