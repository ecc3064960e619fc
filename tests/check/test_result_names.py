"""Every result code that the reference pages list has its name in the Python module too:
zantrel.result_name(code) gives the name that vkzantrel_results.h gives (result_names_test
holds the header and the INDI driver to the same pages)."""
import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

import zantrel  # noqa: E402


def documented_codes():
    codes = []
    for page in ("reference.md", "simulated.md"):
        with open(os.path.join(ROOT, "docs", page), encoding="utf-8") as f:
            codes += [(int(m.group(1)), m.group(2)) for m in re.finditer(r"\n\| *(\d+) *\| *`(ZANTREL_\w+)` *\|",
                                                                          f.read())]
    return sorted({(code, name) for code, name in codes if name != "ZANTREL_ENGINE_SUCCESS"})


class ResultNames(unittest.TestCase):
    def test_the_python_module_names_every_documented_code(self):
        codes = documented_codes()
        self.assertIn((23001, "ZANTREL_ENGINE_IN_USE"), codes)
        for code, name in codes:
            with self.subTest(code=code):
                self.assertEqual(zantrel.result_name(code), name)


if __name__ == "__main__":
    unittest.main()
