"""The camera SDK's folder for programs that do not live beside it: the default (beside the
interpreter, so no camera I2C), zantrel.Zantrel(camera_sdk=...) and ZANTREL_CAMERA_SDK_DIR.
Each case runs in a process of its own, since the library keeps one state per process."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SERVER = os.environ.get("ZANTREL_TEST_SERVER", "")
TOOL = os.environ.get("ZANTREL_TEST_INSTRUMENT_TOOL", "")
# A folder of its own: the other Python tests empty theirs when they start, and run at the
# same time as this one.
SCRATCH = os.environ.get("ZANTREL_TEST_SCRATCH", "") + "-camera-sdk"
LIBRARY = os.environ.get("ZANTREL_LIBRARY", "")
CAMERA_DIR = os.path.dirname(LIBRARY)  # the build's bin folder holds VKMCD64D.DLL too

SCRIPT = r"""
import json, sys, zantrel
arguments = json.loads(sys.argv[1])
sdk = zantrel.Zantrel(use_numpy=False, **arguments)
outcome = {}
try:
    sdk.init(1024, 1024, sys.argv[2])
except zantrel.ZantrelError as error:
    print("RESULT " + json.dumps({"init": error.name}))
    sys.exit(0)
for name in ("internal_temperature", "backup_calibration", "restore_calibration"):
    if name == "restore_calibration":
        # The EEPROM's copy counts from the initialisation after the backup on.
        sdk.shutdown()
        sdk.init(1024, 1024, sys.argv[2])
    try:
        outcome[name] = getattr(sdk, name)()
    except zantrel.ZantrelError as error:
        outcome[name] = error.name
sdk.shutdown()
print("RESULT " + json.dumps(outcome))
"""


@unittest.skipUnless(os.path.isfile(SERVER) and os.path.isfile(TOOL), "needs the server and the instrument tool")
class CameraSdkFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SCRATCH, exist_ok=True)
        cls.dir = tempfile.mkdtemp(dir=SCRATCH, prefix="camera-")
        endpoints = os.path.join(cls.dir, "com")
        if len(endpoints) >= 72:
            endpoints = tempfile.mkdtemp(prefix="zantrel-py-")
        cls.env = dict(os.environ, ZWIN_REGISTRY_ROOT=os.path.join(cls.dir, "registry"),
                       ZWIN_COM_ENDPOINT_DIR=endpoints, TMPDIR=cls.dir, VKMCD_SIM_TEMPERATURE="23.5",
                       VKMCD_SIM_EEPROM=os.path.join(cls.dir, "eeprom.bin"))
        # The bare file name must not be found through the library search path either.
        cls.env.pop("LD_LIBRARY_PATH", None)
        cls.env.pop("ZANTREL_CAMERA_SDK_DIR", None)
        folder = os.path.join(cls.dir, "instrument")
        subprocess.run([TOOL, "folder", folder], check=True, stdout=subprocess.DEVNULL)
        cls.config = os.path.join(folder, "zantrel.cfg")
        subprocess.run([SERVER, "/RegServer"], check=True, stdout=subprocess.DEVNULL, env=cls.env)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([SERVER, "/UnregServer"], check=True, stdout=subprocess.DEVNULL, env=cls.env)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_case(self, arguments, **environment):
        import json
        env = dict(self.env, **environment)
        result = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps(arguments), self.config], env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The compatibility server shares the terminal: its trace lines come in between.
        lines = [line for line in result.stdout.splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1, result.stdout)
        return json.loads(lines[0][len("RESULT "):])

    def assert_camera_missed(self, outcome):
        # Without the camera SDK's folder the library finds no camera SDK beside the
        # interpreter: initialisation fails, or the camera's I2C bus does.
        if "init" in outcome:
            self.assertEqual(outcome["init"], "ZANTREL_CAMERA_LIBRARY_NOT_FOUND")
        else:
            self.assertIsInstance(outcome["internal_temperature"], str)
            self.assertIsInstance(outcome["backup_calibration"], str)

    def assert_camera_reached(self, outcome):
        self.assertAlmostEqual(outcome["internal_temperature"], 23.5, delta=0.1)
        self.assertIsNone(outcome["backup_calibration"])
        self.assertIsNone(outcome["restore_calibration"])

    def test_default_looks_beside_the_interpreter(self):
        self.assert_camera_missed(self.run_case({}))

    def test_camera_sdk_argument(self):
        self.assert_camera_reached(self.run_case({"camera_sdk": CAMERA_DIR}))

    def test_environment_variable(self):
        self.assert_camera_reached(self.run_case({}, ZANTREL_CAMERA_SDK_DIR=CAMERA_DIR + "/"))

    def test_a_relative_folder_is_ignored(self):
        relative = os.path.relpath(CAMERA_DIR)
        self.assert_camera_missed(self.run_case({}, ZANTREL_CAMERA_SDK_DIR=relative))


if __name__ == "__main__":
    unittest.main()
