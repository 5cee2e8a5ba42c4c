"""``python -m near_interface``: the command-line tool (see near_interface._cli)."""

import sys

from near_interface._cli import main

if __name__ == "__main__":
    sys.exit(main())
