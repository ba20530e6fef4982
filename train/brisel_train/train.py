"""Trains a model from request files (or rendered-ready conversations) to a packed .tarn.

    cd train && python3 -m brisel_train.train --config model.json \\
        --requests ../examples/training/*.requests --out run/ [--steps 4000] [--minutes 95]

The data is rendered by the engine itself (`brisel render`), so the model learns exactly what
the engine will feed it. The run prints a progress line, writes a checkpoint every few minutes
(an interrupted run started again with the same arguments resumes from it), and leaves in
--out: model.json, model.safetensors, model.tarn (packed), loss.png, history.json, the
vocabulary (vocab.jsonl) and the held-out requests (held_out.jsonl) for
`python3 -m brisel_train.evaluate`."""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
from array import array
from pathlib import Path

from .checkpoint import init_weights, save_config, save_safetensors
from .config import ConfigError, config_from_dict, load_config
from .data import (COMPOSE, COMPOSE_HELP, NOISE, NOISE_HELP, OPEN_SHARE, OPEN_SHARE_HELP, SPOKEN, SPOKEN_HELP, RequestFileError,
                   RequestFile, held_out_conversations, read_request_file, training_conversations)
from .data.value_generators import (PHRASE_TEXT_HELP, WORD_LIST_HELP, default_phrase_text, default_word_list,
                                    load_phrase_text, load_word_list)
from .head_phase import head_data, judged_examples, train_heads
from .heads import HeadSettings
from .model import TwinModel
from .process import bfloat16_products_pay, prepare_training
from .rendered import Example, read_conversations, render
from .trainer import Trainer, TrainingStopped, TrainSettings, plot

ROOT = Path(__file__).resolve().parents[2]
# The vocabulary by default. tools/vocab/pieces_words_8000.jsonl keeps the space apart (a copied
# value keeps its ids): the default model's recipe takes it and made its best runs with it, but
# one of its runs (seed 2) never learnt to copy, so it is not the default (README).
DEFAULT_VOCAB = ROOT / "tools" / "vocab" / "pieces_8000.jsonl"
VOCAB_NAME = "vocab.jsonl"  # the run's copy of its vocabulary, beside the model


