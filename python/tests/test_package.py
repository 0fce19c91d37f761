"""The package as a user gets it: installed with pip into a fresh virtual environment without
downloading anything, and the examples run against fq-sim."""
import os
import shutil
import subprocess
import sys

import pytest

from support import BOUND_S, PYTHON_DIR, fq_sim

EXAMPLES = PYTHON_DIR / "examples"


def run(command, cwd, env=None, timeout=120):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"{command}: {done.stdout}\n{done.stderr}"
    return done.stdout


def test_installs_into_a_fresh_venv_without_downloading(tmp_path):
    # A copy, so that the build leaves nothing in the checkout.
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tmp_path)
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_CACHE_DIR="1", FQ_SIM=fq_sim())
    env.pop("PYTHONPATH", None)
    run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", str(source)], tmp_path,
        env)
    where = run([str(venv / "bin" / "python"), "-c",
                 "import fenquill; print(fenquill.__file__, fenquill.__version__)"], tmp_path, env)
    assert where.startswith(str(venv)) and where.split()[1] == "0.1.0"
    out = run([str(venv / "bin" / "python"), str(source / "examples" / "first_move.py")],
              tmp_path, env)
    assert "PULSE_LIMIT at 400" in out and "back: 0" in out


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
    assert out.startswith("PULSE_LIMIT at 2000")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
