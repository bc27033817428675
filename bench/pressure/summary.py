"""The probe's figures of one round: the rates in the second before the
run's first commit (the baseline), what the run added over it, and the worst
window of each signal a guard could use."""
RUN_MIB = 32  # resident beyond this: the run holds blocks


def column(rows, name):
    from probe import HEADER
    index = HEADER.split(",").index(name)
    return [row[index] for row in rows]


def committed(rows):
    """MiB committed since the start, each sample: the growths of the resident size summed."""
    total, out, last = 0, [], 0
    for mib in column(rows, "resident_mib"):
        total += max(0, mib - last) if mib > RUN_MIB else 0
        last = mib
        out.append(total)
    return out


def worst(times, values, start, end, window):
    """The largest growth of values over any window of that length inside [start, end]."""
    best, left = 0, None
    for right, t in enumerate(times):
        if t < start or t > end:
            continue
        if left is None:
            left = right
        while times[left] < t - window:
            left += 1
        best = max(best, values[right] - values[left])
    return best


def report(state, index, rows, started, ended, reads, origin):
    times = column(rows, "time_s")
    resident = column(rows, "resident_mib")
    held = [i for i, mib in enumerate(resident) if mib > RUN_MIB]
    if not held:
        print(f"{state} {index}: the run held nothing")
        return
    first, last = held[0], held[-1]
    t0, t1 = times[first], times[last]
    base = next(i for i, t in enumerate(times) if t >= t0 - 1.0)
    span = t1 - t0
    refaults = [a + b for a, b in zip(column(rows, "refault_file"), column(rows, "refault_anon"))]
    series = {
        "refaults": refaults,
        "restores": [a + b for a, b in zip(column(rows, "restore_file"), column(rows, "restore_anon"))],
        "some_us": column(rows, "some_us"), "full_us": column(rows, "full_us"),
        "run_some_us": column(rows, "run_some_us"), "others_some_us": column(rows, "others_some_us"),
        "others_full_us": column(rows, "others_full_us"), "call_us": column(rows, "call_us"),
    }
    series["some_beyond_calls"] = [s - c for s, c in zip(series["some_us"], series["call_us"])]
    print(f"{state} round {index}: run {t0 - started:.2f} s after start, held {span:.2f} s,"
          f" committed {committed(rows)[last]} MiB")
    print(f"  {'signal':18} {'base/s':>9} {'run total':>10} {'run/s':>9} {'worst 0.1s':>10} {'worst 0.5s':>10}")
    for name, values in series.items():
        rate = (values[first] - values[base]) / max(1e-9, t0 - times[base])
        total = values[last] - values[first]
        print(f"  {name:18} {rate:9.0f} {total:10.0f} {total / span:9.0f}"
              f" {worst(times, values, t0, t1, 0.1):10.0f} {worst(times, values, t0, t1, 0.5):10.0f}")
    rate = (refaults[first] - refaults[base]) / max(1e-9, t0 - times[base])
    mib = committed(rows)
    for slack in (32, 128, 512):
        crossing = next((i for i in range(first, last + 1)
                         if refaults[i] - refaults[first] - rate * (times[i] - t0) > slack), None)
        if crossing is None:
            print(f"  refaults beyond baseline + {slack}: never")
            continue
        first_refault = next(i for i in range(first, last + 1) if refaults[i] > refaults[first] + rate * (times[i] - t0))
        print(f"  refaults beyond baseline + {slack}: at {times[crossing] - t0:.3f} s, {mib[crossing]} MiB committed"
              f" ({mib[crossing] - mib[first_refault]} MiB after the first refault beyond the rate)")
    if reads:
        buckets = [(float(t) - origin, int(n), int(s)) for t, n, s in reads]
        def rates(a, b):
            chosen = [(n, s) for t, n, s in buckets if a <= t < b]
            seconds = max(1e-9, len(chosen) * 0.1)
            return sum(n for n, _ in chosen) / seconds, sum(s for _, s in chosen) / seconds
        before, during = rates(t0 - 1.0, t0), rates(t0, t1)
        print(f"  neighbour reads/s {before[0]:.0f} -> {during[0]:.0f}, slow (>200 us)/s {before[1]:.0f} -> {during[1]:.0f}")
