"""Training data from request files.

    python3 -m brisel_train.data check FILE...
    python3 -m brisel_train.data generate FILE... --count N --seed S --out train.jsonl
        [--held-out held_out.jsonl --held-out-count 400]

`generate` writes conversations as JSON lines for `brisel render`; every file is checked
first and the first problem ends the run with "FILE:LINE: what is wrong"."""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

from .expand import (COMPOSE, COMPOSE_HELP, NOISE, NOISE_HELP, OPEN_SHARE, OPEN_SHARE_HELP, SPOKEN, SPOKEN_HELP, held_out_conversations,
                     training_conversations)
from .request_file import RequestFileError, read_request_file
from .value_generators import (PHRASE_TEXT_HELP, WORD_LIST_HELP, default_phrase_text, default_word_list,
                               load_phrase_text, load_word_list)


def write_jsonl(path: Path, rows: list) -> None:
    temporary = path.with_name(f"{path.name}.tmp-{os.getpid()}")
    temporary.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in rows), encoding="utf-8")
    os.replace(temporary, path)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m brisel_train.data", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("check", "generate"))
    parser.add_argument("files", nargs="+", type=Path)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--held-out", type=Path)
    parser.add_argument("--held-out-count", type=int, default=400)
    parser.add_argument("--words", type=Path, default=default_word_list(), help=WORD_LIST_HELP)
    parser.add_argument("--phrase-text", type=Path, nargs="*", default=default_phrase_text(),
                        help=PHRASE_TEXT_HELP)
    parser.add_argument("--noise", type=float, default=NOISE, help=NOISE_HELP)
    parser.add_argument("--spoken", type=float, default=SPOKEN, help=SPOKEN_HELP)
    parser.add_argument("--open-share", type=float, default=OPEN_SHARE, help=OPEN_SHARE_HELP)
    parser.add_argument("--compose", type=float, default=COMPOSE, help=COMPOSE_HELP)
    args = parser.parse_args(argv)
    try:
        if args.words is not None:
            load_word_list(args.words)
        load_phrase_text(args.phrase_text)
        files = [read_request_file(p) for p in args.files]
    except (RequestFileError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    if args.command == "check":
        for f in files:
            requests = sum(len(s.templates) for s in f.sections)
            print(f"{f.path}: {len(f.tools)} tools, {len(f.sections)} sections, {requests} requests")
        return 0
    if args.out is None:
        parser.error("generate needs --out")
    try:
        write_jsonl(args.out, training_conversations(files, args.count, args.seed, args.open_share, args.noise,
                                                         args.spoken, args.compose))
        if args.held_out is not None:
            write_jsonl(args.held_out, held_out_conversations(files, args.held_out_count, args.seed + 1))
    except ValueError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
