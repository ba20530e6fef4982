"""The head phase's pieces: request/tool pairs, the engine's decision rule and the calibration
of its thresholds, the heads learning on a frozen network; and the evaluation's own readers
(the twin's greedy replies, the benchmark's matching, the confirmation check)."""

from __future__ import annotations

import io
import json
import tempfile
import unittest
from pathlib import Path

import torch

from support import ROOT, small_model
from brisel_train.bfcl import exact
from brisel_train.confirmations import ConfirmationTally, check_confirmation, results_by_tool
from brisel_train.evaluate import declared_names
from brisel_train.greedy import Pieces, reply_of
from brisel_train.heads import (HeadSettings, HeadTrainer, calibrate, decide, embedding_pairs,
                                retrieval_hits)
from brisel_train.rendered import Example, make_batch
from brisel_train.train import score_head_kept, without_head
from brisel_train.trainer import batch_loss

CALL, EMPTY, ANSWER = 0, 1, 2


class DecisionRuleTest(unittest.TestCase):
    def test_the_rule_and_its_calibration(self) -> None:
        p = torch.tensor([[0.8, 0.1, 0.1], [0.3, 0.6, 0.1], [0.4, 0.45, 0.15], [0.2, 0.1, 0.7], [0.5, 0.1, 0.4]])
        cases = [
            ((0.5, 0.25, 0.5), [CALL, EMPTY, CALL, ANSWER, CALL]),
            ((0.4, 0.0, 0.5), [CALL, EMPTY, EMPTY, ANSWER, CALL]),
            ((0.5, 0.25, 0.35), [CALL, EMPTY, CALL, ANSWER, ANSWER]),
        ]
        for thresholds, due in cases:
            with self.subTest(thresholds=thresholds):
                self.assertEqual(decide(p, thresholds).tolist(), due)
        # Calibration finds thresholds that decide every request of a separable set right.
        due = torch.tensor([CALL, EMPTY, EMPTY, ANSWER, ANSWER])
        thresholds, share = calibrate(p, due)
        self.assertEqual(share, 1.0)
        self.assertEqual(decide(p, thresholds).tolist(), due.tolist())


def conversation(tools: list[str], turns: list[tuple[str, list[str] | None]]) -> dict:
    out = []
    for text, calls in turns:
        out.append({"role": "user", "text": text})
        out.append({"role": "assistant", "answer": "hi"} if calls is None else
                   {"role": "assistant", "reasoning": "r", "calls": [{"name": n, "arguments": {}} for n in calls]})
    return {"tools": [{"name": n} for n in tools], "turns": out}


class EmbeddingPairsTest(unittest.TestCase):
    def test_each_called_tool_pairs_with_its_request(self) -> None:
        conversations = [
            conversation(["a", "b"], [("do a", ["a"]), ("do both", ["a", "b"])]),
            conversation(["b", "c"], [("hello", None), ("nothing", []), ("do c", ["c"])]),
        ]
        examples = [Example([1], [0], tool_ids=[[1, 10], [1, 11]], input_ids=[[1, 20], [1, 21]], line=1),
                    Example([1], [0], tool_ids=[[1, 11], [1, 12]], input_ids=[[1, 30], [1, 31], [1, 32]], line=2)]
        pairs = embedding_pairs(examples, conversations)
        self.assertEqual(pairs.tools, [[1, 10], [1, 11], [1, 12]])  # "b" once, though declared twice
        self.assertEqual(pairs.tool_names, ["a", "b", "c"])
        self.assertEqual(pairs.requests, [[1, 20], [1, 21], [1, 21], [1, 32]])
        self.assertEqual(pairs.positives, [0, 0, 1, 2])


