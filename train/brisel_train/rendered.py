"""Conversations as the engine renders them (`brisel render`), ready for training: token ids,
the mask of ids the model writes, and the decisions the three-way head must make."""

from __future__ import annotations

import json
import subprocess
import tempfile
from array import array
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import torch

CALL, EMPTY, ANSWER = 0, 1, 2  # the three-way head's outputs, in the engine's order


@dataclass
class Example:
    # Rendered examples hold these as compact arrays: as lists of Python ints 40 M ids
    # would take about 2 GB.
    ids: Sequence[int]
    mask: Sequence[int]
    # (position, outcome): after the last id of each user input the head decides how to reply.
    decisions: list[tuple[int, int]] = field(default_factory=list)
    # With embedding ids: what the engine embeds for each declared tool and each user input.
    tool_ids: list[list[int]] | None = None
    input_ids: list[list[int]] | None = None
    line: int = 0  # the conversation's line in the rendered input, from 1
    turn_ranges: list[list[int]] = field(default_factory=list)  # per input turn, [start, end) in ids
    # For the score head trained with the network: 1 when the call list that ends the example is
    # right, 0 when wrong, -1 for none. A judged example teaches no ids (its mask is all zero).
    score: int = -1


def decisions_of(conversation: dict, turn_ranges: list[list[int]]) -> list[tuple[int, int]]:
    inputs = [i for i, t in enumerate(conversation["turns"]) if t["role"] in ("user", "tool")]
    out = []
    for (start, end), index in zip(turn_ranges, inputs):
        turns = conversation["turns"]
        if turns[index]["role"] != "user" or index + 1 >= len(turns) or end <= start:
            continue
        reply = turns[index + 1]
        outcome = ANSWER if "answer" in reply else CALL if reply.get("calls") else EMPTY
        out.append((end - 1, outcome))
    return out


def render(program: Path, model: Path, conversations: list[dict],
           embedding_ids: bool = False) -> tuple[list[Example], list[str]]:
    """Renders conversations through the engine; gives the examples and the engine's messages
    for the lines it refused (those are left out). Each example's `line` - 1 indexes
    `conversations`."""
    command = [str(program), "render", "--model", str(model)] + (["--embedding-ids"] if embedding_ids else [])
    examples = []
    # Input and messages go through files and the output is read line by line, so that the
    # whole rendered text is never held at once.
    with tempfile.TemporaryFile("w+", encoding="utf-8") as given, tempfile.TemporaryFile("w+", encoding="utf-8") as messages:
        for c in conversations:
            given.write(json.dumps(c) + "\n")
        given.seek(0)
        with subprocess.Popen(command, stdin=given, stdout=subprocess.PIPE, stderr=messages, text=True,
                              encoding="utf-8") as done:
            assert done.stdout is not None
            for line in done.stdout:
                r = json.loads(line)
                conversation = conversations[r["line"] - 1]
                examples.append(Example(array("i", r["ids"]), array("b", r["mask"]),
                                        decisions_of(conversation, r["turns"]), r.get("tool_ids"),
                                        r.get("input_ids"), r["line"], r["turns"]))
            try:
                done.wait(timeout=3600)
            except subprocess.TimeoutExpired:
                done.kill()
                raise RuntimeError("brisel render did not finish within an hour") from None
        messages.seek(0)
        stderr = messages.read()
    if done.returncode not in (0, 1):
        raise RuntimeError(f"brisel render failed: {stderr.strip()[:2000]}")
    return examples, stderr.splitlines()


def read_conversations(path: Path) -> list[dict]:
    out = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        if line.strip():
            try:
                out.append(json.loads(line))
            except json.JSONDecodeError as e:
                raise ValueError(f"{path}:{number}: {e}") from None
    return out


@dataclass
class Batch:
    ids: torch.Tensor  # [B, T], right-padded with id 0
    mask: torch.Tensor  # [B, T] bool, real tokens
    weights: torch.Tensor  # [B, T] float, 1 where the model writes the id
    ends: torch.Tensor  # [B, K] decision positions (padded with 0)
    outcomes: torch.Tensor  # [B, K] outcomes, -1 for padding
    tokens: int
    scores: torch.Tensor | None = None  # [B] score labels (-1: none), when any example has one
    lasts: torch.Tensor | None = None  # [B, 1] each row's last position


def make_batch(examples: list[Example]) -> Batch:
    length = max(len(e.ids) for e in examples)
    k = max(1, max(len(e.decisions) for e in examples))
    ids = torch.zeros(len(examples), length, dtype=torch.long)
    mask = torch.zeros(len(examples), length, dtype=torch.bool)
    weights = torch.zeros(len(examples), length)
    ends = torch.zeros(len(examples), k, dtype=torch.long)
    outcomes = torch.full((len(examples), k), -1, dtype=torch.long)
    for i, e in enumerate(examples):
        n = len(e.ids)
        ids[i, :n] = torch.tensor(e.ids)
        mask[i, :n] = True
        weights[i, :n] = torch.tensor(e.mask, dtype=torch.float32)
        for j, (position, outcome) in enumerate(e.decisions):
            ends[i, j] = position
            outcomes[i, j] = outcome
    scores = lasts = None
    if any(e.score >= 0 for e in examples):
        scores = torch.tensor([e.score for e in examples], dtype=torch.float32)
        lasts = torch.tensor([[len(e.ids) - 1] for e in examples])
    return Batch(ids, mask, weights, ends, outcomes, int(mask.sum()), scores, lasts)


def batches(examples: list[Example], tokens_per_batch: int, generator: torch.Generator) -> list[list[Example]]:
    """Length-bucketed batches of about tokens_per_batch ids (padding included), in random
    order: similar lengths share a batch, so little compute goes to padding."""
    order = sorted(range(len(examples)), key=lambda i: (len(examples[i].ids), int(torch.randint(1 << 30, (1,), generator=generator))))
    out: list[list[Example]] = []
    current: list[Example] = []
    for i in order:
        e = examples[i]
        if current and len(e.ids) * (len(current) + 1) > tokens_per_batch:
            out.append(current)
            current = []
        current.append(e)
    if current:
        out.append(current)
    shuffled = torch.randperm(len(out), generator=generator).tolist()
    return [out[i] for i in shuffled]
