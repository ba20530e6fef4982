"""Engine: a model loaded into libbrisel and the conversation inside it."""

from __future__ import annotations

import ctypes
import json
import os
import threading
from typing import Any, Optional, Union

from ._library import Library, library
from .errors import BriselError

ModelSource = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview]
JsonText = Optional[str]

# The library's state is process-wide and its calls must not overlap, so every call from any
# Engine in any thread holds this one lock.
_call_lock = threading.RLock()

# Advanced by every load that may destroy the current model; an Engine owns the model only
# while its own number is the current one.
_loaded_generation = 0

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_SHORTEST_IMAGE = 12  # shorter images are refused without touching the loaded model
_FIRST_CAPACITY = 1 << 16  # bytes; plenty for the documents of ordinary turns
_REPLACED = "this engine's model was replaced by a later Engine"


class Engine:
    """One .tarn model in libbrisel and the conversation held inside it.

    The library holds one model per process: a new Engine replaces the model of every earlier
    one, which from then on raises BriselError instead of talking to the new model. Calls of
    all engines are serialised by one lock, so an engine may be shared between threads; turns
    still run one at a time.
    """

    def __init__(self, model: ModelSource) -> None:
        """Loads `model`, a path to a .tarn file or its bytes (which the library copies)."""
        global _loaded_generation
        image = _model_image(model)
        self._lib: Library = library()
        self._capacity = _FIRST_CAPACITY
        # (input, budget) of every turn since the last init or reset; see _grow_and_retry.
        self._turns: list[tuple[Optional[bytes], int]] = []
        with _call_lock:
            if len(image) >= _SHORTEST_IMAGE:
                _loaded_generation += 1  # the old model is gone even when this load fails
            if self._lib.load(image, len(image)) != 0:
                raise BriselError(self._lib.error_text())
            self._generation = _loaded_generation

    def init(self, context: Union[dict, str, None] = None,
             tools: Union[list, tuple, str, None] = None,
             cache_path: Union[str, "os.PathLike[str]", None] = None) -> int:
        """Declares the context (a dict of device facts, or free text) and the tools (a list
        of declarations, or their JSON text); returns the static prefix's token count.

        `cache_path` names an optional file caching the tool embeddings of retrieval mode.
        """
        context_arg = _c_text(_json_text(context, (dict,), "context"), "context")
        tools_arg = _c_text(_json_text(tools, (list, tuple), "tools"), "tools")
        cache_arg = _c_path(cache_path)
        with _call_lock:
            self._check_current()
            count = self._lib.init(context_arg, tools_arg, cache_arg)
            if count < 0:
                raise BriselError(self._lib.error_text())
            self._turns.clear()
            return count

    def complete(self, text: Optional[str], max_tokens: int = 256) -> dict[str, Any]:
        """Runs one turn (the user's words, or a tool's JSON result right after a call) and
        returns its result document.

        A turn whose calls were truncated or malformed is a normal result ("success": false);
        only a library failure, such as a missing init, raises BriselError.
        """
        data = _c_text(text, "text")
        budget = _token_budget(max_tokens)
        with _call_lock:
            self._check_current()
            code, document = self._run_turn(data, budget)
            if code < 0:
                raise BriselError(_error_text(document) or self._lib.error_text())
            self._turns.append((data, budget))  # the turn is in the conversation now
            result = _parse_document(document)
            if result.get("type") == "error":
                raise BriselError(str(result.get("error") or self._lib.error_text()))
            return result

    def reset(self) -> None:
        """Returns the conversation to the state right after init."""
        with _call_lock:
            self._check_current()
            self._lib.reset()
            self._turns.clear()

    def embed(self, text: Optional[str]) -> list[float]:
        """The L2-normalised embedding of `text`; needs a model, not init."""
        data = _c_text(text, "text")
        with _call_lock:
            self._check_current()
            dimension = self._lib.embed(data, None, 0)
            if dimension < 0:
                raise BriselError(self._lib.error_text())
            vector = (ctypes.c_float * dimension)()
            if self._lib.embed(data, vector, dimension) != dimension:
                raise BriselError(self._lib.error_text() or "embedding failed")
        return list(vector)

    def _check_current(self) -> None:
        if self._generation != _loaded_generation:
            raise BriselError(_REPLACED)

    def _run_turn(self, data: Optional[bytes], budget: int) -> tuple[int, bytes]:
        """Runs the turn into a buffer large enough for its whole document."""
        capacity = self._capacity
        while True:
            buffer = ctypes.create_string_buffer(capacity)
            code = self._lib.complete(data, budget, buffer, capacity)
            document = buffer.value
            if code < 0 or len(document) < capacity - 1:
                self._capacity = capacity  # later turns start with the room this one needed
                return code, document
            capacity = self._grow_and_retry(capacity)

    def _grow_and_retry(self, capacity: int) -> int:
        """Makes room for a document that filled the buffer and may have been cut there.

        The library reports the token count, not the document's size, and running the input
        again would add the turn to the conversation a second time. Generation is
        deterministic, so the conversation is rebuilt instead: back to the state after init,
        then every earlier turn again, without a buffer. Returns the doubled capacity.
        """
        if capacity >= _INT32_MAX:
            raise BriselError("the result document does not fit in the largest buffer")
        self._lib.reset()
        for data, budget in self._turns:
            if self._lib.complete(data, budget, None, 0) < 0:
                raise BriselError(self._lib.error_text())
        return min(2 * capacity, _INT32_MAX)