class HeadTrainingTest(unittest.TestCase):
    def test_the_embedding_head_learns_to_rank_tools(self) -> None:
        torch.manual_seed(0)
        model = small_model(n_layers=1)
        tools = [[1, 100 + 7 * t, 101 + 7 * t, 102 + 7 * t] for t in range(6)]
        # Requests share a word with the text of the tool that serves them.
        requests = [[1, 500 + i, 101 + 7 * (i % 6), 600 + i] for i in range(60)]
        conversations = [{"tools": [{"name": f"t{t}"} for t in range(6)],
                          "turns": [{"role": "user", "text": "x"},
                                    {"role": "assistant", "reasoning": "r", "calls": [{"name": f"t{i % 6}", "arguments": {}}]}]}
                         for i in range(60)]
        examples = [Example([1], [0], tool_ids=tools, input_ids=[requests[i]], line=i + 1) for i in range(60)]
        pairs = embedding_pairs(examples, conversations)
        before, _ = retrieval_hits(model, pairs, [], keep=1)
        settings = HeadSettings(minutes=0.25, requests_per_step=24, peak_lr=1e-2)
        HeadTrainer(model, pairs, [], [], settings).run(io.StringIO())
        after, _ = retrieval_hits(model, pairs, [], keep=1)
        self.assertGreater(after, max(before, 0.8))

    def test_the_score_head_trained_with_the_network(self) -> None:
        model = small_model(n_layers=1)
        plain = Example([1, 5, 6, 7, 8], [0, 1, 1, 1, 1])
        judged = Example([1, 5, 6, 9, 8], [0, 0, 0, 0, 0], score=0)
        alone, lm_alone = batch_loss(model, make_batch([plain]), 0.0, 1.0)
        total, lm = batch_loss(model, make_batch([plain, judged]), 0.0, 1.0)
        # The judged list teaches the score head only: the ids' loss is the plain example's.
        self.assertAlmostEqual(float(lm), float(lm_alone), places=5)
        self.assertAlmostEqual(float(alone), float(lm_alone), places=5)
        self.assertGreater(float(total), float(lm) + 1e-3)
        total.backward()
        for name, p in (("network", model.token_embedding), ("score head", next(model.heads["score"].parameters()))):
            with self.subTest(reaches=name):
                self.assertIsNotNone(p.grad)
                self.assertGreater(float(p.grad.abs().sum()), 0.0)


class ScoreHeadKeptTest(unittest.TestCase):
    def test_a_score_head_near_chance_is_left_out(self) -> None:
        for measures, kept in (({"score_accuracy": 0.556}, False), ({"score_accuracy": 0.61}, False),
                               ({"score_accuracy": 0.81}, True),
                               ({"score_accuracy": float("nan")}, True), ({}, True)):
            with self.subTest(measures=measures):
                self.assertEqual(score_head_kept(measures), kept)
        model = small_model(n_layers=1)
        lean = without_head(model, "score")
        self.assertEqual(sorted(lean.heads), ["embedding", "three_way"])
        self.assertNotIn("score", lean.config.to_json())
        ids = torch.tensor([[1, 5, 6, 7]])
        with torch.no_grad():  # the network and the other heads are the same weights
            self.assertTrue(torch.equal(model(ids).logits, lean(ids).logits))
            self.assertTrue(torch.equal(model.heads["three_way"].slots[6], lean.heads["three_way"].slots[6]))


