"""Open-vocabulary values: pseudo-words, names, places, phrases, numbers over a declared range,
digit strings, times and dates. They make the model copy values from the request instead of remembering them.

Every value belongs to training or to held-out data by a hash of its text, the same rule for
open and listed values, so held-out requests carry values that training never showed."""

from __future__ import annotations

import math
import random
import re
import zlib
from pathlib import Path
from typing import Callable

from .schema_values import Argument

_ONSETS = ["b", "br", "c", "ch", "d", "dr", "f", "fl", "g", "gr", "h", "j", "k", "l", "m", "n",
           "p", "pl", "qu", "r", "s", "sh", "sk", "st", "t", "th", "tr", "v", "w", "z"]
_VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ee", "oo", "ou", "y"]
_CODAS = ["", "", "n", "r", "l", "s", "th", "nd", "st", "m", "x", "ck"]
_FIRST = ["Priya", "Tom", "Aisha", "Liam", "Mei", "Carlos", "Fatima", "Noah", "Olga", "Kenji",
          "Amara", "Jonas", "Sofia", "Mateo", "Leila", "Finn", "Ines", "Ravi", "Zoe", "Kwame",
          "Hannah", "Yusuf", "Elena", "Omar", "Grace", "Diego", "Nadia", "Arjun", "Chloe", "Sven"]
_LAST = ["Patel", "Okafor", "Nguyen", "Schmidt", "Garcia", "Kowalski", "Haddad", "Tanaka",
         "Murphy", "Rossi", "Silva", "Larsen", "Cohen", "Mensah", "Novak", "Ali", "Brown", "Ito"]
_PLACE_KINDS = ["street", "road", "park", "station", "square", "lane", "market", "bridge",
                "avenue", "harbour", "museum", "library", "airport", "hospital", "stadium"]
_WORDS = ["the", "new", "red", "quiet", "morning", "meeting", "dinner", "blue", "old", "late",
          "river", "song", "plan", "tomorrow", "team", "garden", "review", "coffee", "night",
          "summer", "call", "notes", "trip", "lunch", "big", "little", "green", "project", "party"]

Generator = Callable[[random.Random, Argument], str]

# Debian's word list (package wamerican). Real words in open values teach the model that any word of
# the request may be a value to copy, not only the made-up ones; without the list, phrases fall
# back to the short word list above.
DEFAULT_WORD_LIST = Path("/usr/share/dict/words")
_WORD_LIST_LIMIT = 16 << 20  # bytes read from a word list at most
_dictionary: list[str] = []  # lower-case words of the loaded list
_proper: list[str] = []  # its capitalised words (names, places)


# Natural clauses for phrases: the gentler collections of Debian's package fortunes. Word salad
# alone teaches copying unusual words; values such as "the spare key under the mat" are common
# words in a natural order, which a model that never copied such a run turns into what it knows.
PHRASE_TEXT_DIRECTORY = Path("/usr/share/games/fortunes")
_PHRASE_COLLECTIONS = ("cookie", "fortunes", "wisdom", "people", "work", "food", "pets", "platitudes",
                       "literature", "love", "science", "sports", "kids", "education", "humorists",
                       "miscellaneous")
_PHRASE_TEXT_LIMIT = 16 << 20  # bytes read from one file at most
_NATURAL_SHARE = 0.5  # of phrases, when natural clauses are loaded
_natural: list[str] = []  # clauses of 2 to 12 plain words


def default_phrase_text() -> list[Path]:
    """The fortune collections present on this machine."""
    return [p for p in (PHRASE_TEXT_DIRECTORY / n for n in _PHRASE_COLLECTIONS) if p.is_file()]


PHRASE_TEXT_HELP = ("text files whose clauses make half of the phrase values (default: the fortune "
                    "collections of /usr/share/games/fortunes when present; give none to turn it off)")


def load_phrase_text(paths: list[Path]) -> int:
    """Takes the clauses of plain words from text files (attribution lines left out); returns
    how many. No file, or no clause in them, leaves phrases to word salad alone."""
    clauses: list[str] = []
    for path in paths:
        text = _ascii_text(path, _PHRASE_TEXT_LIMIT)
        lines = " ".join(l for l in text.splitlines() if not l.lstrip().startswith("--"))
        for clause in re.split(r"[^A-Za-z' ]+|\s'|'\s", lines):
            words = clause.split()
            if 2 <= len(words) <= 12 and all(re.fullmatch(r"[A-Za-z]+(?:'[a-z]+)?", w) for w in words):
                clauses.append(" ".join(words))
    _natural[:] = sorted(set(clauses))
    return len(_natural)


def _natural_phrase(rng: random.Random) -> str:
    words = rng.choice(_natural).split()
    length = rng.randint(2, min(7, len(words)))
    start = rng.randint(0, len(words) - length)
    words = words[start:start + length]
    if words[0] != "I" and rng.random() < 0.7:
        words[0] = words[0].lower()
    return " ".join(words)


def default_word_list() -> Path | None:
    """The system word list when the machine has one."""
    return DEFAULT_WORD_LIST if DEFAULT_WORD_LIST.exists() else None