def _model_image(model: ModelSource) -> bytes:
    if isinstance(model, bytes):
        return model
    if isinstance(model, (bytearray, memoryview)):
        return bytes(model)
    if isinstance(model, (str, os.PathLike)):
        with open(model, "rb") as file:
            return file.read()
    raise TypeError(f"model must be a path or bytes, not {type(model).__name__}")


def _json_text(value: Any, kinds: tuple[type, ...], what: str) -> JsonText:
    """JSON text for a declaration given as Python data; text and None pass unchanged."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, kinds):
        # NaN and infinities are not JSON: refuse them rather than send what the library
        # would misread.
        return json.dumps(value, ensure_ascii=False, allow_nan=False)
    raise TypeError(f"{what} has an unsupported type {type(value).__name__}")


def _c_text(value: Optional[str], what: str) -> Optional[bytes]:
    """UTF-8 bytes for a C string argument; None stays a null pointer (read as "")."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str or None, not {type(value).__name__}")
    return _without_nul(value.encode("utf-8"), what)


def _c_path(path: Union[str, "os.PathLike[str]", None]) -> Optional[bytes]:
    if path is None:
        return None
    return _without_nul(os.fsencode(path), "cache_path")


def _without_nul(data: bytes, what: str) -> bytes:
    # C reads up to the first NUL: everything after it would be dropped without a word.
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL character")
    return data


def _token_budget(max_tokens: int) -> int:
    if isinstance(max_tokens, bool) or not isinstance(max_tokens, int):
        raise TypeError(f"max_tokens must be an int, not {type(max_tokens).__name__}")
    # ctypes would wrap a value outside 32 bits; the library caps the budget at the model's
    # context and reads a negative one as 0, so clamping changes nothing else.
    return max(_INT32_MIN, min(_INT32_MAX, max_tokens))


def _parse_document(document: bytes) -> dict[str, Any]:
    try:
        result = json.loads(document.decode("utf-8", "replace"))
    except (ValueError, RecursionError) as error:
        raise BriselError(f"the result document is not readable JSON: {error}") from None
    if not isinstance(result, dict):
        raise BriselError("the result document is not a JSON object")
    return result


def _error_text(document: bytes) -> Optional[str]:
    """The "error" of an error document, or None when `document` is not one."""
    try:
        result = _parse_document(document)
    except BriselError:
        return None
    error = result.get("error")
    return error if result.get("type") == "error" and isinstance(error, str) else None
