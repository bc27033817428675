"""The memory-effect experiment as a package, one module per concern, laid
out as measurement tools usually are: collectors (procfs), scenarios
(states), a runner (measure) and reporters (reports, plots).

  shared        units, the page size, the error that stops the experiment
  procfs        readers of /proc/meminfo, buddyinfo, zoneinfo and memory.stat
  resources     cache files and memory control groups, removed whatever happens
  sizing        how large the states' files and regions are
  states        the states of memory, one class each, registered with @state
  fragmenting   the fragmented state's helper, and the free 2 MiB blocks it takes
  probe         the stall probe and the figures of its wake-ups
  first_write   the machine trait that decides what huge pages cost: first writes per GiB
  program       the methods: runs of velkutra in huge pages and in 4 KiB blocks (refused
                ones told apart) and the kernel's tools
  processes     starting processes that die with the experiment
  settings      kernel settings (proactive compaction, huge pages) changed for the measurement and put back
  measure       the measuring loop
  reports       CSV, text and Markdown tables
  rounds        medians over sessions, grouped by their huge-page settings
  plots         the PNG per state, with the probe's panel below each method's
  page_reporting         where freed memory goes on a VM with free page reporting
  page_reporting_report  its CSV, tables and plot
  pressure      memory pressure (PSI) and the refaults of evicted pages, machine and group
  neighbour     what a run costs a neighbour's hot set of files: windows before, during, after
  neighbour_figures  the reader's lines and the counters beside them, summed per window
  neighbour_report   its CSVs and tables
  next_program  what a run gains the program started after it, in the fragmented state
  next_program_report  its CSV and tables
  tools         the small C programs the studies time with (the reader, the client), built
                on first use; numpy_client.py, a real program that asks for huge pages
  publish       the output into docs/data/STUDY/ and its pages
  cli           the command line

The names below are what the tests and other scripts use."""
from .measure import before_after
from .probe import parse_probe, percentile, probe_figures
from .procfs import (large_free_bytes, parse_buddyinfo, parse_flat_keyed, parse_meminfo, per_cpu_free_pages,
                     sample_from, unaccounted_bytes)
from .shared import ExperimentError
from .sizing import cache_size_bytes, full_cache_bytes, memory_budget

__all__ = ["ExperimentError", "before_after", "cache_size_bytes", "full_cache_bytes", "large_free_bytes",
           "memory_budget", "parse_buddyinfo", "parse_flat_keyed", "parse_meminfo", "parse_probe", "per_cpu_free_pages",
           "percentile", "probe_figures", "sample_from", "unaccounted_bytes"]
