"""Expands request files into conversations for `brisel render`: the right tools among
distractors, requests with their values drawn and their wording varied, the reasoning before
each call list, tool results with confirmations, requests no tool serves and small talk.

Training and held-out data come from disjoint templates and disjoint values: a template or a
generated value belongs to held-out data by a hash of its text (one in five); listed values
are all for training. Held-out conversations
are single requests of two kinds: "unseen_template" (a held-out template with training
values) and "unseen_values" (a training template with held-out values)."""

from __future__ import annotations

import json
import random
import re
from dataclasses import dataclass
from datetime import date
from pathlib import Path
from typing import Any

from .request_file import RequestFile, Section, Template
from .schema_values import Argument
from .spoken import (ISO_DATE, duration_forms, month_day_forms, number_words, reference_day, relative_dates,
                     time_forms)
from .value_generators import draw, held_out

# The mix of a training conversation's first request.
_KIND_WEIGHTS = {"tool": 0.62, "calls": 0.12, "none": 0.14, "chat": 0.12}
OPEN_SHARE = 0.6  # by default, values drawn from an open generator where the argument has one
OPEN_SHARE_HELP = ("the chance that a value with both a list and an open generator comes from the "
                   "generator: higher teaches copying from the request over remembering listed "
                   f"values (default {OPEN_SHARE})")
COMPOSE = 0.0  # by default, a request with several calls comes from a file's calls sections only
COMPOSE_HELP = ("the chance that a training request is two requests of single tools said as one "
                "(\"turn on the hall light and lock the front door\"), with both calls and both reasons "
                f"(default {COMPOSE})")
_JOINERS = [" and ", ", then ", " and then ", ", and ", " and also ", ". Then ", ", after that "]
NOISE = 0.0  # by default, requests keep their written words
NOISE_HELP = ("the chance that a request gets the slips people make: a typo in one word, articles, "
              "\"my\" and \"please\" left out, chatter before or after it (values are never touched; "
              f"default {NOISE})")
SPOKEN = 0.0  # by default, dates, times and numbers stand in their declared form
SPOKEN_HELP = ("the chance that a date, time or duration is said as people say it (\"tomorrow\", "
               "\"on Friday\", \"7pm\", \"half an hour\"; half that chance for a number in words); "
               f"the call keeps the declared form (default {SPOKEN})")
_CLOCK = re.compile(r"([01]\d|2[0-3]):[0-5]\d")
_CHATTER = ["so ", "um, ", "hey there, ", "okay so ", "alright, ", "sorry, ", "one more thing: ",
            "also, ", "right, ", "oh and ", "morning! ", "hmm, "]
_TAILS = [" asap", " if you can", " when you get a chance", " cheers", " thx", " pls",
          " right away", " real quick", " please and thank you", " ty", " if that's ok"]
_DROPPABLE = re.compile(r"\b(?:the|a|an|my|please) ", re.IGNORECASE)  # words a hurried request leaves out
# Chance of a further user request in the same conversation. Follow-ups share the tools
# block, so each adds supervised ids for a fraction of a new conversation's cost.
_FOLLOW_UP = 0.8
_MAX_REQUESTS = 6
_TOOL_RESULT = 0.4  # chance that a call gets its result and a confirmation
_NONE_REASONS = ["No tool can do that.", "None of the tools fits this request.",
                 "This needs no tool call.", "No tool answers that."]
_PREFIXES = ["", "", "", "please ", "hey, ", "quick one: ", "ok ", "hi, "]
_ASKING = ["could you ", "can you ", "I'd like you to ", "would you ", "can you please "]
# "could you ..." only before a verb: before a fragment it reads as nonsense.
_VERBS = set("""turn switch set put play lock unlock open close make start stop send text call message tell
let write add create schedule book navigate take get find show share report cancel end dim brighten
kill change heat cool secure bring give ring phone dial search look include warn mute raise lower
increase decrease drive route pause resume keep leave shut bolt unbolt crank queue blast throw go
enter note plan save pencil block reach contact notify email inform flag alert avoid guide head
direct abort quit drop""".split())
_SUFFIXES = ["", "", "", " please", " thanks", ", thank you", " now", " for me"]
# Requests that open with these words are already questions, wishes or statements: a polite
# prefix would make them ungrammatical ("could you can we ...").
_NO_PREFIX = {"can", "could", "would", "will", "what", "what's", "whats", "when", "where", "how", "is",
              "are", "do", "does", "did", "i", "i'd", "i'm", "im", "it's", "its", "my", "we", "we're",
              "let's", "there", "there's", "please", "hey", "the", "this", "that", "why", "who",
              "any", "should", "shall", "may", "might", "you", "it", "our", "thanks", "thank"}


