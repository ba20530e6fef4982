"""Request files and the conversations made from them."""

from __future__ import annotations

import json
import random
import re
import shutil
import tempfile
import unittest
from datetime import date
from pathlib import Path

from support import ROOT, brisel_program, run_brisel
from brisel_train.data import RequestFileError, read_request_file
from brisel_train.data.expand import Expander, held_out_conversations, training_conversations
from brisel_train.data.judged import _flipped_flag as judged_flag
from brisel_train.data.judged import judged_conversations
from brisel_train.data.schema_values import Argument
from brisel_train.data.spoken import (duration_forms, month_day_forms, number_words, reference_day,
                                      relative_dates, time_forms)
from brisel_train.data.value_generators import GENERATORS, held_out, load_phrase_text, load_word_list

EXAMPLES = sorted((ROOT / "examples" / "training").glob("*.requests"))
TOOLS = [{"name": "set_light", "parameters": {"type": "object", "properties": {
    "room": {"type": "string"}, "power": {"type": "string", "enum": ["on", "off"]},
    "brightness": {"type": "integer", "minimum": 0, "maximum": 100},
    "fade": {"type": "boolean"}}, "required": ["room", "power"]}}]


class RequestFileTest(unittest.TestCase):
    def read(self, body: str):
        directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, directory)
        (directory / "tools.json").write_text(json.dumps(TOOLS))
        path = directory / "t.requests"
        path.write_text("tools tools.json\nvalues room: kitchen | hall\n" + body)
        return read_request_file(path)

    def test_problems_are_reported_with_their_line(self) -> None:
        cases = [
            ("tool set_light\n  turn {power} the {room\n", 4, "unclosed marker"),
            ("tool set_light\n  turn {power} the room} on\n", 4, "without its {"),
            ("tool set_light\n  turn {power} the {room} at {speed}\n", 4, "speed is not an argument of set_light"),
            ("tool set_fan\n", 3, "unknown tool set_fan"),
            ("tool set_light\n  dim the {room} => power=dim\n", 4, "outside its schema"),
            ("tool set_light\n  {room} to {brightness} => power=on, brightness=3\n", 4, "given twice"),
            ("values brightness: 50 | 150\n", 3, "above the maximum 100"),
            ("values speed: 1\n", 3, "no declared tool has an argument speed"),
            ("tool set_light\n  turn on the {room} => fade=maybe, power=on\n", 4, "not true or false"),
            ("tool set_light\n  turn the {room} on\n", 4, "required argument power"),
            ("tool set_light\n  fade the {room} {fade} => power=on\n", 4, "boolean"),
            ("open room: planet\n", 3, "unknown generator"),
            ("  turn it on\n", 3, "outside any"),
            ("none\n  what is {room}\n", 4, "generators only"),
            ("chat\n  hello\n", 4, "request => answer"),
            ("tool set_light\nresult: {oops} => done\n", 4, "not JSON"),
            ("frobnicate\n", 3, "unknown line"),
            ("calls set_light + set_light\n  {room} and {set_light#2.room} => set_light.power=on, set_light#2.power=on\n",
             4, "room is an argument of set_light and set_light#2: write set_light.room"),
            ("calls set_light + set_light\n  {set_light#3.room} on\n", 4, "set_light#3 is not a call of this section"),
            ("calls set_light + set_light\n  {set_light.room} and {set_light#2.room} on => set_light.power=on\n",
             4, "required argument power of set_light#2"),
        ]
        for body, line, why in cases:
            with self.subTest(body=body):
                with self.assertRaises(RequestFileError) as caught:
                    self.read(body)
                self.assertIn(f"t.requests:{line}: ", str(caught.exception))
                self.assertIn(why, str(caught.exception))

    def test_a_good_file_reads_with_its_calls(self) -> None:
        f = self.read("tool set_light\n  dim the {room} to {brightness} => power=on, fade=true\n")
        t = f.sections[0].templates[0]
        self.assertEqual(set(t.markers), {"room", "brightness"})
        self.assertEqual(t.fixed, {(0, "power"): "on", (0, "fade"): True})

    def test_a_request_may_call_one_tool_twice(self) -> None:
        f = self.read("values set_light.room: kitchen | hall | attic | porch | loft | study\ncalls set_light + set_light\n"
                      "  lights on in the {set_light.room} and the {set_light#2.room} => set_light.power=on, "
                      "set_light#2.power=off, set_light#2.fade=true\n")
        section = f.sections[0]
        self.assertEqual(section.calls, ["set_light", "set_light#2"])
        e = Expander([f], seed=1)
        for _ in range(30):  # few rooms: a request would often name one twice
            r = e.request(f, section, section.templates[0], values_held_out=False)
            rooms = [c["arguments"]["room"].lower() for c in r.calls]
            self.assertNotEqual(rooms[0], rooms[1])
            self.assertEqual([c["arguments"]["power"] for c in r.calls], ["on", "off"])
            self.assertLess(r.text.lower().index(rooms[0]), r.text.lower().index(rooms[1]))
        self.assertEqual(len(e.conversation(f, list(dict.fromkeys(section.tools)), [])["tools"]), 1)
        flipped = judged_flag(r)
        self.assertEqual([c["arguments"].get("fade") for c in flipped.calls], [None, False])

    def test_every_listed_value_is_trained_and_held_out_values_are_generated(self) -> None:
        # "kitchen" hashes to the held-out side: were listed values split like generated ones,
        # the commonest room would never be trained.
        self.assertTrue(held_out("kitchen"))
        f = self.read("open room: place\ntool set_light\n  turn {power} the {room} lights\n  {room} lights {power}\n")
        e = Expander([f], seed=2, open_share=0.0)
        section = f.sections[0]
        trained = {e.request(f, section, section.templates[0], values_held_out=False).values["room"]
                   for _ in range(40)}
        self.assertEqual(trained, {"kitchen", "hall"})
        held = {e.request(f, section, section.templates[0], values_held_out=True).values["room"] for _ in range(40)}
        self.assertFalse(held & {"kitchen", "hall"})
        self.assertTrue(all(held_out(v) for v in held))
        # Without a generator an argument has nothing to hold out.
        self.assertFalse(Expander.holds_out(self.read("tool set_light\n  {room} {power}\n"), "set_light", "room"))

    def test_the_example_files_read(self) -> None:
        self.assertEqual(len(EXAMPLES), 3)
        for path in EXAMPLES:
            read_request_file(path)


