"""Programs a test starts end with the test, however the test ends (a failure, ctest's
timeout, a kill): util-linux's setpriv sets the parent-death signal, SIGTERM, so that each
can end what it started in turn (fq-emu its emulator), and then runs the program in its own
process (same pid)."""
import shutil

SETPRIV = shutil.which("setpriv")


def ending_with_test(command):
    """The command line that runs `command` so that it gets SIGTERM when the test ends."""
    return [SETPRIV, "--pdeathsig", "TERM", "--", *command] if SETPRIV else list(command)
