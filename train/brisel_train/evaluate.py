"""Runs held-out requests through the engine (the Python binding: constrained decoding,
enumeration scoring and argument repair included) and reports exact calls, argument
accuracy and the call / empty list / answer decision, per held-out kind, per tool and per
kind of failure. Optionally also:

- with --tool-sets, the retrieval hit rate (the right tool among the five the engine keeps,
  ranked by the model's embeddings) and the requests of sets of more than five tools run in
  retrieval mode with every tool of their set declared;
- with --twin, the same requests decoded greedily by the float twin alone (no three-way head,
  call decoder or repair), so the engine's share is visible;
- with --bfcl, the one-call records of the BFCL benchmark through the engine;
- with --requests, the confirmation after a tool result: requests whose one call came out
  right get their tool's result from the request files, and the answer is compared with the
  confirmation the file writes.

    cd train && python3 -m brisel_train.evaluate --model run/model.tarn --held-out held_out.jsonl \\
        [--tool-sets ../examples/*.json] [--twin run/] [--bfcl ../../shared/corpora/bfcl] \\
        [--requests ../examples/training/*.requests]
"""

from __future__ import annotations

import argparse
import json
import math
import re
import subprocess
import sys
from bisect import bisect_left, bisect_right
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NamedTuple

from .confirmations import SHAPES, ConfirmationTally, check_confirmation, confirmable, results_by_tool
from .data.schema_values import tool_name, unwrapped

ROOT = Path(__file__).resolve().parents[2]


def same_value(expected: Any, got: Any) -> bool:
    """Strings compare case-insensitively, numbers by value."""
    if isinstance(expected, str) and isinstance(got, str):
        return expected.strip().casefold() == got.strip().casefold()
    if isinstance(expected, (int, float)) and isinstance(got, (int, float)) \
            and not isinstance(expected, bool) and not isinstance(got, bool):
        return math.isclose(expected, got, rel_tol=1e-6, abs_tol=1e-9)
    return expected == got


def outcome(calls: list | None, answer: bool) -> str:
    return "answer" if answer else "call" if calls else "empty"


def arguments_of(call: dict) -> dict:
    return call.get("arguments", {}) if isinstance(call.get("arguments"), dict) else {}


def paired(expected: list[dict], got: list[dict]) -> list[dict]:
    """For each expected call, the call of `got` it is judged against: of the calls of its name
    not yet taken, the one with the most arguments right ({} when none is left), so two calls
    of one tool are each matched with their own."""
    free = list(got)
    out = []
    for want in expected:
        same = [c for c in free if c.get("name") == want["name"]]
        right = lambda c: sum(k in arguments_of(c) and same_value(v, arguments_of(c)[k])  # noqa: E731
                              for k, v in want["arguments"].items())
        best = max(same, key=right, default=None)
        if best is not None:
            free.remove(best)
        out.append(best if best is not None else {})
    return out


def failure(expected: list[dict], got: list[dict]) -> str | None:
    """The first kind of failure of a call list, or None when every call is exact."""
    if not expected and got:
        return "call where none was due"
    if expected and not got:
        return "none where one was due"
    if sorted(c["name"] for c in expected) != sorted(c.get("name") for c in got):
        return "wrong tool"
    for want, have in zip(expected, paired(expected, got)):
        arguments = arguments_of(have)
        for name, value in want["arguments"].items():
            if name not in arguments:
                return "missing argument"
            if not same_value(value, arguments[name]):
                return "wrong value"
        if set(arguments) - set(want["arguments"]):
            return "extra argument"
    return None


