"""Engine over the built libbrisel, on the tiny synthetic model."""

from __future__ import annotations

import json
import math
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

import _support
from _support import CONVERSATION, RESULT_KEYS, example, without_timings

from brisel import BriselError, Engine


class EngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.tmp = tempfile.TemporaryDirectory()
        cls.model_path = _support.make_tiny_model(Path(cls.tmp.name))
        cls.model_bytes = cls.model_path.read_bytes()
        cls.tools = example("smart_home.json")
        cls.context = example("context.json")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.tmp.cleanup()

    def ready_engine(self) -> Engine:
        engine = Engine(self.model_path)
        engine.init(self.context, self.tools)
        return engine

    def run_conversation(self, engine: Engine) -> list[dict]:
        return [without_timings(engine.complete(text, 16)) for text in CONVERSATION]

    def test_loads_a_path_or_bytes(self) -> None:
        expected = Engine(self.model_path).embed("kitchen lights")
        sources = [("str path", str(self.model_path)), ("bytes", self.model_bytes),
                   ("bytearray", bytearray(self.model_bytes)),
                   ("memoryview", memoryview(self.model_bytes))]
        for name, source in sources:
            with self.subTest(name):
                self.assertEqual(Engine(source).embed("kitchen lights"), expected)

    def test_init_takes_data_or_json_text(self) -> None:
        engine = Engine(self.model_path)
        from_data = engine.init(self.context, self.tools)
        self.assertGreaterEqual(from_data, 1)
        # The same declarations as the example files' own text give the same prefix.
        from_text = engine.init((_support.EXAMPLES / "context.json").read_text(),
                                (_support.EXAMPLES / "smart_home.json").read_text())
        self.assertEqual(from_text, from_data)
        self.assertEqual(engine.init(self.context, tuple(self.tools)), from_data)
        for name, context, tools in [("free text", "You are a kitchen hub.", None),
                                     ("nothing", None, None)]:
            with self.subTest(name):
                self.assertGreaterEqual(engine.init(context, tools), 1)
                self.assertLess(engine.init(context, tools), from_data)

    def test_complete_returns_the_result_document(self) -> None:
        engine = self.ready_engine()
        # Budgets the library clamps or runs out of: still a document, never an exception.
        for max_tokens in [48, 1, 0, -5]:
            with self.subTest(max_tokens=max_tokens):
                document = engine.complete("turn on the kitchen lights", max_tokens)
                self.assertLessEqual(RESULT_KEYS, set(document))
                self.assertIn(document["type"], ("call", "respond"))
                self.assertIsInstance(document["function_calls"], list)

    def test_reset_returns_to_the_state_after_init(self) -> None:
        engine = self.ready_engine()
        first = self.run_conversation(engine)
        self.assertNotEqual(self.run_conversation(engine), first)  # history matters
        engine.reset()
        self.assertEqual(self.run_conversation(engine), first)

    def test_a_document_larger_than_the_buffer_arrives_whole(self) -> None:
        expected = self.run_conversation(self.ready_engine())
        engine = self.ready_engine()
        got = []
        for text in CONVERSATION:
            # Below every document: each turn grows the buffer, rebuilding the turns before it.
            engine._capacity = 200
            got.append(without_timings(engine.complete(text, 16)))
        # The grown turns leave the conversation as it would be with room to spare.
        self.assertEqual(got, expected)

    def test_embed_matches_the_brisel_program(self) -> None:
        engine = Engine(self.model_path)  # no init needed
        text = "kitchen lights"
        printed = subprocess.run(
            [str(_support.PROGRAM), "embed", "--model", str(self.model_path), text],
            check=True, capture_output=True, text=True).stdout
        expected = json.loads(printed)
        vector = engine.embed(text)
        self.assertEqual(len(vector), len(expected))
        for got, want in zip(vector, expected):
            self.assertAlmostEqual(got, want, places=6)
        self.assertAlmostEqual(math.sqrt(sum(x * x for x in vector)), 1.0, places=5)
        self.assertEqual(engine.embed(None), engine.embed(""))

    def test_library_failures_raise_briselerror(self) -> None:
        def before_init() -> None:
            Engine(self.model_bytes).complete("turn on the lights")

        def before_init_into_a_small_buffer() -> None:
            engine = Engine(self.model_bytes)
            engine._capacity = 8  # the error document is cut; the message comes from the library
            engine.complete("turn on the lights")

        def context_too_long() -> None:
            Engine(self.model_bytes).init("word " * 2000, self.tools)

        cases = [
            ("empty image", lambda: Engine(b""), "^invalid .tarn model$"),
            ("garbage image", lambda: Engine(b"x" * 64), "^failed to load .tarn model$"),
            ("cut image", lambda: Engine(self.model_bytes[:1000]), "^failed to load .tarn model$"),
            ("complete before init", before_init, "^brisel_init not called$"),
            ("small buffer", before_init_into_a_small_buffer, "^brisel_init not called$"),
            ("context too long", context_too_long, "context budget exceeded"),
        ]
        self.assertTrue(issubclass(BriselError, RuntimeError))
        for name, action, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(BriselError, message):
                    action()

    def test_a_later_engine_replaces_the_earlier(self) -> None:
        # Each later load and whether it takes the model away from the earlier engine.
        cases = [
            ("successful load", lambda: Engine(self.model_bytes), True),
            ("failed load", lambda: Engine(b"x" * 64), True),
            ("refused short image", lambda: Engine(b"tarn"), False),
        ]
        for name, load_later, replaces in cases:
            with self.subTest(name):
                earlier = self.ready_engine()
                try:
                    load_later()
                except BriselError:
                    pass
                calls = [lambda: earlier.complete("turn on the lights", 8),
                         lambda: earlier.embed("lights"), earlier.reset,
                         lambda: earlier.init(self.context, self.tools)]
                for call in calls:
                    if replaces:
                        with self.assertRaisesRegex(BriselError, "replaced by a later Engine"):
                            call()
                    else:
                        call()

    def test_bad_arguments_are_refused_before_the_library(self) -> None:
        engine = self.ready_engine()
        cases = [
            ("NUL in text", lambda: engine.complete("lights\0 off"), ValueError),
            ("NUL in embedded text", lambda: engine.embed("a\0b"), ValueError),
            ("NUL in cache path", lambda: engine.init(None, None, "a\0b"), ValueError),
            ("NaN in context", lambda: engine.init({"battery": math.nan}), ValueError),
            ("lone surrogate", lambda: engine.complete("\ud800"), UnicodeEncodeError),
            ("text not a str", lambda: engine.complete(b"lights"), TypeError),
            ("budget not an int", lambda: engine.complete("lights", "8"), TypeError),
            ("tools not a list", lambda: engine.init(None, {"name": "x"}), TypeError),
            ("model not a path or bytes", lambda: Engine(42), TypeError),
        ]
        for name, action, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    action()
        # None of them reached the library: the conversation carries on.
        self.assertLessEqual(RESULT_KEYS, set(engine.complete("turn on the lights", 8)))

    def test_calls_from_several_threads_are_serialised(self) -> None:
        engine = self.ready_engine()
        expected = engine.embed("kitchen lights")
        results: list[object] = []

        def embed_repeatedly() -> None:
            for _ in range(5):
                results.append(engine.embed("kitchen lights"))

        def talk() -> None:
            for text in CONVERSATION:
                results.append(RESULT_KEYS <= set(engine.complete(text, 16)))

        # Daemons, so that calls stuck inside the library cannot keep the test process alive.
        threads = [threading.Thread(target=embed_repeatedly, daemon=True) for _ in range(3)]
        threads.append(threading.Thread(target=talk, daemon=True))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
            self.assertFalse(thread.is_alive(), "overlapping calls hung inside the library")
        self.assertEqual(results.count(expected), 15)
        self.assertEqual(results.count(True), len(CONVERSATION))


if __name__ == "__main__":
    unittest.main()