class GeneratorTest(unittest.TestCase):
    def test_numbers_stay_inside_awkward_ranges(self) -> None:
        rng = random.Random(5)
        for schema in ({"type": "number", "minimum": 0.1, "maximum": 50},
                       {"type": "number", "minimum": 0.25, "maximum": 0.75},
                       {"type": "integer", "minimum": -3, "maximum": 3}):
            arg = Argument("x", schema, True)
            for _ in range(500):
                arg.value_of(GENERATORS["number"](rng, arg))  # raises outside the schema


    def test_a_word_list_feeds_phrases_and_names(self) -> None:
        directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, directory)
        words = directory / "words"
        words.write_bytes(b"zephyr\nquokka\nAbernathy\nit's\nab\nextraordinarily\ncaf\xc3\xa9\n\xff\xfe\nMcDonald\n")
        empty = directory / "empty"
        empty.write_text("")
        self.addCleanup(load_word_list, empty)  # later tests get the built-in words back
        self.assertEqual(load_word_list(words), 3)
        rng = random.Random(2)
        arg = Argument("x", {"type": "string"}, True)
        phrase_words = {w for _ in range(300) for w in GENERATORS["phrase"](rng, arg).split()}
        name_words = {w for _ in range(300) for w in GENERATORS["name"](rng, arg).split()}
        self.assertTrue({"zephyr", "quokka"} <= phrase_words)
        self.assertIn("Abernathy", name_words)
        self.assertFalse({"it's", "ab", "McDonald", "Abernathy"} & phrase_words)

    def test_natural_clauses_feed_half_of_the_phrases(self) -> None:
        directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, directory)
        text = directory / "sayings"
        text.write_bytes(b"A bird in the hand is worth two in the bush.\n\t\t-- Cervantes\n%\n"
                         b"Don't panic; caf\xc3\xa9 au lait, 42 ways\n%\nOne\n")
        self.addCleanup(load_phrase_text, [])  # later tests get word salad alone back
        # Clauses end at punctuation and at what is not ASCII; the attribution line and lone
        # words are left out.
        self.assertEqual(load_phrase_text([text]), 3)
        rng = random.Random(2)
        arg = Argument("x", {"type": "string"}, True)
        phrases = [GENERATORS["phrase"](rng, arg) for _ in range(400)]
        clauses = ("a bird in the hand is worth two in the bush", "don't panic", "au lait")
        natural = [p for p in phrases if any(p.casefold() in c for c in clauses)]
        self.assertTrue(0.35 < len(natural) / len(phrases) < 0.65)
        self.assertFalse([p for p in phrases if "Cervantes" in p or "caf" in p])
        with self.assertRaises(OSError):
            load_phrase_text([directory / "missing"])