def pack(program: Path, directory: Path, model: TwinModel, vocab: Path, name: str) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    save_config(model, directory / "model.json")
    save_safetensors(model, directory / "model.safetensors")
    out = directory / name
    done = subprocess.run([str(program), "pack", "--config", str(directory / "model.json"), "--weights",
                           str(directory / "model.safetensors"), "--vocab", str(vocab), "--out", str(out)],
                          capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(f"brisel pack failed: {done.stderr.strip()}")
    return out


def renderer(model: TwinModel) -> TwinModel:
    """The smallest model with the same vocabulary and position limit: rendering needs only the
    engine's tokenizer and layout, and a prefix run per conversation costs next to nothing on
    it. It has no heads, so the engine stays in plain mode (the data's tools blocks hold at
    most five tools)."""
    c = model.config
    shape = {"vocab_rows": c.vocab_rows, "tokenizer_vocab": c.tokenizer_vocab, "d_model": 32,
             "n_layers": 1, "n_heads": 1, "n_kv_heads": 1, "head_dim": 16, "v_head_dim": 16,
             "mixer_width": 32, "n_streams": 1, "max_positions": c.max_positions, "rope_base": c.rope_base}
    small = TwinModel(config_from_dict(shape))
    init_weights(small, 1)
    return small


def score_examples(program: Path, bootstrap: Path, files: list[RequestFile], count: int,
                   seed: int) -> list[Example]:
    """Call lists judged right or wrong, as examples that teach the score head and no ids."""
    out = []
    for e, right in judged_examples(program, bootstrap, files, count, seed):
        e.mask, e.decisions, e.score = array("b", bytes(len(e.mask))), [], int(right)
        out.append(e)
    return out


# A score head right on fewer of the held-out judged call lists than this (half of them are
# right) has learnt too little: it caps every confidence near one half, hiding what the call
# tokens' own probabilities tell apart (heads right on 60% and 61% still ranked right and wrong
# call lists worse than the confidence without them), so it is left out of the model.
SCORE_HEAD_KEPT = 0.7


def score_head_kept(measures: dict) -> bool:
    """Whether the head phase's measures (heads.json) keep the score head in the model."""
    accuracy = measures.get("score_accuracy")
    return not (isinstance(accuracy, (int, float)) and accuracy < SCORE_HEAD_KEPT)  # NaN: nothing judged


def without_head(model: TwinModel, name: str) -> TwinModel:
    """A copy of `model` without head `name` (the checkpoint keeps the whole model)."""
    source = json.loads(model.config.to_json())
    source["heads"] = [h for h in source.get("heads", []) if (h if isinstance(h, str) else h.get("code")) != name]
    lean = TwinModel(config_from_dict(source))
    lean.load_state_dict({k: v for k, v in model.state_dict().items() if not k.startswith(f"heads.{name}.")})
    lean.quantised = model.quantised
    return lean


def model_to_pack(model: TwinModel, heads_file: Path) -> TwinModel:
    """The model, or a copy without its score head when the head phase's measures say it learnt
    nothing. ValueError when those measures cannot be read."""
    if "score" not in model.heads or not heads_file.exists():
        return model
    try:
        measures = json.loads(heads_file.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise ValueError(f"{heads_file}: {e}; run the head phase again (--redo-heads)") from None
    if not isinstance(measures, dict):
        raise ValueError(f"{heads_file}: expected an object; run the head phase again (--redo-heads)")
    if score_head_kept(measures):
        return model
    print(f"the score head is left out of the model: it was right on fewer than {SCORE_HEAD_KEPT:.0%} of "
          f"the held-out judged call lists ({heads_file.name})", file=sys.stderr)
    return without_head(model, "score")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m brisel_train.train", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--config", type=Path, required=True, help="the model configuration JSON")
    p.add_argument("--requests", type=Path, nargs="*", default=[], help="request files to generate data from")
    p.add_argument("--conversations", type=Path, help="training conversations (JSON lines) instead")
    p.add_argument("--held-out", type=Path, help="held-out conversations (default: generated)")
    p.add_argument("--count", type=int, default=20000, help="training conversations to generate")
    p.add_argument("--held-out-count", type=int, default=400, help="held-out conversations to generate")
    p.add_argument("--out", type=Path, required=True)
    p.add_argument("--program", type=Path, default=ROOT / "build" / "brisel")
    p.add_argument("--vocab", type=Path, default=DEFAULT_VOCAB,
                   help="the piece list the model carries (default: tools/vocab/pieces_8000.jsonl)")
    p.add_argument("--words", type=Path, default=default_word_list(), help=WORD_LIST_HELP)
    p.add_argument("--phrase-text", type=Path, nargs="*", default=default_phrase_text(), help=PHRASE_TEXT_HELP)
    p.add_argument("--noise", type=float, default=NOISE, help=NOISE_HELP)
    p.add_argument("--spoken", type=float, default=SPOKEN, help=SPOKEN_HELP)
    p.add_argument("--open-share", type=float, default=OPEN_SHARE, help=OPEN_SHARE_HELP)
    p.add_argument("--compose", type=float, default=COMPOSE, help=COMPOSE_HELP)
    p.add_argument("--steps", type=int, default=TrainSettings.steps)
    p.add_argument("--minutes", type=float, default=TrainSettings.minutes)
    p.add_argument("--tokens-per-batch", type=int, default=TrainSettings.tokens_per_batch)
    p.add_argument("--peak-lr", type=float, default=TrainSettings.peak_lr,
                   help="the learning rate after the warm-up, decayed along a cosine to a tenth of it "
                        "(default 0.002)")
    p.add_argument("--eval-every", type=int, default=TrainSettings.eval_every)
    p.add_argument("--quantised-share", type=float, default=TrainSettings.quantised_fraction,
                   help="the last share of the run that trains quantisation-aware, computed as the "
                        "engine computes (default 0.15; its steps take three to four times as long as float32 ones)")
    p.add_argument("--score-weight", type=float, default=TrainSettings.score_weight,
                   help="train the score head with the network, on judged call lists (a tenth of --count) "
                        "at this weight beside the next-token loss (default 0: the head phase only)")
    p.add_argument("--head-minutes", type=float, default=HeadSettings.minutes,
                   help="the head phase after training (0 skips it)")
    p.add_argument("--redo-heads", action="store_true",
                   help="run the head phase again on a finished run (the same command and --out)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--precision", choices=("auto", "float32", "bfloat16"), default="auto",
                   help="the matrix products of the float phase: bfloat16 trains about 1.5 times as "
                        "many tokens in the same time on a CPU with bfloat16 instructions; auto "
                        "measures which is faster here (the quantised phase is always float32)")
    a = p.parse_args(argv)
    if not 0.0 <= a.quantised_share <= 1.0:
        p.error("--quantised-share must lie between 0 and 1")
    if not 0.0 < a.peak_lr < 1.0:
        p.error("--peak-lr must lie between 0 and 1")
    prepare_training(a.threads)
    bfloat16 = a.precision == "bfloat16" or (a.precision == "auto" and bfloat16_products_pay())
    print(f"matrix products in {'bfloat16' if bfloat16 else 'float32'}", file=sys.stderr)
    try:
        model = TwinModel(load_config(a.config))
        if a.words is not None:
            print(f"open values take words from {a.words} ({load_word_list(a.words):,} words)", file=sys.stderr)
        if a.phrase_text:
            print(f"phrases take clauses from {len(a.phrase_text)} files ({load_phrase_text(a.phrase_text):,} clauses)",
                  file=sys.stderr)
        files = [read_request_file(f) for f in a.requests]
        if a.conversations is not None:
            train_set = read_conversations(a.conversations)
        elif files:
            train_set = training_conversations(files, a.count, a.seed, a.open_share, a.noise, a.spoken,
                                               a.compose)
        else:
            p.error("give --requests or --conversations")
        held_set = read_conversations(a.held_out) if a.held_out else (
            held_out_conversations(files, a.held_out_count, a.seed + 1) if files else [])
    except (ConfigError, RequestFileError, ValueError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    a.out.mkdir(parents=True, exist_ok=True)
    # The held-out requests and the vocabulary beside the model, for `brisel_train.evaluate`.
    shutil.copyfile(a.vocab, a.out / VOCAB_NAME)
    (a.out / "held_out.jsonl").write_text("".join(json.dumps(c) + "\n" for c in held_set), encoding="utf-8")
    init_weights(model, a.seed)
    try:
        bootstrap = pack(a.program, a.out / "bootstrap", renderer(model), a.vocab, "renderer.tarn")
        train, refused = render(a.program, bootstrap, train_set)
        held, held_refused = render(a.program, bootstrap, held_set) if held_set else ([], [])
    except (RuntimeError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    for message in (refused + held_refused)[:5]:
        print(f"render left out {message}", file=sys.stderr)
    tokens = sum(len(e.ids) for e in train)
    print(f"{len(train)} training conversations ({tokens:,} tokens, {len(refused)} left out), "
          f"{len(held)} held-out", file=sys.stderr)
    if a.score_weight > 0 and "score" in model.heads and files:
        try:
            judged = score_examples(a.program, bootstrap, files, max(1, a.count // 10), a.seed + 5)
        except (RuntimeError, OSError) as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
        print(f"{len(judged)} judged call lists for the score head", file=sys.stderr)
        train += judged
    settings = TrainSettings(steps=a.steps, minutes=a.minutes, tokens_per_batch=a.tokens_per_batch, peak_lr=a.peak_lr,
                             eval_every=a.eval_every, seed=a.seed, score_weight=a.score_weight,
                             quantised_fraction=a.quantised_share, bfloat16=bfloat16)
    # The loss curve's held-out share: enough to be steady, small enough to cost little time.
    trainer = Trainer(model, train, held[:100], settings, a.out)
    if trainer.resume():
        print(f"resuming at step {trainer.step}", file=sys.stderr)
    try:
        history = trainer.run()
    except TrainingStopped as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    if (not trainer.heads_done or a.redo_heads) and a.head_minutes > 0 and model.config.heads:
        try:
            data = head_data(a.program, bootstrap, files, train_set, held_set, a.seed)
            measures = train_heads(model, data, train, HeadSettings(minutes=a.head_minutes, seed=a.seed))
        except (RuntimeError, OSError, FloatingPointError) as e:
            print(f"error: the head phase failed: {e}; the checkpoint holds the trained network", file=sys.stderr)
            return 1
        if "score" in model.heads:
            measures["score_head_packed"] = score_head_kept(measures)  # type: ignore[assignment]
        (a.out / "heads.json").write_text(json.dumps(measures, indent=1) + "\n")
        trainer.heads_done = True
        trainer.save_checkpoint()
    (a.out / "history.json").write_text(json.dumps(history.rows, indent=1) + "\n")
    if history.rows:
        plot(history, a.out / "loss.png")
    model.quantised = False
    try:
        packed = pack(a.program, a.out, model_to_pack(model, a.out / "heads.json"), a.vocab, "model.tarn")
    except (RuntimeError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    last = history.rows[-1] if history.rows else {}
    print(f"wrote {packed}: step {trainer.step}, training loss {last.get('train', float('nan')):.3f}, "
          f"held-out loss {last.get('held_out', float('nan')):.3f}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