@dataclass
class Tally:
    requests: int = 0
    exact: int = 0
    decisions: int = 0
    arguments: int = 0
    arguments_right: int = 0
    held: int = 0  # call lists the engine held back (confidence below 0.1 or doubtful)
    held_right: int = 0  # of those, the ones that were exact
    failures: Counter = field(default_factory=Counter)
    ranked: list[tuple[float, bool]] = field(default_factory=list)  # (confidence, exact) per call list

    def confidence_line(self) -> str | None:
        """How often the confidence ranks a right call list above a wrong one (ties half)."""
        right = [c for c, ok in self.ranked if ok]
        wrong = sorted(c for c, ok in self.ranked if not ok)
        if not right or not wrong:
            return None
        above = sum(bisect_left(wrong, r) + 0.5 * (bisect_right(wrong, r) - bisect_left(wrong, r))
                    for r in right) / (len(right) * len(wrong))
        return (f"confidence: a right call list above a wrong one in {100.0 * above:.1f}% of pairs "
                f"({len(right)} right, {len(wrong)} wrong)")

    def line(self) -> str:
        share = lambda a, b: f"{100.0 * a / b:5.1f}%" if b else "    -"  # noqa: E731
        return (f"{self.requests:5d} requests  exact calls {share(self.exact, self.requests)}  "
                f"arguments {share(self.arguments_right, self.arguments)}  "
                f"decision {share(self.decisions, self.requests)}"
                + (f"  held back {self.held} ({self.held_right} right)" if self.held else ""))


def binding():
    sys.path.insert(0, str(ROOT / "python"))
    import brisel  # the binding, from the source tree unless installed

    return brisel


def brisel_error() -> type[Exception]:
    return binding().BriselError


def verdict(reply: dict, got: list[dict], have: str) -> str | None:
    """What went wrong with a request whose expected reply is `reply`; None when nothing."""
    if "answer" in reply:
        return None if have == "answer" else "no answer"
    return failure(reply.get("calls") or [], got)


def tally(tallies: dict[str, Tally], keys: list[str], reply: dict, got: list[dict], have: str,
          held: list[dict] | None = None, confidence: float | None = None) -> None:
    """Counts one request's result under each of `keys` (`held`: the calls held back;
    `confidence`: the document's)."""
    expected = reply.get("calls") or []
    want = outcome(reply.get("calls"), "answer" in reply)
    why = verdict(reply, got, have)
    for key in keys:
        t = tallies[key]
        t.requests += 1
        t.exact += why is None
        t.decisions += want == have
        for call, have_call in zip(expected, paired(expected, got)):
            args = arguments_of(have_call)
            for name, value in call["arguments"].items():
                t.arguments += 1
                t.arguments_right += name in args and same_value(value, args[name])
        if why is not None:
            t.failures[why] += 1
        if held:
            t.held += 1
            t.held_right += failure(expected, held) is None and "answer" not in reply
        if confidence is not None and expected and (got or held):
            t.ranked.append((confidence, failure(expected, got or held) is None))


class Reply(NamedTuple):
    got: list[dict]  # the listed calls
    have: str  # the outcome: call, empty or answer
    held: list[dict]  # the calls held back
    confidence: float | None


def run_request(engine, context: Any, tools: list, text: str, max_tokens: int) -> Reply:
    engine.init(context, tools)
    doc = engine.complete(text, max_tokens)
    got = (doc.get("function_calls") or []) if doc.get("type") == "call" else []
    held = doc.get("suppressed_calls") or []
    have = "answer" if doc.get("type") == "respond" else outcome(got or held, False)
    confidence = doc.get("confidence")
    return Reply(got, have, held, float(confidence) if isinstance(confidence, (int, float)) else None)