@dataclass
class Request:
    text: str
    calls: list[dict[str, Any]] | None  # None for small talk
    values: dict[str, str]  # marker -> the text it became
    section: Section
    template: Template
    reason: str | None = None  # the reasoning, when the section's own does not fit (a pair)


def template_side(t: Template, for_held_out: bool) -> bool:
    return held_out(t.text) == for_held_out


def fill_markers(text: str, values: dict[str, str]) -> str:
    return re.sub(r"\{([^{}]*)\}", lambda m: values[m.group(1)], text)


def _said(addition: str, text: str) -> bool:
    """Whether the words of a polite addition already stand in `text`."""
    words = addition.strip(" ,:").lower()
    return bool(words) and re.search(rf"\b{re.escape(words)}\b", text.lower()) is not None


def echoed_result(content: Any, arguments: dict[str, Any]) -> Any:
    """A tool result with the call's arguments added after its own members, as many tools
    report them (its own members win); a result that is not an object stays as it is."""
    if not isinstance(content, dict):
        return content
    return {**content, **{k: v for k, v in arguments.items() if k not in content}}


class Expander:
    def __init__(self, files: list[RequestFile], seed: int, open_share: float = OPEN_SHARE,
                 noise: float = NOISE, spoken: float = SPOKEN, compose: float = COMPOSE):
        self.files = files
        self.open_share = open_share
        self.compose = compose
        self.noise = noise
        self.spoken = spoken
        self.rng = random.Random(seed)
        # Spoken forms draw from their own generator, so that without them the data is the
        # same as before they existed.
        self.spoken_rng = random.Random(seed * 7919 + 17)
        self.relative = False  # a request of the conversation being made named a day relative to today
        self.todays: dict[Path, date | None] = {}
        self.all_tools = [(f, name) for f in files for name in f.tools]
        self.drawn = {"open": 0, "listed": 0, "enumeration": 0}  # how marked values were made

    # -- one request -----------------------------------------------------------------------

    def value(self, f: RequestFile, tool: str | None, argument: str, for_held_out: bool) -> str:
        if tool is None:  # a generator marked in a request that calls nothing
            return draw(argument, self.rng, Argument(argument, {}, False), for_held_out)
        listed, generator = f.value_source(tool, argument)
        arg = f.tools[tool].arguments[argument]
        # Held-out values come from the generators only: every listed value is one the file's
        # author expects users to say, so training must see it.
        if generator is not None and (listed is None or for_held_out or self.rng.random() < self.open_share):
            self.drawn["open"] += 1
            return draw(generator, self.rng, arg, for_held_out)
        assert listed is not None
        self.drawn["enumeration" if arg.enum is not None else "listed"] += 1
        return self.rng.choice(listed)

    @staticmethod
    def holds_out(f: RequestFile, tool: str | None, argument: str) -> bool:
        """Whether a marked value can come from the held-out side: only a generator's can."""
        return tool is None or f.value_source(tool, argument)[1] is not None

    def request(self, f: RequestFile, section: Section, t: Template, values_held_out: bool) -> Request:
        values, said, written, noisy = self.draft(f, section, t, values_held_out)
        text = self.vary(fill_markers(written, said), polite=section.kind != "chat", chatter=noisy,
                         value_last=written.rstrip().endswith("}"))
        if section.kind == "chat":
            return Request(text, None, values, section, t)
        calls = self.calls_of(f, section, t, values, text)
        return Request(text, calls if section.kind != "none" else [], values, section, t)

    def draft(self, f: RequestFile, section: Section, t: Template,
              values_held_out: bool) -> tuple[dict[str, str], dict[str, str], str, bool]:
        """The values of a request, the words that say them, its template as it will be
        written (with slips or spoken forms) and whether it has slips."""
        for _ in range(20):  # two calls of one tool must differ: the engine never writes a call twice
            values = {m: self.value(f, mk.tool, mk.argument, values_held_out) for m, mk in t.markers.items()}
            if not self.same_call_twice(section, t, values):
                break
        noisy = section.kind != "chat" and self.noise > 0 and self.rng.random() < self.noise
        written = self.slip(t.text) if noisy else t.text
        said = dict(values)
        if self.spoken > 0 and section.kind in ("tool", "calls"):
            written = self.say(f, t, written, values, said)
        return values, said, written, noisy

    def calls_of(self, f: RequestFile, section: Section, t: Template, values: dict[str, str],
                 text: str) -> list[dict[str, Any]]:
        calls = []
        for call, tool in enumerate(section.tools):
            arguments: dict[str, Any] = {}
            for marker, mk in t.markers.items():
                if mk.call == call:
                    arguments[mk.argument] = self.call_value(f, tool, mk.argument, values[marker], text)
            for (fixed_call, argument), v in t.fixed.items():
                if fixed_call == call:
                    arguments[argument] = v
            calls.append({"name": tool, "arguments": arguments})
        return calls

    def reason_of(self, section: Section, t: Template, values: dict[str, str]) -> str:
        """The section's reason with the request's values (or the template's fixed ones)."""
        known = dict(values)
        for (_, argument), value in t.fixed.items():
            known.setdefault(argument, value if isinstance(value, str) else json.dumps(value))
        return fill_markers(section.reason.text, known) if section.reason and set(
            section.reason.markers) <= set(known) else f"Use {' and '.join(dict.fromkeys(section.tools))}."

    def paired_request(self, f: RequestFile) -> Request | None:
        """Two requests of single tools said as one ("turn on the hall light and lock the
        front door"): both calls in order, the two reasons joined. None when the file has too
        few requests of single tools, or the two came out as the same call."""
        first = self.pick_section(f, False, ("tool",))
        second = self.pick_section(f, False, ("tool",))
        if first is None or second is None:
            return None
        (s1, t1), (s2, t2) = first, second
        v1, said1, written1, noisy1 = self.draft(f, s1, t1, False)
        v2, said2, written2, noisy2 = self.draft(f, s2, t2, False)
        joiner = self.rng.choice(_JOINERS)
        text2 = fill_markers(written2, said2)
        if joiner.startswith("."):
            text2 = text2[:1].upper() + text2[1:]
        text = self.vary(fill_markers(written1, said1).rstrip(" .!?,") + joiner + text2, polite=True,
                         chatter=noisy1 or noisy2, value_last=written2.rstrip().endswith("}"))
        calls = self.calls_of(f, s1, t1, v1, text) + self.calls_of(f, s2, t2, v2, text)
        if len({json.dumps(c, sort_keys=True) for c in calls}) < len(calls):
            return None
        reason1 = self.reason_of(s1, t1, v1).rstrip(" .")
        reason2 = self.reason_of(s2, t2, v2)
        reason = reason1 + ", then " + reason2[:1].lower() + reason2[1:]
        section = Section("calls", s1.tools + s2.tools, s1.line)
        return Request(text, calls, {}, section, t1, reason)

    @staticmethod
    def same_call_twice(section: Section, t: Template, values: dict[str, str]) -> bool:
        """Whether two calls of one tool came out alike, or say one value twice ("the hall and
        the hall")."""
        if len(set(section.tools)) == len(section.tools):
            return False
        said = [(section.tools[mk.call], mk.argument, values[m].casefold()) for m, mk in t.markers.items()]
        calls = [(tool, sorted([(mk.argument, values[m].casefold()) for m, mk in t.markers.items() if mk.call == i]
                               + [(a, str(v)) for (c, a), v in t.fixed.items() if c == i]))
                 for i, tool in enumerate(section.tools)]
        return len(set(said)) < len(said) or len({repr(c) for c in calls}) < len(calls)

    def say(self, f: RequestFile, t: Template, written: str, values: dict[str, str], said: dict[str, str]) -> str:
        """Puts spoken forms of dates, times and numbers into `said` (and a relative date's
        day into `values`); returns the template with the words a form takes over removed
        ("on" before "tomorrow", "minutes" after "half an hour")."""
        rng = self.spoken_rng
        today = self.today(f)
        for marker, mk in t.markers.items():
            if mk.tool is None:
                continue
            arg, value = f.tools[mk.tool].arguments[mk.argument], values[marker]
            if arg.enum is not None:
                continue
            slot = re.escape("{" + marker + "}")
            if arg.type == "string" and ISO_DATE.fullmatch(value) and rng.random() < self.spoken:
                if today is not None and rng.random() < 0.5:
                    said[marker], day = rng.choice(relative_dates(today))
                    values[marker] = day.isoformat()
                    self.relative = True  # the engine resolves it against the context's date
                    if not said[marker][0].isupper():  # "on tomorrow", "on next Friday" are not English
                        written = re.sub(rf"\bon {slot}", "{" + marker + "}", written)
                else:
                    try:
                        said[marker] = rng.choice(month_day_forms(date.fromisoformat(value), today))
                    except ValueError:
                        pass  # not a calendar day: it stays as written
            elif arg.type == "string" and _CLOCK.fullmatch(value) and rng.random() < self.spoken:
                said[marker] = rng.choice(time_forms(value))
            elif arg.type in ("integer", "number") and re.fullmatch(r"\d+", value):
                unit = re.search(rf"{slot} minutes\b", written)
                words = number_words(int(value))
                if "minute" in arg.name.lower() and unit and rng.random() < self.spoken:
                    said[marker] = rng.choice(duration_forms(int(value)))
                    written = written[:unit.start()] + "{" + marker + "}" + written[unit.end():]
                elif words and rng.random() < self.spoken / 2:
                    said[marker] = words
        return written

    def today(self, f: RequestFile) -> date | None:
        """The day a file's context names, which relative days are counted from (once per file)."""
        if f.path not in self.todays:
            self.todays[f.path] = None if f.context is None else reference_day(
                f.context if isinstance(f.context, str) else json.dumps(f.context))
        return self.todays[f.path]

    def call_value(self, f: RequestFile, tool: str, argument: str, written: str, text: str) -> Any:
        """The call copies a string from the request as it stands there (case included);
        enumerations and numbers take their declared form."""
        arg = f.tools[tool].arguments[argument]
        if arg.enum is not None or arg.type != "string":
            return arg.value_of(written)
        at = text.casefold().find(written.casefold())
        return text[at:at + len(written)] if at >= 0 else written

    def slip(self, template: str) -> str:
        """A typo in one word of four letters or more, or articles and "please" left out; only
        the template's own words change, never a marker."""
        pieces = re.split(r"(\{[^{}]*\})", template)
        if self.rng.random() < 0.6:
            long = [(i, m) for i in range(0, len(pieces), 2) for m in re.finditer(r"[A-Za-z]{4,}", pieces[i])]
            if long:
                i, m = self.rng.choice(long)
                pieces[i] = pieces[i][:m.start()] + self.typo(m.group()) + pieces[i][m.end():]
        else:
            for i in range(0, len(pieces), 2):
                pieces[i] = _DROPPABLE.sub(lambda m: "" if self.rng.random() < 0.7 else m.group(), pieces[i])
        return "".join(pieces)

    def typo(self, word: str) -> str:
        at = self.rng.randint(1, len(word) - 2)  # the first and last letters stay
        kind = self.rng.random()
        if kind < 0.4:
            return word[:at] + word[at + 1] + word[at] + word[at + 2:]  # swapped
        if kind < 0.7:
            return word[:at] + word[at + 1:]  # dropped
        return word[:at] + word[at] + word[at:]  # doubled

    def vary(self, text: str, polite: bool = True, chatter: bool = False, value_last: bool = False) -> str:
        """Politeness, case and punctuation as people type them (small talk keeps its words);
        with `chatter`, the filler words people put around a request as well. After a value
        that ends the request only a polite word or a comma may follow: "... I'm late for me"
        would leave no way to tell where the value ends."""
        words = text.split()
        first = words[0].lower().strip(",.!?:") if words else ""
        prefixes = _PREFIXES + _CHATTER if chatter else _PREFIXES
        prefix = "" if not polite or first in _NO_PREFIX or text.endswith("?") else self.rng.choice(
            prefixes + _ASKING if first in _VERBS else prefixes)
        if chatter and polite and not prefix and self.rng.random() < 0.5:
            prefix = self.rng.choice(_CHATTER)  # chatter stands before questions too
        suffixes = _SUFFIXES + _TAILS if chatter else _SUFFIXES
        if value_last:
            suffixes = [x for x in suffixes if x in ("", " please", " thanks") or x.startswith(",")]
        suffix = "" if not polite or text.endswith(("?", "!", ".")) else self.rng.choice(suffixes)
        # A polite word the request already has is not said twice ("please ... please",
        # "right now now", "for me for me").
        if _said(prefix, text):
            prefix = ""
        if "please" in prefix and _said("please", text):
            prefix = prefix.replace("please ", "")  # "can you please ... please," says it twice
        if _said(suffix, prefix + text):
            suffix = ""
        text = prefix + text + suffix
        style = self.rng.random()
        if style < 0.45:
            text = text[:1].upper() + text[1:]
        elif style < 0.5:
            text = text.upper()
        end = self.rng.random()
        if text.endswith(("?", "!", ".")):
            pass
        elif end < 0.3:
            text += "."
        elif end < 0.4:
            text += "?" if text.split()[0].lower() in ("could", "can", "would", "what", "when") else "!"
        return text

    # -- conversations ---------------------------------------------------------------------

    def tools_block(self, f: RequestFile, needed: list[str]) -> list[Any]:
        """The tools a request needs among 3 to 5 in all, other tools of its own set and of
        other sets as distractors, in random order. Five at most: with six or more the engine
        switches to retrieval mode and shows the model the five tools its embedding ranks
        best, which is the same block again."""
        size = max(len(needed), self.rng.randint(3, 5))
        pool = [(g, n) for g, n in self.all_tools if not (g is f and n in needed)]
        self.rng.shuffle(pool)
        chosen = [f.tools[n].declaration for n in needed]
        names = set(needed)
        for g, n in pool:
            if len(chosen) >= size:
                break
            if n not in names:  # two sets may declare the same name
                chosen.append(g.tools[n].declaration)
                names.add(n)
        self.rng.shuffle(chosen)
        return chosen

    def pick_section(self, f: RequestFile, for_held_out: bool, kinds: tuple[str, ...]) -> tuple[Section, Template] | None:
        """A request kind by the mix's weights among those the file has, then a section and
        a template of it on the requested side of the split."""
        candidates = {k: [s for s in f.sections if s.kind == k and any(template_side(t, for_held_out) for t in s.templates)]
                      for k in kinds}
        available = [k for k in kinds if candidates[k]]
        if not available:
            return None
        kind = self.rng.choices(available, [_KIND_WEIGHTS[k] for k in available])[0]
        section = self.rng.choice(candidates[kind])
        return section, self.rng.choice([t for t in section.templates if template_side(t, for_held_out)])

    def reply(self, f: RequestFile, r: Request) -> list[dict[str, Any]]:
        if r.calls is None:
            return [{"role": "assistant", "answer": r.template.answer}]
        if not r.calls:
            return [{"role": "assistant", "reasoning": self.rng.choice(_NONE_REASONS), "calls": []}]
        section = r.section
        reason = r.reason if r.reason is not None else self.reason_of(section, r.template, r.values)
        turns = [{"role": "assistant", "reasoning": reason, "calls": r.calls}]
        if section.result is not None and set(section.result[1].markers) <= set(r.values) and self.rng.random() < _TOOL_RESULT:
            content, confirmation = section.result
            turns.append({"role": "tool", "content": self.result_content(content, r.calls[0]["arguments"])})
            turns.append({"role": "assistant", "answer": fill_markers(confirmation.text, r.values)})
        return turns

    def result_content(self, content: Any, arguments: dict[str, Any]) -> Any:
        """The file's tool result, or half of the time that result with the call's arguments
        echoed in it: the model must confirm whatever shape the host's result takes."""
        return content if self.rng.random() < 0.5 else echoed_result(content, arguments)

    def training_conversation(self) -> dict[str, Any]:
        f = self.rng.choice(self.files)
        turns: list[dict[str, Any]] = []
        needed: list[str] = []
        for _ in range(_MAX_REQUESTS):
            # The draw is made only when pairs are asked for, so that without them the data
            # is the same as before they existed.
            paired = self.paired_request(f) if self.compose > 0 and self.rng.random() < self.compose else None
            if paired is None:
                picked = self.pick_section(f, False, tuple(_KIND_WEIGHTS))
                if picked is None:
                    raise ValueError(f"{f.path}: no request is left for training")
                section, template = picked
            else:
                section = paired.section
            new = [n for n in dict.fromkeys(section.tools) if n not in needed]
            if turns and len(needed) + len(new) > 5:
                break  # more than five tools would put the engine in retrieval mode
            r = paired if paired is not None else self.request(f, section, template, values_held_out=False)
            needed += new
            turns.append({"role": "user", "text": r.text})
            turns += self.reply(f, r)
            # Five needed tools fill the largest plain tools block.
            if len(needed) >= 4 or self.rng.random() > _FOLLOW_UP:
                break
        return self.conversation(f, needed, turns)

    def conversation(self, f: RequestFile, needed: list[str], turns: list[dict[str, Any]]) -> dict[str, Any]:
        out: dict[str, Any] = {"tools": self.tools_block(f, needed), "turns": turns}
        if f.context is not None and (self.rng.random() < 0.8 or self.relative):
            out["context"] = f.context
        self.relative = False
        return out

    def held_out_conversation(self, kind: str) -> dict[str, Any] | None:
        """One held-out request of `kind` ("unseen_template" or "unseen_values")."""
        f = self.rng.choice(self.files)
        new_template = kind == "unseen_template"
        # Small talk has no values to hold out, so it is held out by template only.
        picked = self.pick_section(f, new_template, ("tool", "calls", "none", "chat") if new_template
                                   else ("tool", "calls", "none"))
        if picked is None:
            return None
        section, template = picked
        if not new_template and not any(self.holds_out(f, m.tool, m.argument) for m in template.markers.values()):
            return None  # nothing to hold out: no values, or enumerations only
        r = self.request(f, section, template, values_held_out=not new_template)
        turns = [{"role": "user", "text": r.text}] + self.reply(f, r)[:1]
        out = self.conversation(f, list(dict.fromkeys(section.tools)), turns)
        out["kind"] = kind
        return out


