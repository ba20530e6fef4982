"""The package installed offline with pip into a fresh virtual environment."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import _support

# Runs inside the virtual environment: which files were used, and one of each call.
_SCRIPT = """
import importlib.metadata, json, sys
import brisel
from brisel import _library
engine = brisel.Engine(sys.argv[1])
prefix = engine.init({"location": "Leeds"}, [])
document = engine.complete("hello", 4)
print(json.dumps({"package": brisel.__file__, "library": str(_library.library().path),
                  "version": importlib.metadata.version("brisel"),
                  "prefix": prefix, "type": document["type"],
                  "dimension": len(engine.embed("hello"))}))
"""


def header_version() -> str:
    """The library's version, from the lines of include/brisel.h that set it."""
    header = (_support.SOURCE_ROOT / "include" / "brisel.h").read_text(encoding="utf-8")
    parts = [re.search(rf"^#define BRISEL_VERSION_{part} (\d+)$", header, re.M)
             for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(match.group(1) for match in parts if match)


class InstallTest(unittest.TestCase):
    def test_installed_package_runs_a_model(self) -> None:
        with tempfile.TemporaryDirectory() as name:
            tmp = Path(name).resolve()
            venv = tmp / "venv"
            made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages",
                                   str(venv)], capture_output=True, text=True, timeout=300)
            if made.returncode != 0:
                self.skipTest("cannot create a virtual environment (is python3-venv "
                              f"installed?): {made.stderr.strip()[-300:]}")
            # Build from a copy so that pip's in-tree build leaves the source tree clean.
            source = tmp / "source"
            shutil.copytree(_support.PYTHON_DIR, source, ignore=shutil.ignore_patterns(
                "__pycache__", "build", "*.egg-info", "tests", "libbrisel.so"))
            # A library placed next to the package files is installed with them.
            shutil.copy(_support.LIBRARY, source / "brisel" / "libbrisel.so")
            python = venv / "bin" / "python"
            installed = subprocess.run(
                [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index",
                 "--quiet", str(source)], capture_output=True, text=True, cwd=tmp, timeout=300)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            model = _support.make_tiny_model(tmp)

            env = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONPATH", "BRISEL_LIBRARY")}
            cases = [("BRISEL_LIBRARY", {"BRISEL_LIBRARY": str(_support.LIBRARY)}, None),
                     ("next to the package", {}, venv)]
            for name, extra, library_under in cases:
                with self.subTest(name):
                    run = subprocess.run([str(python), "-c", _SCRIPT, str(model)],
                                         env={**env, **extra}, cwd=tmp, capture_output=True,
                                         text=True, timeout=120)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    report = json.loads(run.stdout)
                    self.assertTrue(Path(report["package"]).is_relative_to(venv), report)
                    library = Path(report["library"])
                    if library_under is None:
                        self.assertEqual(library, _support.LIBRARY)
                    else:
                        self.assertTrue(library.is_relative_to(library_under), report)
                    # The package carries the library's version.
                    self.assertEqual(report["version"], header_version())
                    self.assertGreaterEqual(report["prefix"], 1)
                    self.assertIn(report["type"], ("call", "respond"))
                    self.assertGreater(report["dimension"], 0)


if __name__ == "__main__":
    unittest.main()
