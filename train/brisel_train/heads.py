"""The head phase: once the network has learnt the language of its tools, the probe heads learn
on its frozen hidden states, computed as the engine computes them (quantisation-aware).

- embedding head: contrastive, each request against the texts of every tool, so that the tool
  that serves it ranks first (retrieval mode keeps the five best);
- score head: whether the call list that ends a conversation is right, on call lists judged
  right or wrong (the document's confidence is capped by it);
- three-way head: refined on the decisions of the training conversations;

and then the three-way thresholds, calibrated on held-out requests."""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass
from typing import TextIO

import torch
import torch.nn.functional as F

from .data.schema_values import tool_name
from .model import TwinModel, TwinOutput
from .rendered import Example, batches, make_batch


@dataclass
class HeadSettings:
    minutes: float = 8.0
    peak_lr: float = 3e-3
    requests_per_step: int = 48
    judged_tokens: int = 4800  # per step, padding included
    decision_tokens: int = 2400
    temperature: float = 0.05  # of the contrastive softmax over cosine similarities
    seed: int = 1


@dataclass
class EmbeddingPairs:
    tools: list[list[int]]  # each distinct tool text's ids
    requests: list[list[int]]
    positives: list[int]  # per request, its tool's index in `tools`
    tool_names: list[str]

    def __len__(self) -> int:
        return len(self.requests)


def embedding_pairs(examples: list[Example], conversations: list[dict]) -> EmbeddingPairs:
    """Every user input that the next turn answers with calls, paired with each called tool."""
    index: dict[tuple[int, ...], int] = {}
    pairs = EmbeddingPairs([], [], [], [])
    for e in examples:
        c = conversations[e.line - 1]
        if e.tool_ids is None or e.input_ids is None or len(e.tool_ids) != len(c.get("tools", [])):
            continue
        by_name = {}
        for declaration, ids in zip(c["tools"], e.tool_ids):
            key = tuple(ids)
            if key not in index:
                index[key] = len(pairs.tools)
                pairs.tools.append(ids)
                pairs.tool_names.append(tool_name(declaration) or "?")
            by_name[tool_name(declaration)] = index[key]
        users = [i for i, t in enumerate(c["turns"]) if t["role"] == "user"]
        for ids, at in zip(e.input_ids, users):
            reply = c["turns"][at + 1] if at + 1 < len(c["turns"]) else {}
            for call in reply.get("calls") or []:
                if call["name"] in by_name:
                    pairs.requests.append(ids)
                    pairs.positives.append(by_name[call["name"]])
    return pairs


def padded(seqs: list[list[int]]) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """Right-padded ids, their mask and each row's last position."""
    length = max(len(s) for s in seqs)
    ids = torch.zeros(len(seqs), length, dtype=torch.long)
    mask = torch.zeros(len(seqs), length, dtype=torch.bool)
    for i, s in enumerate(seqs):
        ids[i, :len(s)] = torch.tensor(s)
        mask[i, :len(s)] = True
    return ids, mask, torch.tensor([[len(s) - 1] for s in seqs])


def frozen(model: TwinModel, ids: torch.Tensor, mask: torch.Tensor) -> TwinOutput:
    with torch.no_grad():
        return model(ids, mask=mask, logits=False, keep_hidden=True)


def embed(model: TwinModel, seqs: list[list[int]]) -> torch.Tensor:
    """Unit-length embeddings [N, r], as the engine normalises them."""
    ids, mask, ends = padded(seqs)
    out = model.probe("embedding", ids, frozen(model, ids, mask), ends, mask)[:, 0]
    return out / torch.sqrt((out * out).sum(dim=-1, keepdim=True) + 1e-12)


def score_logits(model: TwinModel, group: list[Example]) -> torch.Tensor:
    ids, mask, ends = padded([e.ids for e in group])
    return model.probe("score", ids, frozen(model, ids, mask), ends, mask)[:, 0, 0]


def decision_scores(model: TwinModel, b) -> tuple[torch.Tensor, torch.Tensor]:
    """The three-way head's outputs at every decision of a batch, and the outcomes due."""
    out = frozen(model, b.ids, b.mask)
    valid = b.outcomes >= 0
    return model.probe("three_way", b.ids, out, b.ends, b.mask)[valid], b.outcomes[valid]


