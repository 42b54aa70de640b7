"""The Python package as a provider installs it: `pip install sdk/python` into a fresh virtual
environment (offline, with Debian's setuptools), carrying the project's version."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import tomllib
import unittest
from pathlib import Path

SDK = Path(__file__).resolve().parents[3] / "sdk" / "python"


class Package(unittest.TestCase):
    def test_versions_agree_with_the_project(self):
        project = os.environ.get("QV_PROJECT_VERSION")
        if not project:
            self.skipTest("QV_PROJECT_VERSION is not set (CTest sets it)")
        import qv_handler
        pyproject = tomllib.loads((SDK / "pyproject.toml").read_text())
        self.assertEqual(pyproject["project"]["version"], project)
        self.assertEqual(qv_handler.__version__, project)

    def test_pip_installs_it_into_a_fresh_environment(self):
        with tempfile.TemporaryDirectory(prefix="qv-sdk-pip-") as tmp:
            tmp = Path(tmp)
            # pip builds in the source tree: a copy keeps build/ and *.egg-info out of the repository.
            source = tmp / "src"
            shutil.copytree(SDK, source)
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(tmp / "venv")],
                           check=True, capture_output=True)
            python = tmp / "venv" / "bin" / "python"
            env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
            done = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation",
                                   "--no-deps", str(source)], capture_output=True, text=True, env=env, cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            shown = subprocess.run(
                [str(python), "-c", "import importlib.metadata as m, qv_handler; "
                 "print(m.version('qv-handler'), qv_handler.__version__, qv_handler.__file__)"],
                capture_output=True, text=True, env=env, cwd=tmp, check=True).stdout.split()
            self.assertEqual(shown[0], shown[1])
            self.assertTrue(shown[2].startswith(str(tmp / "venv")), shown[2])
            typed = Path(shown[2]).with_name("py.typed")
            self.assertTrue(typed.exists(), "py.typed is not installed")


if __name__ == "__main__":
    unittest.main()
