"""The head phase of a training run: its data (rendered by the engine), the head training, the
measures it prints and the calibrated three-way thresholds."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

from .data import RequestFile, held_out_conversations, judged_conversations
from .heads import (EmbeddingPairs, HeadSettings, HeadTrainer, calibrate, decision_probabilities,
                    embedding_pairs, retrieval_hits, score_quality, set_thresholds)
from .model import TwinModel
from .rendered import Example, render


@dataclass
class HeadData:
    pairs: EmbeddingPairs
    held_pairs: EmbeddingPairs
    judged: list[tuple[Example, bool]]
    held_judged: list[tuple[Example, bool]]
    calibration: list[Example]
    sets: list[list[str]]  # the tool names of each set (retrieval chooses within one)


def judged_examples(program: Path, renderer: Path, files: list[RequestFile], count: int,
                    seed: int) -> list[tuple[Example, bool]]:
    rows = judged_conversations(files, count, seed)
    examples, _ = render(program, renderer, [c for c, _ in rows])
    return [(e, rows[e.line - 1][1]) for e in examples]


def head_data(program: Path, renderer: Path, files: list[RequestFile], train_set: list[dict],
              held_set: list[dict], seed: int, count: int = 6000) -> HeadData:
    count = min(count, len(train_set))  # a small run gets small head data
    shown, _ = render(program, renderer, train_set[:count], embedding_ids=True)
    pairs = embedding_pairs(shown, train_set)
    held, _ = render(program, renderer, held_set, embedding_ids=True)
    held_pairs = embedding_pairs(held, held_set)
    judged = judged_examples(program, renderer, files, count, seed + 3) if files else []
    held_judged = judged_examples(program, renderer, files, max(count // 10, 8), seed + 4) if files else []
    # Calibration requests: held-out templates and values, drawn apart from the evaluation's.
    calibration, _ = render(program, renderer, held_out_conversations(files, max(len(held_set), 8), seed + 2)) \
        if files else ([], [])
    return HeadData(pairs, held_pairs, judged, held_judged, calibration, [list(f.tools) for f in files])


def train_heads(model: TwinModel, data: HeadData, decisions: list[Example], settings: HeadSettings,
                progress: TextIO | None = None) -> dict[str, float]:
    """Trains the heads on the frozen network, calibrates the thresholds and gives the measures
    (also printed)."""
    progress = progress or sys.stderr
    model.quantised = True  # the engine's hidden states, as the packed model computes them
    print(f"head phase: {len(data.pairs)} request/tool pairs over {len(data.pairs.tools)} tools, "
          f"{len(data.judged)} judged call lists, {len(decisions)} conversations for the decision",
          file=progress)
    HeadTrainer(model, data.pairs, data.judged, decisions, settings).run(progress)
    model.eval()
    measures: dict[str, float] = {}
    if "embedding" in model.heads:
        measures["retrieval_top1"], measures["retrieval_top5"] = retrieval_hits(model, data.held_pairs, data.sets)
    if "score" in model.heads:
        measures["score_accuracy"], measures["wrong_below_0.1"] = score_quality(model, data.held_judged)
    if "three_way" in model.heads and data.calibration:
        p, due = decision_probabilities(model, data.calibration)
        thresholds, share = calibrate(p, due)
        set_thresholds(model, thresholds)
        measures["decision_calibrated"] = share
        measures["thresholds"] = thresholds  # type: ignore[assignment]
    model.train()
    print("head phase: " + ", ".join(f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}"
                                     for k, v in measures.items()), file=progress)
    return measures
