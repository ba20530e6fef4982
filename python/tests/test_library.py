"""Finding and opening libbrisel: every failure is a BriselError naming what was tried."""

from __future__ import annotations

import _ctypes
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import _support

from brisel import BriselError
from brisel import _library


class LibraryTest(unittest.TestCase):
    def test_candidates(self) -> None:
        package_dir = _support.PYTHON_DIR / "brisel"
        cases = [
            ("explicit path only", "/opt/x/libbrisel.so", [Path("/opt/x/libbrisel.so")]),
            ("package, then source build", "",
             [package_dir / "libbrisel.so", _support.SOURCE_ROOT / "build" / "libbrisel.so"]),
        ]
        for name, env, expected in cases:
            with self.subTest(name), mock.patch.dict(os.environ, {"BRISEL_LIBRARY": env}):
                self.assertEqual(_library.candidate_paths(), expected)

    def test_unusable_libraries_raise_briselerror(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            text_file = Path(tmp) / "libbrisel.so"
            text_file.write_text("not a shared library\n")
            missing = Path(tmp) / "missing" / "libbrisel.so"
            cases = [
                ("missing", [missing, missing.with_name("other.so")], "no such file"),
                ("not a library", [text_file], "cannot be opened"),
                ("another library", [Path(_ctypes.__file__)], "is not libbrisel"),
                ("nothing to try", [], "tried: nothing"),
            ]
            for name, paths, reason in cases:
                with self.subTest(name):
                    with self.assertRaises(BriselError) as raised:
                        _library.open_library(paths)
                    message = str(raised.exception)
                    self.assertIn(reason, message)
                    for path in paths:
                        self.assertIn(str(path), message)

    def test_the_first_existing_file_is_the_one_used(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            broken = Path(tmp) / "libbrisel.so"
            broken.write_text("not a shared library\n")
            # A broken build is reported rather than hidden behind a working one after it.
            with self.assertRaisesRegex(BriselError, "cannot be opened"):
                _library.open_library([broken, _support.LIBRARY])
            self.assertEqual(_library.open_library([broken.with_name("x.so"), _support.LIBRARY])
                             .path, _support.LIBRARY)

    def test_engine_without_a_library_raises_briselerror(self) -> None:
        # A fresh process: this one has opened the library already and keeps it.
        script = ("import brisel\n"
                  "try:\n"
                  "    brisel.Engine(b'x' * 64)\n"
                  "except brisel.BriselError as error:\n"
                  "    print(error)\n")
        env = dict(os.environ, BRISEL_LIBRARY="/nonexistent/libbrisel.so",
                   PYTHONPATH=str(_support.PYTHON_DIR))
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("/nonexistent/libbrisel.so", run.stdout)


if __name__ == "__main__":
    unittest.main()