class HeadTrainer:
    def __init__(self, model: TwinModel, pairs: EmbeddingPairs, judged: list[tuple[Example, bool]],
                 decisions: list[Example], settings: HeadSettings):
        self.model, self.pairs, self.judged, self.s = model, pairs, judged, settings
        self.decisions = [e for e in decisions if e.decisions]
        self.names = [n for n in ("embedding", "score", "three_way") if n in model.heads]
        self.parameters = [p for n in self.names for p in model.heads[n].parameters()]
        self.optimiser = torch.optim.AdamW(self.parameters, lr=settings.peak_lr, betas=(0.9, 0.95),
                                           weight_decay=0.0)
        self.g = torch.Generator().manual_seed(settings.seed)

    def losses(self) -> dict[str, torch.Tensor]:
        out: dict[str, torch.Tensor] = {}
        if "embedding" in self.names and len(self.pairs) > 0 and len(self.pairs.tools) > 1:
            chosen = torch.randint(len(self.pairs), (self.s.requests_per_step,), generator=self.g).tolist()
            queries = embed(self.model, [self.pairs.requests[i] for i in chosen])
            keys = embed(self.model, self.pairs.tools)
            targets = torch.tensor([self.pairs.positives[i] for i in chosen])
            out["embedding"] = F.cross_entropy(queries @ keys.t() / self.s.temperature, targets)
        if "score" in self.names and self.judged:
            group = self.sample(self.judged, self.s.judged_tokens)
            logits = score_logits(self.model, [e for e, _ in group])
            labels = torch.tensor([1.0 if right else 0.0 for _, right in group])
            out["score"] = F.binary_cross_entropy_with_logits(logits, labels)
        if "three_way" in self.names and self.decisions:
            scores, outcomes = decision_scores(self.model, make_batch(self.sample(self.decisions, self.s.decision_tokens)))
            if len(outcomes):
                out["three_way"] = F.cross_entropy(scores, outcomes)
        return out

    def sample(self, items: list, tokens: int) -> list:
        """Random items up to about `tokens` ids, padding included (the longest sets the width)."""
        order = torch.randperm(len(items), generator=self.g).tolist()
        chosen: list = []
        longest = 0
        for i in order:
            e = items[i][0] if isinstance(items[i], tuple) else items[i]
            longest = max(longest, len(e.ids))
            if chosen and longest * (len(chosen) + 1) > tokens:
                break
            chosen.append(items[i])
        return chosen

    def run(self, progress: TextIO | None = None) -> dict[str, float]:
        progress = progress or sys.stderr
        self.model.train()
        started = time.perf_counter()
        running: dict[str, float] = {}
        step = 0
        while (elapsed := (time.perf_counter() - started) / 60.0) < self.s.minutes:
            # Cosine from the peak to a tenth over the phase's time.
            lr = self.s.peak_lr * (0.1 + 0.45 * (1.0 + math.cos(math.pi * elapsed / self.s.minutes)))
            for group in self.optimiser.param_groups:
                group["lr"] = lr
            losses = self.losses()
            if not losses:
                break
            total = sum(losses.values())
            if not math.isfinite(float(total)):
                raise FloatingPointError(f"a head loss is {float(total)} at head step {step}")
            self.optimiser.zero_grad(set_to_none=True)
            total.backward()
            torch.nn.utils.clip_grad_norm_(self.parameters, 1.0)
            self.optimiser.step()
            step += 1
            for k, v in losses.items():
                running[k] = float(v) if k not in running else 0.9 * running[k] + 0.1 * float(v)
            shown = "  ".join(f"{k} {v:.3f}" for k, v in running.items())
            print(f"\rheads step {step}  {shown}  {elapsed:.1f} of {self.s.minutes:g} min   ",
                  end="", file=progress, flush=True)
        print(file=progress)
        return running


# -- measures and calibration ------------------------------------------------------------------

