"""The package as a user gets it: installed with pip into a fresh virtual environment as
docs/python.md says, without downloading anything and whatever python is first on PATH, and
the examples run against fq-sim."""
import os
import shutil
import subprocess
import sys

import pytest

from support import BOUND_S, CHECKOUT, PYTHON_DIR, fq_sim

EXAMPLES = PYTHON_DIR / "examples"


def run(command, cwd, env=None, timeout=120):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"{command}: {done.stdout}\n{done.stderr}"
    return done.stdout


def documented_venv_lines():
    """The lines docs/python.md gives for installing into a virtual environment."""
    text = (CHECKOUT / "docs" / "python.md").read_text()
    section = text.split("## Installing", 1)[1].split("\n## ", 1)[0]
    return [line.strip() for line in section.splitlines()
            if line.startswith("    ") and "fq-venv" in line]


def test_installs_into_a_fresh_venv_as_documented_without_downloading(tmp_path):
    # In a copy of the checkout's python/, so that the build leaves nothing in the checkout;
    # with another python first on PATH, which the documented lines must not depend on.
    checkout = tmp_path / "checkout"
    shutil.copytree(PYTHON_DIR, checkout / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))
    before = set(os.listdir(checkout / "python"))
    other = tmp_path / "other-python"
    other.mkdir()
    for name in ("python", "python3"):
        (other / name).write_text("#!/bin/sh\necho \"not Debian's python\" >&2\nexit 1\n")
        (other / name).chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), PATH=f"{other}:{os.environ['PATH']}",
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1",
               FQ_SIM=fq_sim())
    env.pop("PYTHONPATH", None)
    lines = documented_venv_lines()
    assert len(lines) == 2, lines
    for line in lines:
        run(["bash", "-c", line], checkout, env)
    venv = home / "fq-venv"
    where = run([str(venv / "bin" / "python"), "-c",
                 "import fenquill; print(fenquill.__file__, fenquill.__version__)"], tmp_path, env)
    assert where.startswith(str(venv)) and where.split()[1] == "0.1.0"
    out = run([str(venv / "bin" / "python"), str(checkout / "python" / "examples" /
                                                "first_move.py")], tmp_path, env)
    assert "PULSE_LIMIT at 400" in out and "back: 0" in out
    # What the build wrote beside the source is what git ignores in the checkout.
    built = sorted(set(os.listdir(checkout / "python")) - before)
    assert built, "the build wrote nothing beside the source"
    for name in built:
        path = f"python/{name}/" if (checkout / "python" / name).is_dir() else f"python/{name}"
        ignored = subprocess.run(["git", "check-ignore", "-q", path], cwd=CHECKOUT)
        assert ignored.returncode == 0, f"{path} is not ignored by git"


def example_env():
    return dict(os.environ, FQ_SIM=fq_sim(), PYTHONPATH=str(PYTHON_DIR), MPLBACKEND="Agg")


def test_movable_example_stops_and_reaches_its_target(tmp_path):
    out = run([sys.executable, str(EXAMPLES / "movable.py")], tmp_path, example_env())
    assert "STOPPED - success: [False]" in out
    assert "back at 0 success: True" in out


def test_plot_example_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    picture = tmp_path / "move.png"
    out = run([sys.executable, str(EXAMPLES / "plot_move.py"), str(picture)], tmp_path,
              example_env(), timeout=BOUND_S * 3)
    assert out.startswith("PULSE_LIMIT at 1000")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
