"""Process settings that training needs on a small CPU machine."""

from __future__ import annotations

import ctypes
import ctypes.util
import time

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


def bfloat16_products_pay(rows: int = 2048, repeats: int = 8) -> bool:
    """True when this CPU multiplies bfloat16 matrices clearly faster than float32 ones (it has
    bfloat16 instructions). Without them torch emulates bfloat16 and training would only lose."""
    a, b = torch.randn(rows, 256), torch.randn(256, 1024)

    def fastest(x: torch.Tensor, y: torch.Tensor) -> float:
        best = float("inf")
        for _ in range(repeats):
            started = time.perf_counter()
            torch.mm(x, y)
            best = min(best, time.perf_counter() - started)
        return best

    return fastest(a.bfloat16(), b.bfloat16()) * 1.5 < fastest(a, b)