WORD_LIST_HELP = "a word list for open values (default: /usr/share/dict/words when present)"


def _ascii_text(path: Path, limit: int) -> str:
    """At most `limit` bytes of a text file; what is not ASCII becomes U+FFFD."""
    with open(path, "rb") as f:
        return f.read(limit).decode("ascii", errors="replace")


def load_word_list(path: Path) -> int:
    """Takes the plain words (3-10 ASCII letters) of a word list, one per line; returns how many."""
    text = _ascii_text(path, _WORD_LIST_LIMIT)
    words = [w for w in text.splitlines() if re.fullmatch(r"[A-Za-z][a-z]{2,9}", w)]
    _dictionary[:] = [w for w in words if w[0].islower()]
    _proper[:] = [w for w in words if w[0].isupper()]
    return len(words)


def _real_word(rng: random.Random) -> str:
    return rng.choice(_dictionary) if _dictionary else rng.choice(_WORDS)


def _proper_word(rng: random.Random) -> str:
    return rng.choice(_proper) if _proper else pseudo_word(rng).capitalize()


def held_out(text: str) -> bool:
    """One value in five, by its text, is kept for held-out data."""
    return zlib.crc32(text.casefold().encode()) % 5 == 0


def pseudo_word(rng: random.Random) -> str:
    return "".join(rng.choice(_ONSETS) + rng.choice(_VOWELS) + rng.choice(_CODAS)
                   for _ in range(rng.choice((1, 2, 2, 3))))


def _pseudo(rng: random.Random, _: Argument) -> str:
    return pseudo_word(rng)


def _name_part(rng: random.Random, listed: list[str]) -> str:
    pick = rng.random()
    return rng.choice(listed) if pick < 0.4 else _proper_word(rng) if pick < 0.7 else pseudo_word(rng).capitalize()


def _name(rng: random.Random, _: Argument) -> str:
    first = _name_part(rng, _FIRST)
    return first + " " + _name_part(rng, _LAST) if rng.random() < 0.4 else first


def _place(rng: random.Random, _: Argument) -> str:
    # A quarter are everyday words in lower case ("bakery", "quiet station"), which a model
    # that only copied capitalised names would turn into a place it knows. No article: the
    # request's own words often put one before the value.
    if rng.random() < 0.25:
        return _real_word(rng) + (" " + rng.choice(_PLACE_KINDS) if rng.random() < 0.4 else "")
    words = [_proper_word(rng) if rng.random() < 0.5 else pseudo_word(rng).capitalize()
             for _ in range(rng.choice((1, 1, 2)))]
    if rng.random() < 0.6:
        words.append(rng.choice(_PLACE_KINDS).capitalize())
    return " ".join(words)


def _phrase_word(rng: random.Random) -> str:
    pick = rng.random()
    return rng.choice(_WORDS) if pick < 0.35 else _real_word(rng) if pick < 0.7 else pseudo_word(rng)


def _phrase(rng: random.Random, _: Argument) -> str:
    if _natural and rng.random() < _NATURAL_SHARE:
        return _natural_phrase(rng)
    return " ".join(_phrase_word(rng) for _ in range(rng.randint(2, 6)))


def _number(rng: random.Random, arg: Argument) -> str:
    """A number over the whole declared range (boundaries included now and then)."""
    low = arg.schema.get("minimum", 0)
    high = arg.schema.get("maximum", 1000 if low <= 1000 else low + 1000)
    if arg.type == "integer":
        low, high = int(low), int(high)
        pick = rng.random()
        return str(low if pick < 0.05 else high if pick < 0.1 else rng.randint(low, high))
    value = rng.uniform(float(low), float(high))
    whole_low, whole_high = math.ceil(low), math.floor(high)
    if rng.random() < 0.5 and whole_low <= whole_high:
        return str(max(whole_low, min(whole_high, round(value))))
    text = f"{value:.1f}".rstrip("0").rstrip(".")
    return text if low <= float(text) <= high else str(low)  # rounding may leave the range


def _digits(rng: random.Random, _: Argument) -> str:
    return "".join(rng.choice("0123456789") for _ in range(rng.randint(6, 11)))


def _time(rng: random.Random, _: Argument) -> str:
    return f"{rng.randint(0, 23):02d}:{rng.choice((0, 0, 15, 30, 45, rng.randint(0, 59))):02d}"


def _date(rng: random.Random, _: Argument) -> str:
    return f"{rng.randint(2025, 2029)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"


GENERATORS: dict[str, Generator] = {
    "pseudo": _pseudo, "name": _name, "place": _place, "phrase": _phrase,
    "number": _number, "digits": _digits, "time": _time, "date": _date,
}


def draw(generator: str, rng: random.Random, arg: Argument, for_held_out: bool) -> str:
    """A value of the generator on the requested side of the held-out split."""
    for _ in range(200):
        value = GENERATORS[generator](rng, arg)
        if held_out(value) == for_held_out:
            return value
    return value  # a range too small to split: the value is shared