def training_conversations(files: list[RequestFile], count: int, seed: int, open_share: float = OPEN_SHARE,
                           noise: float = NOISE, spoken: float = SPOKEN,
                           compose: float = COMPOSE) -> list[dict[str, Any]]:
    """count conversations; `open_share` is the chance that a value with both a list and an
    open generator comes from the generator, `noise` the chance of a request with slips,
    `spoken` the chance of a date, time or duration said as people say it, `compose` the
    chance of two requests of single tools said as one."""
    for name, share in (("open share", open_share), ("noise", noise), ("spoken share", spoken),
                        ("compose share", compose)):
        if not 0.0 <= share <= 1.0:
            raise ValueError(f"the {name} must be between 0 and 1, not {share}")
    e = Expander(files, seed, open_share, noise, spoken, compose)
    return [e.training_conversation() for _ in range(count)]


def held_out_conversations(files: list[RequestFile], count: int, seed: int) -> list[dict[str, Any]]:
    """count requests, half of each kind, deduplicated by request text."""
    e = Expander(files, seed)
    out: list[dict[str, Any]] = []
    seen: set[str] = set()
    for attempt in range(count * 50):
        if len(out) >= count:
            break
        c = e.held_out_conversation("unseen_template" if len(out) % 2 == 0 else "unseen_values")
        if c is not None and c["turns"][0]["text"] not in seen:
            seen.add(c["turns"][0]["text"])
            out.append(c)
    return out
