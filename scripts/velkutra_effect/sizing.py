"""How large the states' cache files and regions are, from the memory and
disk there is."""
from .shared import MIB, ExperimentError

FULL_FREE_SHARE = 0.02  # the full state fills the cache until about this much is free (under 3 %)
DISK_MARGIN = 1024 * MIB  # disk always left free


def cache_size_bytes(meminfo, free_disk, requested_mib=None):
    """How much page cache to fill: a quarter of physical memory, at most half
    of what is available, leaving a GiB of disk; or what the user asked for,
    within the same bounds."""
    total, available = meminfo["MemTotal"], meminfo["MemAvailable"]
    bound = min(available // 2, max(0, free_disk - 1024 * MIB))
    wanted = requested_mib * MIB if requested_mib is not None else total // 4
    return max(0, min(wanted, bound)) // MIB * MIB


def full_cache_bytes(total, free, free_disk, folder):
    """The cache file of the full state: what brings free memory down to
    FULL_FREE_SHARE of the total. Refuses when the disk cannot hold it."""
    size = max(0, int(free - FULL_FREE_SHARE * total)) // MIB * MIB
    needed = size + DISK_MARGIN
    if free_disk < needed:
        raise ExperimentError(f"the full state needs {needed / (1024 * MIB):.1f} GiB of disk in {folder}, "
                              f"which has {free_disk / (1024 * MIB):.1f} GiB free (use --dir)")
    return size


def memory_budget(meminfo, group_limit=None, group_usage=None):
    """(total, free) bytes as this process can have them: the machine's, lowered
    to the limit of its own memory control group when it has one."""
    total, free = meminfo["MemTotal"], meminfo["MemFree"]
    if group_limit is not None and group_limit < total:
        total = group_limit
        free = min(free, max(0, group_limit - (group_usage or 0)))
    return total, free
