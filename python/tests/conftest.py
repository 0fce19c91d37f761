import sys
from pathlib import Path

# The package from this checkout, unless a test runs an installed copy on purpose.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(Path(__file__).resolve().parent))
