"""The training loop: next-token loss on the ids the model writes plus the three-way decision,
AdamW with warm-up and cosine decay, a quantisation-aware last phase, held-out loss, resumable
checkpoints, a progress line and a loss plot."""

from __future__ import annotations

import hashlib
import json
import math
import os
import shutil
import sys
import time
from contextlib import nullcontext
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

import torch

from .checkpoint import load_safetensors, read_safetensors, save_safetensors, write_safetensors
from .model import TwinModel
from .rendered import Batch, Example, batches, make_batch


@dataclass
class TrainSettings:
    steps: int = 4000
    minutes: float = 95.0  # training stops here even before `steps`
    tokens_per_batch: int = 4800
    peak_lr: float = 2e-3
    warm_up: int = 50
    final_lr_fraction: float = 0.1
    weight_decay: float = 0.1
    clip: float = 1.0
    decision_weight: float = 0.5
    score_weight: float = 0.0  # the score head trained with the network on judged call lists (0: head phase only)
    quantised_fraction: float = 0.15  # the last share of the run trains as the engine computes
    # The float phase's matrix products in bfloat16 (weights, gradients and the optimiser stay
    # float32); the quantised phase always computes in float32, as the engine does.
    bfloat16: bool = False
    eval_every: int = 100
    checkpoint_minutes: float = 5.0
    seed: int = 1


@dataclass
class History:
    rows: list[dict] = field(default_factory=list)  # {"step", "minutes", "train", "held_out"}


class TrainingStopped(RuntimeError):
    """Training cannot go on (a loss that is not finite); the last checkpoint is kept."""


def run_progress(s: TrainSettings, step: int, minutes: float) -> float:
    """How far the run is, 0 to 1, by steps or by time, whichever is further: a run that the
    time limit ends still decays its learning rate and still trains its quantised phase."""
    return min(1.0, max(step / max(1, s.steps), minutes / s.minutes if s.minutes > 0 else 0.0))


def learning_rate(s: TrainSettings, step: int, progress: float) -> float:
    if step < s.warm_up:
        return s.peak_lr * (step + 1) / s.warm_up
    floor = s.peak_lr * s.final_lr_fraction
    return floor + (s.peak_lr - floor) * 0.5 * (1.0 + math.cos(math.pi * progress))


def make_optimiser(model: TwinModel, s: TrainSettings) -> torch.optim.AdamW:
    # Convolution taps are per-channel gains, not matrices: decay would pull delay 0 to zero.
    decayed = {n: p.dim() >= 2 and not n.endswith("conv_taps") for n, p in model.named_parameters()}
    matrices = [p for n, p in model.named_parameters() if decayed[n]]
    others = [p for n, p in model.named_parameters() if not decayed[n]]
    return torch.optim.AdamW([{"params": matrices, "weight_decay": s.weight_decay},
                              {"params": others, "weight_decay": 0.0}],
                             lr=s.peak_lr, betas=(0.9, 0.95))


def batch_loss(model: TwinModel, b: Batch, decision_weight: float,
               score_weight: float = 0.0) -> tuple[torch.Tensor, torch.Tensor]:
    """(total loss, next-token loss) of a batch."""
    decide = decision_weight > 0 and "three_way" in model.heads and bool((b.outcomes >= 0).any())
    judge = score_weight > 0 and "score" in model.heads and b.scores is not None
    out = model(b.ids[:, :-1], mask=b.mask[:, :-1], logits=False, keep_hidden=decide or judge)
    lm = model.next_token_loss(out, b.ids[:, 1:], b.weights[:, 1:])
    total = lm
    last = b.ids.shape[1] - 2  # the inputs end one id before the batch does
    if decide:
        valid = b.outcomes >= 0
        scores = model.probe("three_way", b.ids[:, :-1], out, b.ends.clamp(max=last), b.mask[:, :-1])
        total = total + decision_weight * torch.nn.functional.cross_entropy(scores[valid], b.outcomes[valid])
    if judge:
        assert b.scores is not None and b.lasts is not None
        valid = b.scores >= 0
        logits = model.probe("score", b.ids[:, :-1], out, b.lasts.clamp(max=last), b.mask[:, :-1])[:, 0, 0]
        total = total + score_weight * torch.nn.functional.binary_cross_entropy_with_logits(logits[valid],
                                                                                          b.scores[valid])
    return total, lm