def read_time(said: str) -> str:
    """An independent reading of a spoken time of day, as "HH:MM"."""
    words = {w: i for i, w in enumerate("twelve one two three four five six seven eight nine ten eleven".split())}
    named = {"noon": "12:00", "midday": "12:00", "midnight": "00:00"}
    if said in named:
        return named[said]
    m = re.fullmatch(r"(\d{1,2})(?:[:.](\d{2}))? ?(am|pm)", said)
    if m:
        hour, minute, pm = int(m.group(1)) % 12, int(m.group(2) or 0), m.group(3) == "pm"
    else:
        m = re.fullmatch(r"(?:(quarter|half) (past|to) )?(\w+)(?: o'clock)? (in the \w+|at night)", said)
        assert m, said
        hour, minute = words[m.group(3)], {None: 0, "quarter": 15, "half": 30}[m.group(1)]
        if m.group(2) == "to":
            hour, minute = (hour - 1) % 12, 60 - minute
        pm = m.group(4) != "in the morning"
    return f"{hour + 12 * pm:02d}:{minute:02d}"


class SpokenValueTest(unittest.TestCase):
    def test_relative_days_resolve_as_the_engine_resolves_them(self) -> None:
        cases = [  # (today, said, day): "this" and a plain weekday never mean today
            (date(2026, 12, 14), "today", date(2026, 12, 14)), (date(2026, 12, 14), "tomorrow", date(2026, 12, 15)),
            (date(2026, 12, 14), "the day after tomorrow", date(2026, 12, 16)),
            (date(2026, 12, 14), "Monday", date(2026, 12, 21)), (date(2026, 12, 14), "this Friday", date(2026, 12, 18)),
            (date(2026, 12, 14), "next Friday", date(2026, 12, 25)), (date(2025, 3, 12), "Wednesday", date(2025, 3, 19)),
            (date(2025, 3, 12), "next Monday", date(2025, 3, 17)), (date(2025, 3, 12), "coming Friday", date(2025, 3, 14)),
            (date(2026, 12, 31), "tomorrow", date(2027, 1, 1)),
        ]
        for today, said, day in cases:
            self.assertEqual(dict(relative_dates(today))[said], day, (today, said))
        self.assertEqual(reference_day('{"date": "2026-12-14T09:30:00Z", "id": 12345678}'), date(2026, 12, 14))
        self.assertIsNone(reference_day('{"date": "2026-02-30"}'))
        self.assertIsNone(reference_day("no date here, 120260101"))
        self.assertIsNone(reference_day("9999-12-30"))  # no room for the days after it

    def test_a_day_without_its_year_is_said_only_where_the_year_follows(self) -> None:
        today = date(2026, 12, 14)
        self.assertIn("the 5th of March", month_day_forms(date(2027, 3, 5), today))
        self.assertIn("December 14th", month_day_forms(today, today))
        for day in (date(2026, 3, 5), date(2028, 3, 5), date(2026, 12, 13)):  # past, or a later year
            self.assertTrue(all(f.endswith(str(day.year)) for f in month_day_forms(day, today)), day)
        self.assertTrue(all(f.endswith("2027") for f in month_day_forms(date(2027, 3, 5), None)))
        ordinals = [month_day_forms(date(2027, 1, d), today)[1] for d in (1, 2, 3, 11, 12, 13, 22, 31)]
        self.assertEqual(ordinals, ["January 1st", "January 2nd", "January 3rd", "January 11th", "January 12th",
                                    "January 13th", "January 22nd", "January 31st"])

    def test_every_spoken_time_names_its_own_time(self) -> None:
        for hour in range(24):
            for minute in range(60):
                value = f"{hour:02d}:{minute:02d}"
                for said in time_forms(value):
                    self.assertEqual(read_time(said), value, said)
        self.assertIn("half past seven in the evening", time_forms("19:30"))
        self.assertIn("quarter to twelve at night", time_forms("23:45"))

    def test_numbers_and_durations_in_words(self) -> None:
        self.assertEqual([number_words(n) for n in (0, 7, 13, 20, 42, 99, 100, 101, -1)],
                         ["zero", "seven", "thirteen", "twenty", "forty-two", "ninety-nine", "a hundred", None, None])
        cases = {15: "a quarter of an hour", 30: "half an hour", 60: "an hour", 90: "an hour and a half",
                 120: "two hours", 480: "eight hours", 25: "twenty-five minutes", 150: "150 mins",
                 6120: "102 hours"}
        for minutes, said in cases.items():
            self.assertIn(said, duration_forms(minutes), minutes)
        self.assertFalse([f for f in duration_forms(6120) if "None" in f])

    def test_requests_say_values_the_calls_keep_in_their_declared_form(self) -> None:
        directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, directory)
        (directory / "tools.json").write_text(json.dumps([{"name": "book", "parameters": {"type": "object", "properties": {
            "title": {"type": "string"}, "date": {"type": "string", "format": "date"},
            "at": {"type": "string", "pattern": "^[0-2][0-9]:[0-5][0-9]$"},
            "durationMinutes": {"type": "integer", "minimum": 5, "maximum": 480}}, "required": ["title", "date"]}}]))
        (directory / "context.json").write_text('{"date": "2026-12-14T09:30:00Z"}')
        (directory / "t.requests").write_text(
            "tools tools.json\ncontext context.json\nvalues title: dentist\nvalues date: 2027-03-05\n"
            "values at: 19:30\nvalues durationMinutes: 30\ntool book\n"
            "  put {title} on {date} at {at} for {durationMinutes} minutes\n")
        f = read_request_file(directory / "t.requests")
        e = Expander([f], seed=3, spoken=0.5)
        section = f.sections[0]
        forms: dict[str, set[str]] = {"date": set(), "at": set(), "durationMinutes": set()}
        for _ in range(300):
            r = e.request(f, section, section.templates[0], values_held_out=False)
            call = r.calls[0]["arguments"]
            self.assertEqual((call["at"], call["durationMinutes"]), ("19:30", 30))
            self.assertNotRegex(r.text.lower(), r"\bon (today|tomorrow|the day after|this|next|coming)\b|minutes minutes")
            said = dict(relative_dates(date(2026, 12, 14)))
            day = next((d for w, d in sorted(said.items(), key=lambda x: -len(x[0])) if w.lower() in r.text.lower()), None)
            self.assertEqual(call["date"], day.isoformat() if day else "2027-03-05", r.text)
            forms["date"].add("iso" if "2027-03-05" in r.text else "relative" if day else "month and day")
            forms["at"].add("19:30" in r.text)
            forms["durationMinutes"].add("30 minutes" in r.text)
        self.assertEqual(forms, {"date": {"iso", "relative", "month and day"}, "at": {True, False},
                                 "durationMinutes": {True, False}})
        self.assertTrue(e.relative)  # the conversation keeps its context for the engine to resolve the day
        self.assertIn("context", e.conversation(f, ["book"], []))
        with self.assertRaises(ValueError):
            training_conversations([f], 1, seed=1, spoken=2.0)


class ExpansionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.files = [read_request_file(p) for p in EXAMPLES]
        cls.expander = Expander(cls.files, seed=3)
        cls.training = [cls.expander.training_conversation() for _ in range(600)]
        cls.held_out = held_out_conversations(cls.files, 300, seed=4)
        cls.judged = judged_conversations(cls.files, 300, seed=5)

    def test_the_mix(self) -> None:
        drawn = self.expander.drawn
        self.assertGreaterEqual(drawn["open"], drawn["listed"], "at least half of the free values are open")
        replies = [t for c in self.training for t in c["turns"] if t["role"] == "assistant"]
        empty = sum(1 for t in replies if t.get("calls") == [])
        answers = sum(1 for t in replies if "answer" in t)
        two = sum(1 for t in replies if len(t.get("calls") or []) == 2)
        self.assertGreater(empty, 30)
        self.assertGreater(answers, 60)
        self.assertGreater(two, 20)
        self.assertTrue(all("reasoning" in t for t in replies if t.get("calls")))
        # Tool results come as the file writes them and with the call's arguments echoed.
        results = [(json.dumps(t["content"]), c["turns"][i - 1]["calls"][0]["arguments"])
                   for c in self.training for i, t in enumerate(c["turns"]) if t["role"] == "tool"]
        echoed = [r for r, arguments in results if arguments and all(json.dumps(k) in r for k in arguments)]
        self.assertTrue(0.3 < len(echoed) / len(results) < 0.7)
        sizes = {len(c["tools"]) for c in self.training}
        self.assertEqual(sizes, {3, 4, 5})
        # Several requests share one tools block, the bulk of a conversation's ids.
        requests = [sum(1 for t in c["turns"] if t["role"] == "user") for c in self.training]
        self.assertGreater(sum(1 for n in requests if n >= 3), len(requests) // 4)
        # Politeness is added only where the request does not say it already.
        texts = [t["text"].lower() for c in self.training for t in c["turns"] if t["role"] == "user"]
        for doubled in ("please", "thank you", "for me"):
            self.assertFalse([t for t in texts if len(re.findall(rf"\b{doubled}\b", t)) > 1], doubled)
        self.assertFalse([t for t in texts if re.search(r"\bnow now\b", t)])

    def test_the_open_share_sets_where_free_values_come_from(self) -> None:
        for share, open_at_least, open_at_most in ((0.0, 0.0, 0.3), (0.9, 0.8, 0.97), (1.0, 1.0, 1.0)):
            e = Expander(self.files, seed=3, open_share=share)
            for _ in range(300):
                e.training_conversation()
            free = e.drawn["open"] + e.drawn["listed"]
            self.assertGreaterEqual(e.drawn["open"] / free, open_at_least, share)
            self.assertLessEqual(e.drawn["open"] / free, open_at_most, share)
        with self.assertRaises(ValueError):
            training_conversations(self.files, 1, seed=1, open_share=1.5)

    def test_composed_requests_say_both_calls_and_both_reasons(self) -> None:
        e = Expander(self.files, seed=3, compose=1.0)
        enumerated = {(name, argument) for f in self.files for name, tool in f.tools.items()
                      for argument, a in tool.arguments.items() if a.enum is not None}
        pairs = [(c["turns"][i - 1]["text"], t) for c in (e.training_conversation() for _ in range(100))
                 for i, t in enumerate(c["turns"]) if ", then " in (t.get("reasoning") or "")]
        self.assertGreater(len(pairs), 100)
        for text, reply in pairs:
            calls = reply["calls"]
            self.assertEqual(len(calls), 2, text)
            self.assertEqual(len({json.dumps(c, sort_keys=True) for c in calls}), 2, text)
            # Every copied value stands in the request as the call writes it ("unknown" is a
            # name the files fix for a call by number).
            for call in calls:
                for argument, value in call["arguments"].items():
                    if isinstance(value, str) and (call["name"], argument) not in enumerated \
                            and value != "unknown" and not re.fullmatch(r"[\d:-]+", value):
                        self.assertIn(value, text, (text, call))
        with self.assertRaises(ValueError):
            training_conversations(self.files, 1, seed=1, compose=2.0)

    def test_noise_changes_the_words_around_values_never_the_values(self) -> None:
        calm = Expander(self.files, seed=7)
        noisy = Expander(self.files, seed=7, noise=1.0)
        changed = 0
        for _ in range(100):
            section, template = calm.pick_section(self.files[0], False, ("tool",))
            slipped = noisy.slip(template.text)
            changed += slipped != template.text
            self.assertEqual(re.findall(r"\{[^{}]*\}", slipped), re.findall(r"\{[^{}]*\}", template.text))
        self.assertGreater(changed, 60)
        with self.assertRaises(ValueError):
            training_conversations(self.files, 1, seed=1, noise=-0.1)

    def test_held_out_requests_use_unseen_templates_or_values(self) -> None:
        self.assertEqual(len(self.held_out), 300)
        kinds = [c["kind"] for c in self.held_out]
        self.assertEqual(kinds.count("unseen_template"), 150)
        training_texts = {t["text"].casefold() for c in self.training for t in c["turns"] if t["role"] == "user"}
        for c in self.held_out:
            self.assertNotIn(c["turns"][0]["text"].casefold(), training_texts)
        values = [v for c in self.held_out if c["kind"] == "unseen_values"
                  for call in c["turns"][1].get("calls") or [] for v in call["arguments"].values()
                  if isinstance(v, str)]
        enums = {str(e) for f in self.files for t in f.tools.values() for a in t.arguments.values() for e in (a.enum or [])}
        free = [v for v in values if v not in enums]
        self.assertTrue(free)
        self.assertGreater(sum(held_out(v) for v in free) / len(free), 0.9)

    def test_held_out_small_talk_and_judged_call_lists(self) -> None:
        self.assertTrue(any("answer" in c["turns"][1] for c in self.held_out))
        labels = [right for _, right in self.judged]
        self.assertEqual(len(labels), 300)
        self.assertTrue(0.35 < sum(labels) / len(labels) < 0.65)
        # A right call list copies its strings from the request (or takes a value the words imply).
        enums = {str(e) for f in self.files for t in f.tools.values() for a in t.arguments.values() for e in (a.enum or [])}
        implied = {v for f in self.files for s in f.sections for t in s.templates for v in t.fixed.values()}
        for c, right in self.judged:
            text = c["turns"][0]["text"].casefold()
            for call in c["turns"][1]["calls"] if right else []:
                for v in call["arguments"].values():
                    if isinstance(v, str) and v not in enums and v not in implied:
                        self.assertIn(v.casefold(), text)

    @unittest.skipIf(brisel_program() is None, "the brisel program is not built (set BRISEL_PROGRAM)")
    def test_the_engine_renders_every_conversation(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            directory = Path(tmp)
            (directory / "config.json").write_text('{"base": "tiny", "max_positions": 2048}')
            done = run_brisel("gen", "--config", str(directory / "config.json"), "--seed", "1",
                              "--out", str(directory / "m.tarn"))
            self.assertEqual(done.returncode, 0, done.stderr)
            rows = self.training[:200] + self.held_out[:100] + [c for c, _ in self.judged[:150]]
            lines = "".join(json.dumps(c) + "\n" for c in rows)
            done = run_brisel("render", "--model", str(directory / "m.tarn"), "--embedding-ids", stdin=lines)
            # A wrong call list on a request whose words trigger another tool of the block is
            # refused (training leaves such lines out); everything else must render.
            judged_from = 300 + 1
            refused = [m for m in done.stderr.splitlines() if m]
            for message in refused:
                line = int(message.split(":")[0].removeprefix("line "))
                self.assertGreaterEqual(line, judged_from, message)
                self.assertIn("one of the triggered tools", message)
            rendered = [json.loads(line) for line in done.stdout.splitlines()]
            self.assertEqual(len(rendered), len(rows) - len(refused))
            # What retrieval embeds: one id list per declared tool, one per user input, each
            # the beginning-of-sequence id and the text's tokens.
            first = rendered[0]
            self.assertEqual(len(first["tool_ids"]), len(rows[0]["tools"]))
            users = [t["text"] for t in rows[0]["turns"] if t["role"] == "user"]
            self.assertEqual(len(first["input_ids"]), len(users))
            done = run_brisel("tokenize", "--model", str(directory / "m.tarn"), users[0])
            self.assertEqual(first["input_ids"][0], [1] + [int(i) for i in done.stdout.split()])
            done = run_brisel("detokenize", "--model", str(directory / "m.tarn"), *map(str, first["tool_ids"][0][1:]))
            self.assertEqual(json.loads(done.stdout), json.loads(first["tool_texts"][0]))


if __name__ == "__main__":
    unittest.main()
