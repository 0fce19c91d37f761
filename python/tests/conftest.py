import os
import sys
import tempfile
from pathlib import Path

# The package from this checkout, unless a test runs an installed copy on purpose.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(Path(__file__).resolve().parent))

# No test reads the quill.toml of the person running them, nor their QUILL_PORT: the config
# directory is an empty one of the session's own, and the programs the tests start inherit it.
_config_home = tempfile.TemporaryDirectory(prefix="fenquill-config-")
os.environ["XDG_CONFIG_HOME"] = _config_home.name
os.environ.pop("QUILL_PORT", None)
