"""Process settings that training needs on a small CPU machine."""

from __future__ import annotations

import ctypes
import ctypes.util

import torch

# glibc mallopt parameters.
_M_TRIM_THRESHOLD = -1
_M_TOP_PAD = -2
_M_MMAP_THRESHOLD = -3
_LARGEST_HEAP_BLOCK = 32 << 20  # glibc's ceiling for the mmap threshold on 64-bit


def prepare_training(threads: int) -> None:
    """Sets the thread count and keeps freed memory in the process. glibc hands every large
    block back to the system when it is freed, so each training step would pay page faults
    for every big activation again (about 150 ms per 80 MB on these machines); blocks up to
    32 MB are kept instead, which is why the loss is computed in chunks below that size."""
    torch.set_num_threads(threads)
    name = ctypes.util.find_library("c")
    if name is None:
        return
    try:
        libc = ctypes.CDLL(name)
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return  # not glibc: nothing to tune
    mallopt(_M_MMAP_THRESHOLD, _LARGEST_HEAP_BLOCK)
    mallopt(_M_TRIM_THRESHOLD, 1 << 30)
    mallopt(_M_TOP_PAD, 64 << 20)
