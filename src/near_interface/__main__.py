"""``python -m near_interface``: the command-line tool (see near_interface._cli)."""

import sys

try:
    from near_interface._cli import main
except KeyboardInterrupt:  # Ctrl-C while the tool starts: its own line and status
    print("near-interface: interrupted", file=sys.stderr)
    sys.exit(130)

if __name__ == "__main__":
    sys.exit(main())