def data_digest(train: list[Example], s: TrainSettings) -> str:
    """What fixes the batches a run trains on: the rendered ids, masks and score labels, the seed
    and the batch size. A checkpoint made from other data must not be resumed as if it were this run."""
    h = hashlib.sha256(f"{s.seed} {s.tokens_per_batch} {len(train)}".encode())
    for e in train:
        for part in (e.ids, e.mask):
            h.update(len(part).to_bytes(4, "little"))
            h.update(part.tobytes() if hasattr(part, "tobytes") else repr(list(part)).encode())
        h.update(e.score.to_bytes(1, "little", signed=True))
    return h.hexdigest()


class Trainer:
    def __init__(self, model: TwinModel, train: list[Example], held_out: list[Example],
                 settings: TrainSettings, directory: Path):
        self.model, self.train, self.held_out, self.s = model, train, held_out, settings
        self.directory = directory
        self.optimiser = make_optimiser(model, settings)
        self.step = 0
        self.minutes = 0.0  # training time so far, over every resumed run
        self.heads_done = False  # the head phase has run and its result is in the checkpoint
        self.history = History()
        self.checkpoint_path = directory / "checkpoint"
        self.data = data_digest(train, settings)

    # -- checkpoints -----------------------------------------------------------------------

    def save_checkpoint(self) -> None:
        """The weights, the optimiser's moments and the progress, as plain tensors and JSON
        (no pickles: a checkpoint is read back as outside data). A new checkpoint replaces
        the old one only once it is complete."""
        temporary = self.directory / f"checkpoint.tmp-{os.getpid()}"
        temporary.mkdir(exist_ok=True)
        save_safetensors(self.model, temporary / "weights.safetensors")
        moments = {}
        for index, state in self.optimiser.state_dict()["state"].items():
            for key, value in state.items():
                moments[f"{index}.{key}"] = torch.as_tensor(value, dtype=torch.float32).reshape(-1) \
                    if key == "step" else value
        write_safetensors(moments, temporary / "optimiser.safetensors")
        (temporary / "progress.json").write_text(json.dumps(
            {"step": self.step, "minutes": self.minutes, "heads_done": self.heads_done, "history": self.history.rows,
             "data": self.data,
             "config": self.model.config.to_json()}))
        old = self.directory / "checkpoint.old"
        if self.checkpoint_path.exists():
            os.replace(self.checkpoint_path, old)
        os.replace(temporary, self.checkpoint_path)
        if old.exists():
            shutil.rmtree(old)

    def resume(self) -> bool:
        """Continues from the checkpoint of the same configuration, if there is one."""
        if not self.checkpoint_path.exists():
            return False
        try:
            progress = json.loads((self.checkpoint_path / "progress.json").read_text(encoding="utf-8"))
            if not isinstance(progress, dict):
                raise ValueError("progress.json is not an object")
            if progress.get("config") != self.model.config.to_json():
                raise ValueError("it belongs to another configuration; remove it to start again")
            if progress.get("data", self.data) != self.data:  # checkpoints made before the digest pass
                raise ValueError("it was trained on other data, seed or batch size; remove it to start "
                                 "again, or give another --out")
            load_safetensors(self.model, self.checkpoint_path / "weights.safetensors")
            moments = read_safetensors(self.checkpoint_path / "optimiser.safetensors")
            parameters = [p for group in self.optimiser.param_groups for p in group["params"]]  # state order
            state: dict[int, dict[str, torch.Tensor]] = {}
            for name, t in moments.items():
                index, key = name.split(".", 1)
                if not 0 <= int(index) < len(parameters) or key not in ("step", "exp_avg", "exp_avg_sq"):
                    raise ValueError(f"unexpected optimiser tensor {name}")
                if key != "step" and t.shape != parameters[int(index)].shape:
                    raise ValueError(f"optimiser tensor {name} is {list(t.shape)}, expected "
                                     f"{list(parameters[int(index)].shape)}")
                state.setdefault(int(index), {})[key] = t.reshape(()) if key == "step" else t
            saved = self.optimiser.state_dict()
            saved["state"] = state
            self.optimiser.load_state_dict(saved)
            self.step = int(progress["step"])
            self.minutes = float(progress.get("minutes", 0.0))
            self.heads_done = bool(progress.get("heads_done", False))
            self.history.rows = list(progress["history"])
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise ValueError(f"cannot resume from {self.checkpoint_path}: {e}") from None
        return True

    # -- the loop --------------------------------------------------------------------------

    def held_out_loss(self) -> float:
        if not self.held_out:
            return float("nan")
        self.model.eval()
        total, count = 0.0, 0
        with torch.no_grad():
            for group in batches(self.held_out, self.s.tokens_per_batch, torch.Generator().manual_seed(0)):
                b = make_batch(group)
                _, lm = batch_loss(self.model, b, 0.0)
                n = float(b.weights[:, 1:].sum())
                total, count = total + float(lm) * n, count + n
        self.model.train()
        return total / max(count, 1.0)

    def schedule(self) -> list[list[Example]]:
        """Batches for every step, the same on every run of a seed (so a resumed run sees
        the data a whole run would have seen)."""
        g = torch.Generator().manual_seed(self.s.seed)
        out: list[list[Example]] = []
        while len(out) < self.s.steps:
            out += batches(self.train, self.s.tokens_per_batch, g)
        return out[: self.s.steps]

    def run(self, progress: TextIO | None = None) -> History:
        progress = progress or sys.stderr
        plan = self.schedule()
        elapsed_before = self.minutes
        started = time.perf_counter()
        last_checkpoint = started
        tokens = 0
        start_step = self.step
        running = None
        while self.step < self.s.steps:
            minutes = elapsed_before + (time.perf_counter() - started) / 60.0
            if minutes >= self.s.minutes:
                print(f"\nstopping at the time limit of {self.s.minutes:g} minutes", file=progress)
                break
            done = run_progress(self.s, self.step, minutes)
            self.model.quantised = done >= 1.0 - self.s.quantised_fraction
            for group in self.optimiser.param_groups:
                group["lr"] = learning_rate(self.s, self.step, done)
            b = make_batch(plan[self.step])
            products = torch.autocast("cpu", dtype=torch.bfloat16) \
                if self.s.bfloat16 and not self.model.quantised else nullcontext()
            with products:
                loss, lm = batch_loss(self.model, b, self.s.decision_weight, self.s.score_weight)
            if not math.isfinite(float(loss)):
                raise TrainingStopped(f"the loss is {float(loss)} at step {self.step}; the last checkpoint "
                                      f"({self.checkpoint_path}) holds the model before it")
            self.optimiser.zero_grad(set_to_none=True)
            loss.backward()
            torch.nn.utils.clip_grad_norm_(self.model.parameters(), self.s.clip)
            self.optimiser.step()
            self.step += 1
            self.heads_done = False  # heads trained on an earlier network must learn again
            self.minutes = elapsed_before + (time.perf_counter() - started) / 60.0
            tokens += b.tokens
            if float(b.weights.sum()) > 0:  # a batch of judged call lists only teaches no ids
                running = float(lm) if running is None else 0.95 * running + 0.05 * float(lm)
            now = time.perf_counter()
            rate = tokens / max(now - started, 1e-9)
            per_step = (now - started) / max(1, self.step - start_step)
            eta = min((self.s.steps - self.step) * per_step / 60.0, self.s.minutes - minutes)
            shown = float("nan") if running is None else running
            print(f"\rstep {self.step}/{self.s.steps}  loss {shown:.3f}  {rate:,.0f} tokens/s  "
                  f"{minutes:.1f} min, {max(eta, 0):.0f} min left{'  (quantised)' if self.model.quantised else ''}   ",
                  end="", file=progress, flush=True)
            if self.step % self.s.eval_every == 0 or self.step == self.s.steps:
                self.history.rows.append({"step": self.step, "minutes": round(minutes, 3),
                                          "train": running, "held_out": self.held_out_loss()})
            if (now - last_checkpoint) / 60.0 >= self.s.checkpoint_minutes:
                self.save_checkpoint()
                last_checkpoint = now
        print(file=progress)
        self.save_checkpoint()
        return self.history


def plot(history: History, path: Path) -> None:
    """Training and held-out loss over time, as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    minutes = [r["minutes"] for r in history.rows]
    figure, axes = plt.subplots(figsize=(7, 4))
    axes.plot(minutes, [r["train"] for r in history.rows], label="training")
    axes.plot(minutes, [r["held_out"] for r in history.rows], label="held-out")
    axes.set_xlabel("minutes")
    axes.set_ylabel("next-token loss (the model's own tokens)")
    axes.legend()
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
