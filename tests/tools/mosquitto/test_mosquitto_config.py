"""The fleet's broker configuration (tools/mosquitto): docs/fleet.md shows the files the test
broker runs, and the test broker's lines for an extra rig are the file's lines for a rig."""
import re
import sys
import unittest
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(CHECKOUT / "tests" / "support"))
from mqtt_broker import ACL, CONFIG, rig_block  # noqa: E402


def without_comments(text: str) -> str:
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    return re.sub(r"\n{3,}", "\n\n", "\n".join(lines)).strip() + "\n"


def shown_after(doc: str, name: str) -> str:
    """The first fenced block after the line that names the file."""
    start = doc.index(f"`{name}`")
    block = re.search(r"```\n(.*?)```", doc[start:], re.DOTALL)
    return block.group(1)


class Files(unittest.TestCase):
    doc = (CHECKOUT / "docs" / "fleet.md").read_text()

    def test_the_page_shows_the_files_the_test_broker_runs(self):
        for path in (CONFIG, ACL):
            with self.subTest(path.name):
                self.assertEqual(shown_after(self.doc, f"tools/mosquitto/{path.name}"),
                                 without_comments(path.read_text()))

    def test_an_extra_rig_gets_the_lines_every_rig_has(self):
        acl = ACL.read_text()
        for rig in ("rig-a", "rig-b"):
            with self.subTest(rig):
                self.assertIn(rig_block(rig), acl)


if __name__ == "__main__":
    unittest.main()
