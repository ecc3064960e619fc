"""Running zantrel_check and reading its --json report, for the tests of this folder."""
import json
import os
import subprocess
import tempfile
import unittest

CHECK = os.environ.get("ZANTREL_CHECK", "")
SCRATCH = os.environ.get("ZANTREL_TEST_SCRATCH", tempfile.gettempdir())


def scratch_folder(test):
    """A new private folder below the build tree's scratch folder, removed after the test."""
    os.makedirs(SCRATCH, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="c", dir=SCRATCH)
    test.addCleanup(subprocess.run, ["rm", "-rf", folder], check=False)
    return folder


def run(args, env=None, timeout=240):
    """Runs zantrel_check with --json; returns (exit code, report, human-readable text)."""
    environment = dict(os.environ)
    environment.update(env or {})
    done = subprocess.run([CHECK] + args + ["--json"], capture_output=True, text=True, env=environment,
                          timeout=timeout)
    try:
        report = json.loads(done.stdout)
    except ValueError as error:
        raise AssertionError("not a JSON report (%s):\n%s\n%s" % (error, done.stdout, done.stderr))
    return done.returncode, report, done.stdout + done.stderr


def statuses(report):
    return {c["name"]: c["status"] for c in report["checks"]}


def check(report, name):
    for c in report["checks"]:
        if c["name"] == name:
            return c
    raise AssertionError("no check %r in %s" % (name, [c["name"] for c in report["checks"]]))


class CheckTestCase(unittest.TestCase):
    def assertReportShape(self, code, report):
        """Every check names what it found; every problem has a fix; summary and exit code agree."""
        for c in report["checks"]:
            self.assertIn(c["status"], ("ok", "problem", "skipped"))
            self.assertTrue(c["found"], c)
            if c["status"] == "problem":
                self.assertTrue(c.get("fix"), c)
        problems = sum(1 for c in report["checks"] if c["status"] == "problem")
        self.assertEqual(report["summary"]["problems"], problems)
        self.assertEqual(report["summary"]["checks"], len(report["checks"]))
        self.assertEqual(code, 0 if problems == 0 else 1)
        self.assertEqual(report["result"], "ok" if problems == 0 else "problem")

    def assertAllOk(self, code, report, allowed_skips=()):
        self.assertReportShape(code, report)
        for c in report["checks"]:
            if c["name"] in allowed_skips:
                self.assertEqual(c["status"], "skipped", c)
            else:
                self.assertEqual(c["status"], "ok", c)
        self.assertEqual(code, 0)

    def assertProblems(self, code, report, names):
        """Exactly the named checks are problems."""
        self.assertReportShape(code, report)
        found = sorted(c["name"] for c in report["checks"] if c["status"] == "problem")
        self.assertEqual(found, sorted(names), json.dumps(report, indent=1))
        self.assertEqual(code, 1)