def evaluate(engine, conversations: list[dict], max_tokens: int,
             tool_sets: list[list[dict]] | None = None, failures: list[dict] | None = None,
             confirmations: tuple[dict, dict[str, ConfirmationTally]] | None = None) -> dict[str, Tally]:
    """Tallies by "all", held-out kind and "tool NAME"; with `tool_sets`, also "retrieval mode"
    for the requests of sets of more than five tools, run with the whole set declared. Each
    request that is not exactly right is added to `failures` when given. With `confirmations`
    (the tools' results and confirmations, and a tally per result shape), every right one-call
    list gets its tool's result in each shape."""
    tallies: dict[str, Tally] = defaultdict(Tally)
    for c in conversations:
        user, reply = c["turns"][0], c["turns"][1]
        got, have, held, confidence = run_request(engine, c.get("context"), c["tools"], user["text"], max_tokens)
        expected = reply.get("calls") or []
        why = verdict(reply, got, have)
        if confirmations is not None and why is None and got and confirmable(confirmations[0], expected):
            for number, (shape, echo) in enumerate(SHAPES.items()):
                if number:  # the same request again for the next shape
                    run_request(engine, c.get("context"), c["tools"], user["text"], max_tokens)
                check_confirmation(engine, confirmations[1][shape], confirmations[0], user["text"], expected, echo)
        if failures is not None and why is not None:
            failures.append({"text": user["text"], "kind": c.get("kind"), "failure": why,
                             "expected": reply.get("calls", "answer"), "got": got, "held": held})
        tally(tallies, ["all", c.get("kind", "held-out"), size_key(reply)] + [f"tool {t['name']}" for t in expected],
              reply, got, have, held, confidence)
        whole = set_of(tool_sets or [], expected)
        if whole is not None and len(whole) > 5:
            got, have, held, confidence = run_request(engine, c.get("context"), whole, user["text"], max_tokens)
            tally(tallies, ["retrieval mode"], reply, got, have, held, confidence)
    return tallies


def size_key(reply: dict) -> str:
    """The requests by how many calls they need, since lists of several calls are much harder."""
    n = len(reply.get("calls") or [])
    return "calls: one" if n == 1 else "calls: several" if n > 1 else "calls: none"


def set_of(tool_sets: list[list[dict]], calls: list[dict]) -> list[dict] | None:
    """The declared set that holds every called tool."""
    names = {c["name"] for c in calls}
    for tools in tool_sets:
        if names and names <= {tool_name(t) for t in tools}:
            return tools
    return None


def retrieval_hit_rates(engine, model: Path, program: Path, conversations: list[dict],
                        tool_sets: list[list[dict]]) -> dict[str, tuple[int, int]]:
    """(hits, requests) for the right tools among the five best by the model's embeddings, as
    retrieval mode ranks them: within the request's own set where that set puts the engine in
    retrieval mode, and among every example tool."""
    everything = [t for tools in tool_sets for t in tools]
    done = subprocess.run([str(program), "render", "--model", str(model), "--embedding-ids"],
                          input=json.dumps({"tools": everything, "turns": [{"role": "user", "text": "x"}]}) + "\n",
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"brisel render failed: {done.stderr.strip()[:500]}")
    texts = json.loads(done.stdout)["tool_texts"]
    vectors = {tool_name(t): engine.embed(text) for t, text in zip(everything, texts)}
    out = {"own set, in retrieval mode": [0, 0], "all example tools": [0, 0]}
    for c in conversations:
        calls = c["turns"][1].get("calls") or []
        if not calls:
            continue
        query = engine.embed(c["turns"][0]["text"])
        for key, pool in (("own set, in retrieval mode", set_of(tool_sets, calls)), ("all example tools", everything)):
            if pool is None or len(pool) <= 5:  # five tools or fewer are all kept
                continue
            names = [tool_name(t) for t in pool]
            scores = [sum(a * b for a, b in zip(query, vectors[n])) for n in names]
            kept = {names[i] for i in sorted(range(len(names)), key=lambda i: (-scores[i], i))[:5]}
            out[key][0] += all(call["name"] in kept for call in calls)
            out[key][1] += 1
    return {k: (v[0], v[1]) for k, v in out.items()}


def snake_case(name: str) -> str:
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).lower()


def declared_names(call: dict, tools: list[dict]) -> dict:
    """A call as the model writes it (the engine's snake_case names) in the declared names, as
    the engine's document restores them."""
    if not isinstance(call, dict):
        return {}
    for tool in tools:
        declaration = unwrapped(tool)
        if snake_case(tool_name(tool) or "") == call.get("name"):
            properties = declaration.get("parameters", {}).get("properties", {})
            names = {snake_case(k): k for k in properties}
            arguments = call.get("arguments") if isinstance(call.get("arguments"), dict) else {}
            return {"name": declaration["name"], "arguments": {names.get(k, k): v for k, v in arguments.items()}}
    return call


