"""The plot of a state: for each method a panel of memory over time and below
it the stall probe's wake-up delay on the same time axis, the method's start
and end marked in both, so a reader sees when the other programs suffered."""
import subprocess

WIDTH, SLOT_HEIGHT = 1000, 320  # pixels; one slot per method
LEFT, RIGHT = 0.08, 0.74  # the graphs' left and right edges, as shares of the width
PROBE_SHARE = 0.4  # of each slot, the probe's panel below the memory panel
PROBE_COLOUR = "#d62728"
MEMORY_LINES = [(3, "free", "#1f77b4", 2), (5, "cached", "#2ca02c", 2), (6, "anonymous (in use)", "#9467bd", 2),
                (7, "free in >= 2 MiB runs", "#ff7f0e", 1)]  # (column of STATE.csv, title, colour, width)


TITLE_PIXELS, AXIS_PIXELS, GAP_PIXELS = 30, 40, 6  # room for a slot's title, the time axis, between panels


def panel_edges(index, count):
    """(memory top, memory bottom, probe top, probe bottom) of the index-th
    method's slot, as shares of the height from the bottom."""
    pixel = 1 / (SLOT_HEIGHT * count)
    top, bottom = 1 - index / count, 1 - (index + 1) / count
    graphs_top, graphs_bottom = top - TITLE_PIXELS * pixel, bottom + AXIS_PIXELS * pixel
    split = graphs_bottom + (graphs_top - graphs_bottom) * PROBE_SHARE
    return graphs_top, split + GAP_PIXELS * pixel / 2, split - GAP_PIXELS * pixel / 2, graphs_bottom


def tick_step(largest):
    """A step of 1, 2 or 5 times a power of ten that gives the probe's axis at most four ticks."""
    steps = (mantissa * 10 ** exponent for exponent in range(-1, 7) for mantissa in (1, 2, 5))
    return next(step for step in steps if largest / step <= 4)


def method_script(index, count, state, method, result, csv_path, probe_path, baseline_worst):
    memory_top, memory_bottom, probe_top, probe_bottom = panel_edges(index, count)
    end_of_samples = result.samples[-1]["time_s"]
    shown = [late for time_s, late, _ in result.probe_rows if 0 <= time_s + result.probe_offset <= end_of_samples]
    condition = f'(strcol(1) eq "{method}" ? $%d : NaN)'
    memory = ", ".join(f"'{csv_path if n == 0 else ''}' every ::1 using 2:{condition % column} "
                       f"with lines lw {width} lc rgb '{colour}' title '{title}'"
                       for n, (column, title, colour, width) in enumerate(MEMORY_LINES))
    return [
        f"set xrange [0:{end_of_samples:.3f}]",
        "unset arrow",
        f"set arrow 1 from {result.start},graph 0 to {result.start},graph 1 nohead lc 'black' dt 2",
        f"set arrow 2 from {result.end},graph 0 to {result.end},graph 1 nohead lc 'black' dt 2",
        f"set tmargin at screen {memory_top:.4f}", f"set bmargin at screen {memory_bottom:.4f}",
        f"set title '{state}: {method}' noenhanced", "set format x ''", "unset xlabel", "set ylabel 'MiB'",
        "set autoscale y", "set ytics autofreq",
        f"plot {memory}",
        f"set tmargin at screen {probe_top:.4f}", f"set bmargin at screen {probe_bottom:.4f}",
        "unset title", "set format x '%g'", "set xlabel 'seconds' offset 0,0.5", "set ylabel 'probe late, ms'",
        "set yrange [0:*]", f"set ytics {tick_step(max(shown + [baseline_worst, 1.0]))}",
        f"plot '{probe_path}' every ::1 using ($2+{result.probe_offset:.4f}):{condition % 3} "
        f"with impulses lc rgb '{PROBE_COLOUR}' title 'wake-up delay', "
        f"{baseline_worst:.3f} with lines dt 3 lc 'black' title 'worst with nothing running'",
    ]


def plot(path, csv_path, probe_path, result):
    """Draws the StateResult into the PNG at path from its CSV files."""
    count = len(result.methods)
    script = [
        f"set terminal pngcairo size {WIDTH},{SLOT_HEIGHT * count} font ',10'",
        f"set output '{path}'",
        "set datafile separator ','",
        "set multiplot",
        f"set lmargin at screen {LEFT}", f"set rmargin at screen {RIGHT}",
        "set key outside right top noenhanced", "set grid", "set ytics nomirror",
    ]
    for index, (method, outcome) in enumerate(result.methods.items()):
        script += method_script(index, count, result.name, method, outcome, csv_path, probe_path,
                                result.baseline["late_worst"])
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