def retrieval_hits(model: TwinModel, pairs: EmbeddingPairs, sets: list[list[str]],
                   keep: int = 5) -> tuple[float, float]:
    """(top-1, top-`keep`) share of requests whose tool ranks there among the tools of its own
    set (`sets`: the tool names of each set; a tool of no set competes with every tool)."""
    if not len(pairs):
        return float("nan"), float("nan")
    index = {n: i for i, n in enumerate(pairs.tool_names)}
    groups = {n: [index[m] for m in names if m in index] for names in sets for n in names}
    with torch.no_grad():
        keys = embed(model, pairs.tools)
        first = kept = 0
        for start in range(0, len(pairs), 64):
            queries = embed(model, pairs.requests[start:start + 64])
            for row, positive in zip(queries, pairs.positives[start:start + 64]):
                candidates = groups.get(pairs.tool_names[positive], list(range(len(pairs.tools))))
                scores = (keys[candidates] @ row).tolist()
                rank = sorted(range(len(candidates)), key=lambda i: -scores[i])
                where = [candidates[i] for i in rank].index(positive) if positive in candidates else len(candidates)
                first += where == 0
                kept += where < keep
    return first / len(pairs), kept / len(pairs)


def score_quality(model: TwinModel, judged: list[tuple[Example, bool]]) -> tuple[float, float]:
    """(accuracy at 0.5, share of wrong call lists below 0.1) of the score head."""
    if not judged:
        return float("nan"), float("nan")
    right = low_wrong = wrong = 0
    with torch.no_grad():
        for start in range(0, len(judged), 16):
            group = judged[start:start + 16]
            p = torch.sigmoid(score_logits(model, [e for e, _ in group])).tolist()
            for q, (_, ok) in zip(p, group):
                right += (q >= 0.5) == ok
                if not ok:
                    wrong += 1
                    low_wrong += q < 0.1
    return right / len(judged), (low_wrong / wrong if wrong else float("nan"))


def decide(p: torch.Tensor, t: tuple[float, float, float]) -> torch.Tensor:
    """The engine's rule: empty list, else answer, else call (outcome indices)."""
    empty = (p[:, 1] >= t[0]) & (p[:, 1] - p[:, 0] >= t[1])
    answer = ~empty & (p[:, 2] >= t[2])
    return torch.where(empty, torch.tensor(1), torch.where(answer, torch.tensor(2), torch.tensor(0)))


def decision_probabilities(model: TwinModel, examples: list[Example]) -> tuple[torch.Tensor, torch.Tensor]:
    probabilities, outcomes = [], []
    with torch.no_grad():
        for group in batches([e for e in examples if e.decisions], 4800, torch.Generator().manual_seed(0)):
            scores, due = decision_scores(model, make_batch(group))
            probabilities.append(torch.softmax(scores, dim=-1))
            outcomes.append(due)
    if not probabilities:
        return torch.zeros(0, 3), torch.zeros(0, dtype=torch.long)
    return torch.cat(probabilities), torch.cat(outcomes)


def calibrate(p: torch.Tensor, due: torch.Tensor) -> tuple[tuple[float, float, float], float]:
    """The thresholds that decide the most requests right, and that share. An empty list needs
    at least the probability of a call (t1 >= 0) and an answer at least 0.3: looser thresholds
    win a few calibration requests and lose requests worded unlike them. Ties go to the
    thresholds nearest the plain rule (0.5, 0, 0.5), which is the safer guess on new requests."""
    best, best_key = (0.5, 0.0, 0.5), (-1, 0.0)
    for t0 in [i / 20 for i in range(6, 20)]:
        for t1 in [i / 20 for i in range(0, 11)]:
            for t2 in [i / 20 for i in range(6, 20)]:
                right = int((decide(p, (t0, t1, t2)) == due).sum())
                key = (right, -(abs(t0 - 0.5) + abs(t1) + abs(t2 - 0.5)))
                if key > best_key:
                    best, best_key = (t0, t1, t2), key
    return best, best_key[0] / max(1, len(due))


def set_thresholds(model: TwinModel, t: tuple[float, float, float]) -> None:
    with torch.no_grad():
        model.heads["three_way"].slots[6].copy_(torch.tensor(t))