def twin_vocabulary(directory: Path) -> Path:
    """The vocabulary a training run recorded beside its model; runs that predate the record
    were trained with the first 8,000-piece vocabulary."""
    recorded = directory / "vocab.jsonl"
    return recorded if recorded.exists() else ROOT / "tools" / "vocab" / "pieces_8000.jsonl"


def renderable(c: dict) -> dict:
    """`c` with a placeholder reasoning where its expected calls have none (hand-written
    requests need not give one): the renderer opens a call turn with its reasoning, and the
    twin decodes from the prompt before it anyway."""
    reply = c["turns"][1]
    if "calls" in reply and "reasoning" not in reply:
        return {**c, "turns": [c["turns"][0], {**reply, "reasoning": "-"}, *c["turns"][2:]]}
    return c


def twin_greedy(directory: Path, vocab: Path, program: Path, conversations: list[dict],
                max_tokens: int) -> dict[str, Tally]:
    """The float twin's own greedy replies to the same requests, tallied like the engine's."""
    from .checkpoint import load_safetensors
    from .config import load_config
    from .greedy import Pieces, greedy_reply, reply_of
    from .model import TwinModel
    from .rendered import render

    model = TwinModel(load_config(directory / "model.json"))
    load_safetensors(model, directory / "model.safetensors")
    model.eval()
    pieces = Pieces(vocab)
    examples, _ = render(program, directory / "model.tarn", [renderable(c) for c in conversations])
    tallies: dict[str, Tally] = defaultdict(Tally)
    for e in examples:
        c = conversations[e.line - 1]
        reply = c["turns"][1]
        prompt = list(e.ids[: e.turn_ranges[0][1]])  # up to the assistant opener the engine writes
        written = greedy_reply(model, prompt, max_tokens, pieces)
        kind, calls = reply_of(written, pieces)
        have = "answer" if kind == "answer" else outcome(calls, False) if kind == "call" else "malformed"
        got = [declared_names(call, c["tools"]) for call in calls or []]
        tally(tallies, ["all", c.get("kind", "held-out"), size_key(reply)], reply, got, have)
    return tallies


def print_tallies(title: str, tallies: dict[str, Tally]) -> None:
    print(f"== {title}")
    for key in sorted(tallies, key=lambda k: (k != "all", k.startswith("tool"), k)):
        t = tallies[key]
        print(f"{key:28s} {t.line()}")
        if key in ("all", "retrieval mode") and t.failures:
            print("  failures: " + ", ".join(f"{why} {n}" for why, n in t.failures.most_common()))
        if key == "all" and (ranks := t.confidence_line()):
            print("  " + ranks)


def bfcl_tallies(engine, directory: Path, per_file: int, max_tokens: int) -> dict[str, list[int]]:
    """(exact, records, did not fit) per BFCL file; a record whose declarations the model's
    context cannot hold counts as not exact."""
    from .bfcl import exact, read_records

    out: dict[str, list[int]] = defaultdict(lambda: [0, 0, 0])
    for r in read_records(directory, per_file):
        row = out[r.source]
        row[1] += 1
        try:
            got = run_request(engine, r.context, r.tools, r.text, max_tokens).got
        except brisel_error():  # the tools or the request do not fit the model
            row[2] += 1
            continue
        row[0] += exact(r.truth, got)
    return dict(out)


