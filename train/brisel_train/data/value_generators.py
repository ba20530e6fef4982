"""Open-vocabulary values: pseudo-words, names, places, phrases, numbers over a declared range,
digit strings, times and dates. They make the model copy values from the request instead of remembering them.

Every value belongs to training or to held-out data by a hash of its text, the same rule for
open and listed values, so held-out requests carry values that training never showed."""

from __future__ import annotations

import math
import random
import zlib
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


def held_out(text: str) -> bool:
    """One value in five, by its text, is kept for held-out data."""
    return zlib.crc32(text.casefold().encode()) % 5 == 0


def pseudo_word(rng: random.Random) -> str:
    return "".join(rng.choice(_ONSETS) + rng.choice(_VOWELS) + rng.choice(_CODAS)
                   for _ in range(rng.choice((1, 2, 2, 3))))


def _pseudo(rng: random.Random, _: Argument) -> str:
    return pseudo_word(rng)


def _name(rng: random.Random, _: Argument) -> str:
    first = rng.choice(_FIRST) if rng.random() < 0.5 else pseudo_word(rng).capitalize()
    if rng.random() < 0.4:
        return first + " " + (rng.choice(_LAST) if rng.random() < 0.5 else pseudo_word(rng).capitalize())
    return first


def _place(rng: random.Random, _: Argument) -> str:
    words = [pseudo_word(rng).capitalize() for _ in range(rng.choice((1, 1, 2)))]
    if rng.random() < 0.6:
        words.append(rng.choice(_PLACE_KINDS).capitalize())
    return " ".join(words)


def _phrase(rng: random.Random, _: Argument) -> str:
    n = rng.randint(2, 6)
    return " ".join(rng.choice(_WORDS) if rng.random() < 0.6 else pseudo_word(rng) for _ in range(n))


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
