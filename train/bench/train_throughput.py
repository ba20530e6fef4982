"""Training throughput of the twin: forward, backward and an AdamW step on batches of
length-bucketed sequences, in tokens per second. Prints one line per mode: float32, bfloat16
products (the float phase's `--precision bfloat16`) with its ratio to float32, and optionally
quantisation-aware training.

    /usr/bin/python3 train/bench/train_throughput.py [--config FILE] [--steps N] [--threads N] [--quantised]
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from brisel_train import TwinModel  # noqa: E402
from brisel_train.checkpoint import init_weights  # noqa: E402
from brisel_train.config import load_config  # noqa: E402
from brisel_train.process import prepare_training  # noqa: E402

RECIPE = Path(__file__).resolve().parents[1] / "recipes" / "default_model.json"


WARM_UP_STEPS = 2  # allocation, the optimiser's state and the heap's growth


def run(model: TwinModel, steps: int, batch: int, length: int, bfloat16: bool = False) -> float:
    optimiser = torch.optim.AdamW(model.parameters(), lr=1e-3, betas=(0.9, 0.95), weight_decay=0.1)
    g = torch.Generator().manual_seed(0)
    ids = torch.randint(1, model.config.logits, (steps + WARM_UP_STEPS, batch, length), generator=g)
    tokens = 0
    start = 0.0
    for step in range(steps + WARM_UP_STEPS):
        if step == WARM_UP_STEPS:
            start = time.perf_counter()
            tokens = 0
        x = ids[step]
        with torch.autocast("cpu", dtype=torch.bfloat16) if bfloat16 else contextlib.nullcontext():
            loss = model.next_token_loss(model(x[:, :-1], logits=False), x[:, 1:])
        optimiser.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimiser.step()
        tokens += x.numel()
    return tokens / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", type=Path, default=RECIPE, help="the shape (default: the default model's recipe)")
    parser.add_argument("--steps", type=int, default=8)
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--length", type=int, default=300)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--quantised", action="store_true", help="also time quantisation-aware training")
    args = parser.parse_args()
    prepare_training(args.threads)
    model = TwinModel(load_config(args.config))
    init_weights(model, 1)
    params = sum(p.numel() for p in model.parameters())
    print(f"twin {params / 1e6:.2f} M parameters, batch {args.batch} x {args.length}, {args.threads} threads")
    rate = run(model, args.steps, args.batch, args.length)
    print(f"float training: {rate:,.0f} tokens/s (goal 3,000: {rate / 3000:.2f}x)")
    low = run(model, args.steps, args.batch, args.length, bfloat16=True)
    print(f"float training, bfloat16 products: {low:,.0f} tokens/s ({low / rate:.2f}x float32)")
    if args.quantised:
        model.quantised = True
        q_rate = run(model, args.steps, args.batch, args.length)
        print(f"quantisation-aware training: {q_rate:,.0f} tokens/s ({q_rate / rate:.2f}x float)")


if __name__ == "__main__":
    main()
