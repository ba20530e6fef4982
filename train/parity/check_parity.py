"""Proves that a model built by the twin runs the same in the engine: the twin makes a small
model, `brisel pack` writes it, `brisel render` and `brisel logprobs` run conversations
through the engine, and the twin in quantisation-aware mode must agree with it.

    /usr/bin/python3 train/parity/check_parity.py [--program build/brisel] [--widths 4,3,2,5]

Per code width it prints top-1 agreement, logit cosines, the embedding-head cosine and the
largest three-way difference; the exit code is 1 when a figure misses its bound, and the
first layer whose hidden states part from the engine's is named.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from brisel_train import TwinModel, config_from_dict  # noqa: E402
from brisel_train.checkpoint import init_weights, save_config, save_safetensors  # noqa: E402
from conversations import write_jsonl  # noqa: E402

# The small network of the check: the engine's trained 8,000-piece vocabulary (so that the
# rendered text is real), every probe head.
SHAPE = {
    "vocab_size": 8000, "d_model": 128, "n_layers": 2, "n_heads": 4, "n_kv_heads": 2,
    "head_dim": 32, "v_head_dim": 32, "mixer_width": 128, "n_streams": 2,
    "max_positions": 1024, "rope_base": 10000.0, "embedding_outputs": 32,
    "heads": ["embedding", "score", "three_way"],
}
VOCABULARY = Path(__file__).resolve().parents[2] / "tools" / "vocab" / "pieces_8000.jsonl"
WIDTH_NAMES = {4: "w4", 3: "w3", 2: "w2", 5: "ternary", 1: "w1"}
BOUNDS = {"top1": 0.99, "cosine": 0.99, "embedding": 0.99, "three_way": 0.02}


@dataclass
class Figures:
    positions: int
    top1: float
    cosine_mean: float
    cosine_min: float
    embedding: float
    three_way: float
    parted_layer: str | None

    def ok(self) -> bool:
        return (self.top1 >= BOUNDS["top1"] and self.cosine_min >= BOUNDS["cosine"]
                and self.embedding >= BOUNDS["embedding"] and self.three_way <= BOUNDS["three_way"])


def run(program: Path, *args: str) -> str:
    done = subprocess.run([str(program), *args], capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"brisel {args[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def cosine(a: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    return torch.nn.functional.cosine_similarity(a.double(), b.double(), dim=-1)


def build_model(shape: dict, width: int, seed: int) -> TwinModel:
    model = TwinModel(config_from_dict({**shape, "code_widths": {"default": width}}))
    init_weights(model, seed)
    with torch.no_grad():  # a random model whose every part does something: gate on, norms off 0
        g = torch.Generator().manual_seed(seed + 1)
        for name, p in model.named_parameters():
            if p.dim() == 1 and "norm" in name:
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
            if name.endswith("mixer_gate_directions") or name.endswith("conv_taps"):
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
    return model


def check_width(program: Path, shape: dict, width: int, work: Path, seed: int) -> tuple[Figures, float]:
    model = build_model(shape, width, seed)
    config, weights, image = work / f"w{width}.json", work / f"w{width}.safetensors", work / f"w{width}.tarn"
    save_config(model, config)
    save_safetensors(model, weights)
    started = time.perf_counter()
    run(program, "pack", "--config", str(config), "--weights", str(weights), "--vocab",
        str(VOCABULARY), "--out", str(image))
    pack_seconds = time.perf_counter() - started
    conversations = work / "conversations.jsonl"
    write_jsonl(conversations)
    rendered = work / f"w{width}.rendered.jsonl"
    rendered.write_text(run(program, "render", "--model", str(image), str(conversations)))
    logits_file, hidden_file = work / f"w{width}.logits", work / f"w{width}.hidden"
    logits_file.unlink(missing_ok=True)
    hidden_file.unlink(missing_ok=True)
    lines = run(program, "logprobs", "--model", str(image), "--logits-out", str(logits_file),
                "--hidden-out", str(hidden_file), str(rendered)).splitlines()
    engine_logits = np.fromfile(logits_file, dtype="<f4")
    engine_hidden = np.fromfile(hidden_file, dtype="<f4")

    c = model.config
    model.quantised = True
    top1, cosines, embedding, three_way = [], [], [], []
    parted: str | None = None
    at_logits = at_hidden = 0
    with torch.no_grad():
        for text, report in zip(rendered.read_text().splitlines(), lines):
            ids = torch.tensor(json.loads(text)["ids"]).unsqueeze(0)
            heads = json.loads(report)["heads"]
            n = ids.shape[1]
            out = model(ids, keep_hidden=True)
            ours = out.logits[0]
            theirs = torch.from_numpy(engine_logits[at_logits:at_logits + n * c.logits].copy()).view(n, c.logits)
            at_logits += n * c.logits
            top1.append((ours.argmax(-1) == theirs.argmax(-1)).double())
            cosines.append(cosine(ours, theirs))
            rows = torch.from_numpy(engine_hidden[at_hidden:at_hidden + (c.n_layers + 1) * n * c.d_model].copy())
            at_hidden += (c.n_layers + 1) * n * c.d_model
            rows = rows.view(c.n_layers + 1, n, c.d_model)
            for source in range(c.n_layers + 1):
                if parted is None and float(cosine(out.hidden[source][0], rows[source]).min()) < 0.999:
                    parted = "the embedding rows" if source == 0 else f"layer {source - 1}"
            end = torch.tensor([[n - 1]])
            vector = model.probe("embedding", ids, out, end)[0, 0]
            embedding.append(float(cosine(vector, torch.tensor(heads["embedding"]))))
            probabilities = torch.softmax(model.probe("three_way", ids, out, end)[0, 0], dim=-1)
            three_way.append(float((probabilities - torch.tensor(heads["three_way"])).abs().max()))
    all_cos = torch.cat(cosines)
    figures = Figures(int(all_cos.numel()), float(torch.cat(top1).mean()), float(all_cos.mean()),
                      float(all_cos.min()), min(embedding), max(three_way), parted)
    return figures, pack_seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = Path(__file__).resolve().parents[2]
    parser.add_argument("--program", type=Path, default=root / "build" / "brisel")
    parser.add_argument("--widths", default="4,3,2,5")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--shape", type=json.loads, default={},
                        help='JSON fields over the default shape, e.g. \'{"n_streams": 4}\'')
    args = parser.parse_args()
    shape = {**SHAPE, **args.shape}
    torch.set_num_threads(args.threads)
    failed = False
    with tempfile.TemporaryDirectory(prefix="brisel-parity-") as tmp:
        for width in (int(w) for w in args.widths.split(",")):
            f, pack_seconds = check_width(args.program, shape, width, Path(tmp), args.seed)
            verdict = "ok" if f.ok() else "FAILED"
            print(f"{WIDTH_NAMES.get(width, width):>8}: {f.positions} positions, top-1 {f.top1:.4f}, "
                  f"logit cosine mean {f.cosine_mean:.5f} min {f.cosine_min:.5f}, embedding cosine "
                  f"{f.embedding:.5f}, three-way max diff {f.three_way:.4f}, pack {pack_seconds:.2f} s: {verdict}")
            if not f.ok():
                failed = True
                print(f"          hidden states first part at {f.parted_layer or 'no layer (the output layer)'}")
    print(f"bounds: top-1 >= {BOUNDS['top1']}, every logit cosine >= {BOUNDS['cosine']}, embedding cosine >= "
          f"{BOUNDS['embedding']}, three-way difference <= {BOUNDS['three_way']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
