"""The twin's plain greedy decoding, without the engine: its own three-way head picks the
largest outcome (no thresholds), the openers the engine forces are forced, and everything else
is the largest logit: no call decoder, no enumeration scoring, no argument repair. The
evaluation runs it beside the engine so that the engine's share of the result is visible."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import torch

from .model import KvCache, TwinModel

TURN_END, REASONING_START, REASONING_END, CALLS_START, CALLS_END = 5, 6, 7, 10, 11
ANSWER = 2  # the three-way head's third outcome


class Pieces:
    """Token texts from a vocabulary file (tools/vocab/pieces_*.jsonl), for decoding."""

    def __init__(self, path: Path):
        lines = path.read_text(encoding="utf-8").splitlines()
        self.eos = int(json.loads(lines[0]).get("eos_id", 2))
        self.pieces: list[tuple[int, str]] = []
        for line in lines[1:]:
            _, kind, text = json.loads(line)
            self.pieces.append((int(kind), text))
        self.newline = next((i for i, (kind, text) in enumerate(self.pieces) if kind == 4 and text == "<0x0A>"), -1)

    def decode(self, ids: list[int]) -> str:
        out = bytearray()
        for i in ids:
            if not 0 <= i < len(self.pieces):
                continue
            kind, text = self.pieces[i]
            if kind == 4 and text.startswith("<0x"):  # a byte of byte fallback
                out.append(int(text[3:5], 16))
            elif kind in (0, 3):  # ordinary pieces and the layout's own tokens
                out += text.replace("\u2581", " ").encode("utf-8")
        return out.decode("utf-8", errors="replace")


class Decoder:
    """One reply at a time: the prompt's run, then one id per step on a key/value cache."""

    def __init__(self, model: TwinModel, prompt: list[int]):
        self.model, self.cache, self.length = model, KvCache(), len(prompt)
        ids = torch.tensor([prompt])
        out = model(ids, cache=self.cache, keep_hidden="three_way" in model.heads)
        assert out.logits is not None
        self.logits = out.logits[0, -1]
        self.outcome = int(torch.argmax(model.probe("three_way", ids, out, torch.tensor([[len(prompt) - 1]]))[0, 0])) \
            if "three_way" in model.heads else ANSWER

    def feed(self, token: int) -> None:
        out = self.model(torch.tensor([[token]]), cache=self.cache)
        assert out.logits is not None
        self.logits = out.logits[0, -1]
        self.length += 1

    def until(self, stop: set[int], budget: int) -> list[int]:
        """Largest-logit ids up to and including one of `stop`, at most `budget` of them."""
        out: list[int] = []
        while len(out) < budget and self.length < self.model.config.cache_window:
            token = int(torch.argmax(self.logits))
            out.append(token)
            self.feed(token)
            if token in stop:
                break
        return out


def greedy_reply(model: TwinModel, prompt: list[int], max_tokens: int, pieces: Pieces) -> list[int]:
    """The ids of the twin's reply after `prompt` (which ends with the assistant opener): an
    answer, or, when its three-way head says call or empty list, the reasoning and the call
    list with the openers the engine would force."""
    with torch.no_grad():
        d = Decoder(model, prompt)
        stop = {TURN_END, pieces.eos}
        if d.outcome == ANSWER:
            return d.until(stop, max_tokens)
        out = [REASONING_START]
        d.feed(REASONING_START)
        out += d.until(stop | {REASONING_END}, max_tokens - 1)
        if out[-1] in stop or len(out) >= max_tokens:
            return out
        if pieces.newline >= 0:
            d.feed(pieces.newline)
        d.feed(CALLS_START)
        out.append(CALLS_START)
        return out + d.until(stop | {CALLS_END}, max_tokens - len(out))


def reply_of(ids: list[int], pieces: Pieces) -> tuple[str, list[dict[str, Any]] | None]:
    """("answer", None), ("call", calls) or ("malformed", None) for what the twin wrote."""
    if CALLS_START not in ids:
        return ("malformed" if REASONING_START in ids else "answer"), None
    start = ids.index(CALLS_START) + 1
    end = ids.index(CALLS_END, start) if CALLS_END in ids[start:] else len(ids)
    try:
        calls = json.loads(pieces.decode(ids[start:end]))
    except json.JSONDecodeError:
        return "malformed", None
    if not isinstance(calls, list) or not all(isinstance(c, dict) for c in calls):
        return "malformed", None
    return "call", calls
