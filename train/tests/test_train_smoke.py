"""The training pipeline end to end in seconds: request files to a packed model the engine
runs, a resumed run, and a loss that is not finite stopping the run."""

from __future__ import annotations

import io
import json
import os
import tempfile
import unittest
from array import array
from contextlib import redirect_stderr
from pathlib import Path

import torch

from support import ROOT, SMALL, brisel_program, run_brisel, small_model
from brisel_train import TwinModel, config_from_dict
from brisel_train.checkpoint import write_safetensors
from brisel_train.evaluate import Tally, binding, evaluate, failure, twin_greedy
from brisel_train.evaluate import main as evaluate_main
from brisel_train.rendered import Example
from brisel_train.train import main
from brisel_train.trainer import Trainer, TrainingStopped, TrainSettings

SHAPE = {**SMALL, "n_layers": 1, "max_positions": 2048}


@unittest.skipIf(brisel_program() is None, "the brisel program is not built (set BRISEL_PROGRAM)")
class TrainSmokeTest(unittest.TestCase):
    def test_requests_to_a_model_that_answers(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            directory = Path(tmp)
            (directory / "model.json").write_text(json.dumps(SHAPE))
            args = ["--config", str(directory / "model.json"), "--requests",
                    *[str(p) for p in sorted((ROOT / "examples" / "training").glob("*.requests"))],
                    "--count", "24", "--held-out-count", "8", "--out", str(directory / "run"),
                    "--program", str(brisel_program()), "--eval-every", "2", "--head-minutes", "0.01",
                    "--score-weight", "0.5"]
            log = io.StringIO()
            with redirect_stderr(log):
                self.assertEqual(main([*args, "--steps", "2"]), 0, log.getvalue())
            self.assertRegex(log.getvalue(), r"\d+ judged call lists for the score head")
            run = directory / "run"
            for name in ("model.tarn", "loss.png", "history.json", "heads.json", "vocab.jsonl", "checkpoint"):
                self.assertTrue((run / name).exists(), name)
            thresholds = json.loads((run / "heads.json").read_text())["thresholds"]
            self.assertEqual(len(thresholds), 3)
            with redirect_stderr(log):
                self.assertEqual(main([*args, "--steps", "3"]), 0, log.getvalue())
            self.assertIn("resuming at step 2", log.getvalue())
            # A finished run runs only its head phase again when asked to.
            phases = log.getvalue().count("head phase: ")
            with redirect_stderr(log):
                self.assertEqual(main([*args, "--steps", "3"]), 0, log.getvalue())
            self.assertEqual(log.getvalue().count("head phase: "), phases)
            with redirect_stderr(log):
                self.assertEqual(main([*args, "--steps", "3", "--redo-heads"]), 0, log.getvalue())
            self.assertGreater(log.getvalue().count("head phase: "), phases)
            done = run_brisel("chat", "--model", str(run / "model.tarn"), "--tools",
                              str(ROOT / "examples" / "smart_home.json"), "--jsonl", "--max-tokens", "32",
                              stdin="turn on the kitchen lights\n")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn('"type"', done.stdout)
            held = [json.loads(line) for line in (run / "held_out.jsonl").read_text().splitlines()][:3]
            os.environ.setdefault("BRISEL_LIBRARY", str(ROOT / "build" / "libbrisel.so"))
            tallies = evaluate(binding().Engine(run / "model.tarn"), held, 16)
            self.assertEqual(tallies["all"].requests, 3)
            # Hand-written requests give their calls without a reasoning; the twin still decodes them.
            written = ROOT / "examples" / "training" / "written_requests.jsonl"
            rows = [json.loads(line) for line in written.read_text().splitlines()[:3]]
            self.assertEqual(twin_greedy(run, run / "vocab.jsonl", brisel_program(), rows, 8)["all"].requests, 3)


class FailureKindTest(unittest.TestCase):
    def test_each_kind_of_failure_is_named(self) -> None:
        light = {"name": "set_light", "arguments": {"room": "Kitchen", "power": "on"}}
        front, garage = ({"name": "lock_door", "arguments": {"door": d, "locked": True}} for d in ("front", "garage"))
        cases = [
            ([light], [{"name": "set_light", "arguments": {"room": "kitchen", "power": "on"}}], None),
            ([light], [], "none where one was due"),
            ([], [light], "call where none was due"),
            ([light], [{"name": "lock_door", "arguments": {}}], "wrong tool"),
            ([light], [{"name": "set_light", "arguments": {"room": "kitchen"}}], "missing argument"),
            ([light], [{"name": "set_light", "arguments": {"room": "hall", "power": "on"}}], "wrong value"),
            ([{"name": "t", "arguments": {"n": 2}}], [{"name": "t", "arguments": {"n": 2.0}}], None),
            # one tool twice: each expected call is judged against its own call, in any order
            ([front, garage], [front, garage], None),
            ([front, garage], [garage, front], None),
            ([front, garage], [front, front], "wrong value"),
            ([front, garage], [front], "wrong tool"),
        ]
        for expected, got, why in cases:
            with self.subTest(got=got):
                self.assertEqual(failure(expected, got), why)

    def test_the_confidence_ranking(self) -> None:
        cases = [
            ([(0.9, True), (0.5, False), (0.5, True), (0.2, False)], "87.5% of pairs (2 right, 2 wrong)"),
            ([(0.1, True), (0.9, False)], " 0.0% of pairs"),
            ([(0.9, True), (0.8, True)], None),  # nothing wrong to rank against
        ]
        for ranked, shown in cases:
            with self.subTest(ranked=ranked):
                line = Tally(ranked=ranked).confidence_line()
                if shown is None:
                    self.assertIsNone(line)
                else:
                    self.assertIn(shown, line or "")

    def test_a_malformed_request_file_is_refused_with_its_line(self) -> None:
        good = {"tools": [], "turns": [{"role": "user", "text": "hi"}, {"role": "assistant", "answer": "Hello!"}]}
        no_arguments = {"tools": [], "turns": [{"role": "user", "text": "hi"},
                                               {"role": "assistant", "calls": [{"name": "t"}]}]}
        for bad in ('["a list"]', '{"tools": [], "turns": [{"role": "user", "text": "hi"}]}', "{oops",
                    json.dumps(no_arguments)):
            with self.subTest(bad=bad), tempfile.TemporaryDirectory() as tmp:
                path = Path(tmp) / "requests.jsonl"
                path.write_text(json.dumps(good) + "\n" + bad + "\n")
                log = io.StringIO()
                with redirect_stderr(log):
                    self.assertEqual(evaluate_main(["--model", "absent.tarn", "--held-out", str(path)]), 1)
                self.assertIn("requests.jsonl:2: ", log.getvalue())

    def test_a_missing_bfcl_folder_is_refused_before_the_run(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "requests.jsonl"
            path.write_text("")
            log = io.StringIO()
            with redirect_stderr(log):
                code = evaluate_main(["--model", "absent.tarn", "--held-out", str(path), "--bfcl", str(Path(tmp) / "nope")])
            self.assertEqual(code, 1)
            self.assertIn("no such BFCL data folder", log.getvalue())


class CheckpointTest(unittest.TestCase):
    def test_a_damaged_checkpoint_is_refused(self) -> None:
        example = Example([1, 5, 6, 7], [0, 1, 1, 1])
        with tempfile.TemporaryDirectory() as tmp:
            trainer = Trainer(TwinModel(config_from_dict(SHAPE)), [example], [], TrainSettings(steps=1), Path(tmp))
            trainer.run(progress=io.StringIO())
            moments = Path(tmp) / "checkpoint" / "optimiser.safetensors"
            for damage in ({"0.exp_avg": torch.zeros(3)}, {"999.exp_avg": torch.zeros(1)}):
                with self.subTest(damage=list(damage)):
                    write_safetensors(damage, moments)
                    fresh = Trainer(TwinModel(config_from_dict(SHAPE)), [example], [], TrainSettings(steps=1), Path(tmp))
                    with self.assertRaisesRegex(ValueError, "cannot resume"):
                        fresh.resume()
            moments.write_bytes(b"\xff" * 12)
            with self.assertRaisesRegex(ValueError, "cannot resume"):
                Trainer(TwinModel(config_from_dict(SHAPE)), [example], [], TrainSettings(steps=1), Path(tmp)).resume()
            (Path(tmp) / "checkpoint" / "progress.json").write_text("[]")
            with self.assertRaisesRegex(ValueError, "cannot resume.*not an object"):
                Trainer(TwinModel(config_from_dict(SHAPE)), [example], [], TrainSettings(steps=1), Path(tmp)).resume()

    def test_a_checkpoint_of_other_data_is_refused(self) -> None:
        example = Example(array("i", [1, 5, 6, 7]), array("b", [0, 1, 1, 1]))
        with tempfile.TemporaryDirectory() as tmp:
            made = lambda train, seed=1: Trainer(TwinModel(config_from_dict(SHAPE)), train, [],  # noqa: E731
                                                 TrainSettings(steps=1, seed=seed), Path(tmp))
            made([example]).run(progress=io.StringIO())
            self.assertTrue(made([example]).resume())
            other = Example(array("i", [1, 5, 6, 8]), array("b", [0, 1, 1, 1]))
            for train, seed in (([other], 1), ([example], 2), ([example, example], 1)):
                with self.subTest(seed=seed, examples=len(train)), self.assertRaisesRegex(ValueError, "other data"):
                    made(train, seed).resume()


class PrecisionTest(unittest.TestCase):
    def test_bfloat16_products_only_in_the_float_phase(self) -> None:
        """The float phase may multiply in bfloat16; the quantised phase must compute as the
        engine does, so there the option changes no bit."""
        example = Example(array("i", [1, 5, 6, 7, 9, 11, 3, 2]), array("b", [0, 0, 1, 1, 1, 1, 1, 1]))

        def trained(bfloat16: bool, quantised_fraction: float) -> torch.Tensor:
            model = small_model(n_layers=1, max_positions=2048)
            settings = TrainSettings(steps=2, bfloat16=bfloat16, quantised_fraction=quantised_fraction)
            with tempfile.TemporaryDirectory() as tmp:
                Trainer(model, [example], [], settings, Path(tmp)).run(progress=io.StringIO())
            return model.token_embedding.detach().clone()

        for fraction, same in ((1.0, True), (0.0, False)):
            with self.subTest(quantised_fraction=fraction):
                self.assertEqual(torch.equal(trained(True, fraction), trained(False, fraction)), same)
        self.assertTrue(torch.isfinite(trained(True, 0.0)).all())


class NonFiniteLossTest(unittest.TestCase):
    def test_training_stops_with_a_checkpoint_behind(self) -> None:
        model = TwinModel(config_from_dict(SHAPE))
        with torch.no_grad():
            model.token_embedding.fill_(float("nan"))
        with tempfile.TemporaryDirectory() as tmp:
            trainer = Trainer(model, [Example([1, 5, 6, 7], [0, 1, 1, 1])], [], TrainSettings(steps=2), Path(tmp))
            with self.assertRaisesRegex(TrainingStopped, "not finite|nan"):
                trainer.run(progress=io.StringIO())


if __name__ == "__main__":
    unittest.main()