def read_requests(path: Path) -> list[dict]:
    """Evaluation requests: each a conversation of a user turn and the reply expected of it
    (`calls` or `answer`) with its tools; ValueError names the line of one that is not."""
    from .rendered import read_conversations

    rows = read_conversations(path)
    for number, c in enumerate(rows, start=1):
        turns = c.get("turns") if isinstance(c, dict) else None
        if not (isinstance(turns, list) and len(turns) >= 2 and all(isinstance(t, dict) for t in turns[:2])
                and isinstance(turns[0].get("text"), str) and ("calls" in turns[1] or "answer" in turns[1])
                and isinstance(c.get("tools"), list)):
            raise ValueError(f"{path}:{number}: expected tools and turns: a user turn, then the reply "
                             "with its calls or answer")
        calls = turns[1].get("calls", [])
        if not (isinstance(calls, list) and all(isinstance(k, dict) and isinstance(k.get("name"), str)
                                                and isinstance(k.get("arguments"), dict) for k in calls)):
            raise ValueError(f"{path}:{number}: each expected call is an object with a name and its arguments")
    return rows


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m brisel_train.evaluate", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--model", type=Path, required=True)
    p.add_argument("--held-out", type=Path, required=True, help="held-out conversations (JSON lines)")
    p.add_argument("--max-tokens", type=int, default=160)
    p.add_argument("--tool-sets", type=Path, nargs="*", default=[], help="the whole declared tool sets")
    p.add_argument("--twin", type=Path, help="a training output directory: its float twin decodes greedily")
    p.add_argument("--vocab", type=Path, help="the twin's piece list (default: vocab.jsonl of --twin)")
    p.add_argument("--program", type=Path, default=ROOT / "build" / "brisel")
    p.add_argument("--bfcl", type=Path, help="the BFCL data folder")
    p.add_argument("--bfcl-per-file", type=int, default=100)
    p.add_argument("--failures", type=Path, help="writes every request the engine got wrong here (JSON lines)")
    p.add_argument("--requests", type=Path, nargs="*", default=[],
                   help="request files: their tool results and confirmations check the answer after a call")
    a = p.parse_args(argv)
    try:
        conversations = read_requests(a.held_out)
        if a.bfcl is not None and not a.bfcl.is_dir():  # said now, not as 0/0 after the long part
            raise ValueError(f"{a.bfcl}: no such BFCL data folder")
    except (ValueError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    tool_sets = [json.loads(path.read_text(encoding="utf-8")) for path in a.tool_sets]
    confirmations = (results_by_tool(a.requests), {shape: ConfirmationTally() for shape in SHAPES}) \
        if a.requests else None
    engine = binding().Engine(a.model)  # the library holds one model per process: one engine
    failures: list[dict] = []
    print_tallies(f"engine, {a.model}", evaluate(engine, conversations, a.max_tokens, tool_sets, failures,
                                                 confirmations))
    if confirmations is not None:
        for shape, t in confirmations[1].items():
            print(t.line(shape))
            failures += [{"text": request, "failure": f"confirmation, result {shape}", "expected": want, "got": answer}
                         for request, want, answer in t.wrong]
    if a.failures is not None:
        a.failures.write_text("".join(json.dumps(f) + "\n" for f in failures), encoding="utf-8")
    if tool_sets:
        for key, (hits, n) in retrieval_hit_rates(engine, a.model, a.program, conversations, tool_sets).items():
            print(f"retrieval hit rate ({key}, five kept): {hits}/{n} = {100.0 * hits / max(n, 1):.1f}%")
    if a.twin is not None:
        vocab = a.vocab or twin_vocabulary(a.twin)
        print_tallies("float twin, greedy", twin_greedy(a.twin, vocab, a.program, conversations, a.max_tokens))
    if a.bfcl is not None:
        print("== BFCL one-call records through the engine")
        total = [0, 0, 0]
        for source, (hits, n, unfit) in bfcl_tallies(engine, a.bfcl, a.bfcl_per_file, a.max_tokens).items():
            print(f"{source:28s} {hits}/{n} exact = {100.0 * hits / max(n, 1):.1f}%  ({unfit} did not fit)")
            total = [total[0] + hits, total[1] + n, total[2] + unfit]
        print(f"{'all':28s} {total[0]}/{total[1]} exact = {100.0 * total[0] / max(total[1], 1):.1f}%  "
              f"({total[2]} did not fit)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
