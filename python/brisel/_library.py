"""Finding libbrisel, opening it with ctypes and declaring its six C functions."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Optional

from .errors import BriselError

LIBRARY_ENV = "BRISEL_LIBRARY"


def library_file_name() -> str:
    if sys.platform == "win32":
        return "brisel.dll"
    if sys.platform == "darwin":
        return "libbrisel.dylib"
    return "libbrisel.so"


def candidate_paths() -> list[Path]:
    """The places the library is looked for, in order.

    BRISEL_LIBRARY, when set, is the only one: a path that names no usable library is a
    mistake to report, not a reason to pick up some other build.
    """
    explicit = os.environ.get(LIBRARY_ENV, "")
    if explicit:
        return [Path(explicit)]
    package_dir = Path(__file__).resolve().parent
    paths = [package_dir / library_file_name()]
    # Used straight from the source tree (python/brisel/), the build directory is near by.
    source_root = package_dir.parent.parent
    if (source_root / "include" / "brisel.h").is_file():
        paths.append(source_root / "build" / library_file_name())
    return paths


class Library:
    """An opened libbrisel: where it came from and its six functions, declared for ctypes."""

    def __init__(self, path: Path, cdll: ctypes.CDLL) -> None:
        self.path = path
        # Every string argument is a NUL-terminated UTF-8 byte string or None (read as "").
        text = ctypes.c_char_p
        self.last_error = cdll.brisel_last_error
        self.last_error.argtypes = []
        self.last_error.restype = text  # copied into bytes at once; valid until the next call
        self.load = cdll.brisel_load
        self.load.argtypes = [text, ctypes.c_uint64]
        self.load.restype = ctypes.c_int32
        self.init = cdll.brisel_init
        self.init.argtypes = [text, text, text]
        self.init.restype = ctypes.c_int32
        self.reset = cdll.brisel_reset
        self.reset.argtypes = []
        self.reset.restype = None
        self.complete = cdll.brisel_complete
        self.complete.argtypes = [text, ctypes.c_int32, ctypes.POINTER(ctypes.c_char),
                                  ctypes.c_int32]
        self.complete.restype = ctypes.c_int32
        self.embed = cdll.brisel_embed
        self.embed.argtypes = [text, ctypes.POINTER(ctypes.c_float), ctypes.c_int32]
        self.embed.restype = ctypes.c_int32
        self._cdll = cdll  # keeps the library mapped while the function objects live

    def error_text(self) -> str:
        message: Optional[bytes] = self.last_error()
        return (message or b"").decode("utf-8", "replace")


def open_library(paths: list[Path]) -> Library:
    """Opens the first of `paths` that exists; raises BriselError naming every path tried."""
    tried: list[str] = []
    for path in paths:
        if not path.is_file():
            tried.append(f"{path} (no such file)")
            continue
        # The first file found is the one meant: a broken build is reported, not skipped.
        try:
            return Library(path, ctypes.CDLL(str(path)))
        except OSError as error:
            reason = f"cannot be opened: {error}"
        except AttributeError as error:
            reason = f"is not libbrisel: {error}"
        tried.append(f"{path} ({reason})")
        break
    raise BriselError(f"libbrisel could not be loaded; tried: {'; '.join(tried) or 'nothing'}. "
                      f"Set {LIBRARY_ENV} to the path of {library_file_name()}.")


_opened: Optional[Library] = None
_open_lock = threading.Lock()


def library() -> Library:
    """The process's one libbrisel, opened on first use.

    It holds the process-wide model, so once opened it stays: later changes of BRISEL_LIBRARY
    do not switch libraries under existing engines. A failure is not remembered.
    """
    global _opened
    with _open_lock:
        if _opened is None:
            _opened = open_library(candidate_paths())
        return _opened
