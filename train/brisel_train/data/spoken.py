"""Values as people say them: a date as "tomorrow", "on Friday" or "the 3rd of March", a time
as "7pm" or "half past seven in the evening", a number in words, a duration as "half an hour".
The call keeps the value's declared form. A date said relative to today resolves as the
engine's date repair resolves it, so the data teaches what the engine will then produce."""

from __future__ import annotations

import re
from datetime import date, timedelta

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
_ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
         "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
         "nineteen"]
_TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
ISO_DATE = re.compile(r"(?<!\d)(\d{4})-(\d{2})-(\d{2})(?!\d)")
_AHEAD = timedelta(days=14)  # the furthest a relative day lies after today


def reference_day(context_text: str) -> date | None:
    """Today as the engine reads it from the context: its first ISO date, if valid (and not
    so near the end of the calendar that the days after it cannot be written)."""
    m = ISO_DATE.search(context_text)
    if m is None:
        return None
    try:
        today = date(int(m.group(1)), int(m.group(2)), int(m.group(3)))
    except ValueError:
        return None
    return today if today <= date.max - _AHEAD else None


def number_words(n: int) -> str | None:
    """0 to 100 in words ("forty-two"); None outside that range."""
    if not 0 <= n <= 100:
        return None
    if n < 20:
        return _ONES[n]
    if n == 100:
        return "a hundred"
    tens, ones = divmod(n, 10)
    return _TENS[tens] + ("-" + _ONES[ones] if ones else "")


def _ordinal(day: int) -> str:
    suffix = "th" if 10 <= day % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(day % 10, "th")
    return f"{day}{suffix}"


def relative_dates(today: date) -> list[tuple[str, date]]:
    """Every relative form with the day it names: "today", "tomorrow", "the day after
    tomorrow", and each weekday plain, after "this" or "coming" (the next such day, never
    today) and after "next" (that day of the following Monday-to-Sunday week)."""
    out = [("today", today), ("tomorrow", today + timedelta(days=1)),
           ("the day after tomorrow", today + timedelta(days=2))]
    w0 = today.weekday()
    for weekday, name in enumerate(WEEKDAYS):
        ahead = (weekday - w0) % 7 or 7
        upcoming = today + timedelta(days=ahead)
        out += [(name, upcoming), (f"this {name}", upcoming), (f"coming {name}", upcoming),
                (f"next {name}", today + timedelta(days=7 - w0 + weekday))]
    return out


def month_day_forms(value: date, today: date | None) -> list[str]:
    """The day of `value` with its month ("the 3rd of March", "March 3rd", "3 March"), without
    the year only where the engine's rule (this year unless that day is past) gives the
    same day."""
    month, day = MONTHS[value.month - 1], value.day
    forms = [f"the {_ordinal(day)} of {month}", f"{month} {_ordinal(day)}", f"{day} {month}",
             f"{_ordinal(day)} {month}", f"{month} {day}"]
    year = f" {value.year}"
    if today is None:
        return [f + year for f in forms]
    this_year = date(today.year, value.month, day) if _valid(today.year, value.month, day) else None
    guessed = this_year if this_year is not None and this_year >= today else (
        date(today.year + 1, value.month, day) if _valid(today.year + 1, value.month, day) else None)
    return forms + [f + year for f in forms] if guessed == value else [f + year for f in forms]


def _valid(year: int, month: int, day: int) -> bool:
    try:
        date(year, month, day)
        return True
    except ValueError:
        return False


def _period(hour: int) -> str:
    return ("in the morning" if hour < 12 else "in the afternoon" if hour < 18
            else "in the evening" if hour < 22 else "at night")


def time_forms(value: str) -> list[str]:
    """How people say an "HH:MM" time: "7pm", "7:30 pm", "7.30pm", "noon", "half past seven
    in the evening", "quarter to nine in the morning"; each names exactly one time of day."""
    hour, minute = int(value[:2]), int(value[3:5])
    h12 = hour % 12 or 12
    half = "am" if hour < 12 else "pm"
    forms = [f"{h12}:{minute:02d}{half}", f"{h12}:{minute:02d} {half}", f"{h12}.{minute:02d}{half}"]
    if minute == 0:
        forms += [f"{h12}{half}", f"{h12} {half}"]
        if hour not in (0, 12):  # "twelve o'clock in the morning" is not how midnight is said
            forms.append(f"{number_words(h12)} o'clock {_period(hour)}")
    elif minute in (15, 30):
        forms.append(f"{'quarter' if minute == 15 else 'half'} past {number_words(h12)} {_period(hour)}")
    elif minute == 45:
        forms.append(f"quarter to {number_words(h12 % 12 + 1)} {_period(hour)}")
    if value == "12:00":
        forms += ["noon", "midday"]
    elif value == "00:00":
        forms.append("midnight")
    return forms


def duration_forms(minutes: int) -> list[str]:
    """A number of minutes said as a duration, with its unit: "half an hour", "an hour and a
    half", "two hours", "forty-five minutes", "20 mins"."""
    named = {15: ["a quarter of an hour", "quarter of an hour"], 30: ["half an hour", "thirty minutes"],
             45: ["three quarters of an hour", "forty-five minutes"], 60: ["an hour", "one hour"],
             90: ["an hour and a half", "one and a half hours", "90 mins"]}
    if minutes in named:
        return named[minutes]
    if minutes % 60 == 0:
        hours = minutes // 60
        words = number_words(hours)
        return ([f"{words} hours"] if words else []) + [f"{hours} hours"]
    words = number_words(minutes)
    return ([f"{words} minutes"] if words else []) + [f"{minutes} mins"]
