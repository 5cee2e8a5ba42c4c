"""What several test files share: the relative-error check and Gauss rules
(accuracy), closed forms (closed_forms), the stored references (references),
fills of pairs (fills), the entries' exact messages (messages), child
interpreters (children), the fuzzing table (fuzz_entries), the command-line
tool in a subprocess (tool) and fills run on routes a test builds (plans).

The tests import it as ``support`` (pytest puts this folder on sys.path);
child interpreters started through ``support.children`` can import it too.
"""

import pathlib

# The repository's top folder.
ROOT = pathlib.Path(__file__).resolve().parents[2]