class GreedyReplyTest(unittest.TestCase):
    def test_what_the_twin_wrote(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "pieces.jsonl"
            pieces = [[0, 2, "<unk>"], [0, 1, "<s>"], [0, 1, "</s>"], [0, 1, "<pad>"]]
            pieces += [[0, 3, f"<|s{i}|>"] for i in range(4, 14)]
            pieces += [[0, 4, "<0xC3>"], [0, 4, "<0xA9>"], [0, 0, "[{\"name\":\"a\",\"arguments\":{}}]"],
                       [0, 0, "\u2581caf"], [0, 0, "[{"]]
            path.write_text(json.dumps({"eos_id": 2}) + "\n" + "".join(json.dumps(p) + "\n" for p in pieces))
            vocab = Pieces(path)
            self.assertEqual(vocab.decode([17, 14, 15]), " café")
            cases = [
                ([6, 17, 7, 10, 16, 11, 5], ("call", [{"name": "a", "arguments": {}}])),
                ([17, 5], ("answer", None)),
                ([10, 18, 5], ("malformed", None)),
                ([6, 17, 7, 5], ("malformed", None)),  # reasoning, then no call list
            ]
            for ids, expected in cases:
                with self.subTest(ids=ids):
                    self.assertEqual(reply_of(ids, vocab), expected)


class DeclaredNamesTest(unittest.TestCase):
    def test_the_models_names_go_back_to_the_declared_ones(self) -> None:
        tools = [{"type": "function", "function": {"name": "createEvent", "parameters": {"properties": {
            "startTime": {}, "title": {}}}}}, {"name": "set_light", "parameters": {"properties": {"room": {}}}}]
        cases = [
            ({"name": "create_event", "arguments": {"start_time": "09:00", "title": "x"}},
             {"name": "createEvent", "arguments": {"startTime": "09:00", "title": "x"}}),
            ({"name": "set_light", "arguments": {"room": "hall", "extra": 1}},
             {"name": "set_light", "arguments": {"room": "hall", "extra": 1}}),
            ({"name": "unknown", "arguments": {}}, {"name": "unknown", "arguments": {}}),
        ]
        for written, declared in cases:
            with self.subTest(written=written):
                self.assertEqual(declared_names(written, tools), declared)


class BenchmarkMatchTest(unittest.TestCase):
    def test_accepted_values_and_optional_arguments(self) -> None:
        truth = {"area": {"base": [10], "unit": ["units", ""], "shape": ["Triangle"]}}
        call = lambda **a: [{"name": "area", "arguments": a}]  # noqa: E731
        cases = [
            (call(base=10, shape="triangle"), True),
            (call(base=10.0, shape=" Triangle", unit="UNITS"), True),
            (call(base=11, shape="triangle"), False),
            (call(shape="triangle"), False),
            (call(base=10, shape="triangle", colour="red"), False),
            ([{"name": "other", "arguments": {"base": 10, "shape": "triangle"}}], False),
            (call(base=10, shape="triangle") * 2, False),
            (call(base=True, shape="triangle"), False),
        ]
        for got, right in cases:
            with self.subTest(got=got):
                self.assertEqual(exact(truth, got), right)


if __name__ == "__main__":
    unittest.main()


class ConfirmationTest(unittest.TestCase):
    def test_the_answer_after_a_tool_result_is_compared_with_the_files_confirmation(self) -> None:
        results = results_by_tool(sorted((ROOT / "examples" / "training").glob("*.requests")))
        self.assertEqual(results["set_light"][0], {"status": "ok"})

        class Engine:  # answers every tool result with the same text
            def __init__(self, answer: str) -> None:
                self.answer, self.given = answer, []

            def complete(self, text: str, max_tokens: int) -> dict:
                self.given.append(json.loads(text))
                return {"type": "respond", "reasoning": self.answer}

        light = [{"name": "set_light", "arguments": {"room": "hall", "power": "on"}}]
        heat = [{"name": "set_thermostat", "arguments": {"temperature": 21.0}}]
        cases = [  # calls, answer, (checked, exact, naming every value)
            (light, "the Hall light is on!", (1, 1, 1)),
            (light, "The hall light is on now.", (1, 0, 1)),
            (light, "The hall light is.", (1, 0, 0)),
            (heat, "The thermostat is set to 21 degrees.", (1, 1, 1)),
            ([{"name": "set_light", "arguments": {"room": "hall"}}], "", (0, 0, 0)),  # {power} unsaid
            (light * 2, "", (0, 0, 0)),  # one call only
            ([{"name": "get_weather", "arguments": {}}], "", (0, 0, 0)),  # no result line
        ]
        for calls, answer, counts in cases:
            with self.subTest(calls=calls, answer=answer):
                tally, engine = ConfirmationTally(wrong=[]), Engine(answer)
                check_confirmation(engine, tally, results, "request", calls)
                self.assertEqual((tally.checked, tally.exact, tally.values_named), counts)
                self.assertEqual(len(tally.wrong), counts[0] - counts[1])
                self.assertEqual(engine.given, [results[calls[0]["name"]][0]] if counts[0] else [])
        engine = Engine("The hall light is on.")
        check_confirmation(engine, ConfirmationTally(), results, "request", light, echo=True)
        self.assertEqual(engine.given, [{"status": "ok", "room": "hall", "power": "on"}])
