"""The Python package as a new user meets it: the SDK installed into a prefix, the package
installed with pip from there into fresh virtual environments (offline), its examples run,
their files read back with astropy and specutils and compared with the C demo's, and the
errors of broken set-ups (no registration, no camera SDK, the engine held by another
application with another configuration).  Run with Debian's python3 (numpy, astropy,
specutils, matplotlib)."""

import csv
import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

import numpy as np
from astropy.io import fits
from specutils import Spectrum1D

BUILD = os.environ.get("ZANTREL_TEST_BUILD_TREE", "")
CMAKE = os.environ.get("ZANTREL_TEST_CMAKE", "cmake")
VERSION = os.environ.get("ZANTREL_TEST_VERSION", "")
SCRATCH = os.environ.get("ZANTREL_TEST_SCRATCH", "") + "-package"
DEMO = os.environ.get("ZANTREL_TEST_DEMO", "")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PYTHON = "/usr/bin/python3"


def run(command, env, check=True, timeout=180, stdin=None):
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=timeout, input=stdin)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (command, result.returncode, result.stdout, result.stderr))
    return result


def endpoint_folder(name):
    """A private endpoint folder: in the scratch folder, which the next run empties, unless
    its path is too long for the sockets in it."""
    folder = os.path.join(SCRATCH, name)
    if len(folder) < 72:
        os.makedirs(folder, mode=0o700)
        return folder
    return tempfile.mkdtemp(prefix="zantrel-pk%s-" % name[0])


def make_venv(folder, system_site_packages, env):
    command = [PYTHON, "-m", "venv"] + (["--system-site-packages"] if system_site_packages else []) + [folder]
    run(command, env)
    return os.path.join(folder, "bin", "python")


@unittest.skipUnless(os.path.isdir(BUILD) and os.path.isfile(DEMO), "needs the build tree and the demo")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(os.path.join(SCRATCH, "tmp"))
        cls.prefix = os.path.join(SCRATCH, "sdk")
        cls.endpoints = endpoint_folder("com")
        # The user's environment: nothing of ours in it but a private registry and endpoint
        # folder; the package finds the SDK by itself.
        cls.env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("ZANTREL_", "PYTHON", "LD_LIBRARY_PATH", "VIRTUAL_ENV"))}
        cls.env.update(ZWIN_REGISTRY_ROOT=os.path.join(SCRATCH, "registry"), ZWIN_COM_ENDPOINT_DIR=cls.endpoints,
                       TMPDIR=os.path.join(SCRATCH, "tmp"), PYTHONDONTWRITEBYTECODE="1")
        run([CMAKE, "--install", BUILD, "--prefix", cls.prefix], cls.env)
        tool = os.path.join(cls.prefix, "bin", "zantrel_instrument_tool")
        cls.instrument = os.path.join(SCRATCH, "instrument")
        run([tool, "folder", cls.instrument], cls.env)
        cls.config = os.path.join(cls.instrument, "zantrel.cfg")
        cls.lamp = os.path.join(cls.instrument, "lamp.fits")
        cls.star = os.path.join(cls.instrument, "star.fits")
        run([tool, "render", "lamp", cls.lamp], cls.env)
        run([tool, "render", "star", cls.star, "--temperature", "24"], cls.env)
        cls.server = os.path.join(cls.prefix, "lib", "zantrel", "server", "IFZantrel")
        run([cls.server, "/RegServer"], cls.env)
        python_dir = os.path.join(cls.prefix, "lib", "zantrel", "python")
        pip = ["-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet", python_dir]
        cls.python = make_venv(os.path.join(SCRATCH, "venv"), True, cls.env)
        run([cls.python] + pip, cls.env)
        # Without system site packages: no numpy, no astropy, nor the wheel package that
        # building needs; so the first environment builds a wheel into the SDK's Python
        # folder, and the wheel is installed from there (pip records that folder too).
        cls.bare = make_venv(os.path.join(SCRATCH, "venv-bare"), False, cls.env)
        run([cls.python, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "--quiet",
             "--wheel-dir", python_dir, python_dir], cls.env)
        wheel = os.path.join(python_dir, "zantrel-%s-py3-none-any.whl" % VERSION)
        run([cls.bare, "-m", "pip", "install", "--no-index", "--quiet", wheel], cls.env)
        cls.examples = os.path.join(cls.prefix, "share", "zantrel", "examples", "python")

    @classmethod
    def tearDownClass(cls):
        run([cls.server, "/UnregServer"], cls.env, check=False)
        shutil.rmtree(cls.endpoints, ignore_errors=True)

    def script(self, python, text, *arguments, env=None, check=True):
        result = run([python, "-c", textwrap.dedent(text)] + list(arguments), env or self.env, check=check)
        lines = [line for line in result.stdout.splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1, result.stdout + result.stderr)
        return json.loads(lines[0][len("RESULT "):])

    def test_version_and_what_it_found(self):
        for python in (self.python, self.bare):
            with self.subTest(python=python):
                self.assertEqual(run([python, "-m", "zantrel", "--version"], self.env).stdout.strip(),
                                 "zantrel " + VERSION)
                info = run([python, "-m", "zantrel", "info"], self.env).stdout
                prefix = os.path.realpath(self.prefix)
                self.assertIn("SDK:         %s (the package was installed from it)" % prefix, info)
                self.assertIn("library:     %s/lib/libvkzantrel.so (from the SDK; loads)" % prefix, info)
                self.assertIn("camera SDK:  %s/bin" % prefix, info)
                self.assertIn("%s/lib/zantrel/server/IFZantrel /RegServer" % prefix, info)
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as file:
            self.assertIn("project(zantrel VERSION %s " % VERSION, file.read())

    def test_the_readmes_commands(self):
        # The README's Python section, command for command, for a user whose home is a new
        # folder: from the built tree to the plotted spectrum.
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
            readme = file.read()
        section = readme[readme.index("### Python\n"):]
        block = section[section.index("```sh\n") + 6:]
        block = block[:block.index("```")]
        home = os.path.join(SCRATCH, "home")
        os.makedirs(home)
        endpoints = endpoint_folder("com-readme")
        env = {k: v for k, v in self.env.items() if not k.startswith(("ZWIN_", "XDG_"))}
        env.update(HOME=home, ZWIN_COM_ENDPOINT_DIR=endpoints, PATH="/usr/local/bin:/usr/bin:/bin")
        # The tree the README installs is the one under test.
        script = block.replace("cmake --install build/linux64", "%s --install %s" % (CMAKE, BUILD))
        try:
            result = run(["bash", "-e", "-c", script], env, timeout=300)
            self.assertIn("compensated for 24.00 C (the frame's CCD-TEMP)", result.stdout)
            self.assertIn("SDK:         %s/zantrel-sdk (the package was installed from it)" % os.path.realpath(home),
                          result.stdout)
            spectrum = Spectrum1D.read(os.path.join(home, "zantrel-work", "spectrum.fits"))
            self.assertGreater(len(spectrum.spectral_axis), 14000)
            with open(os.path.join(home, "zantrel-work", "spectrum.png"), "rb") as file:
                self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")
        finally:
            run([os.path.join(home, "zantrel-sdk", "lib", "zantrel", "server", "IFZantrel"), "/UnregServer"], env,
                check=False)
            shutil.rmtree(endpoints, ignore_errors=True)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to run a step as another user")
    def test_another_user_installs_from_an_sdk_it_cannot_write(self):
        python_dir = os.path.join(self.prefix, "lib", "zantrel", "python")
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        if run(as_nobody + ["test", "-r", os.path.join(python_dir, "pyproject.toml")], self.env, check=False).returncode:
            self.skipTest("the build tree is not readable by another user")
        before = sorted(os.listdir(python_dir))
        home = tempfile.mkdtemp(prefix="zantrel-pku-")
        try:
            os.chown(home, 65534, 65534)
            env = dict(self.env, HOME=home, TMPDIR=home)
            venv = os.path.join(home, "venv")
            run(as_nobody + [PYTHON, "-m", "venv", "--system-site-packages", venv], env)
            run(as_nobody + [os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
                             "--quiet", python_dir], env)
            info = run(as_nobody + [os.path.join(venv, "bin", "python"), "-m", "zantrel", "info"], env).stdout
            self.assertIn("(the package was installed from it)", info)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        self.assertEqual(sorted(os.listdir(python_dir)), before)

    def test_a_package_apart_from_the_sdk_takes_it_from_the_library(self):
        # Installed from a copy elsewhere, with the library found by the system's search (as
        # for an SDK in a system prefix): the camera SDK is the one around that library.
        copy = os.path.join(SCRATCH, "package-copy")
        shutil.copytree(os.path.join(self.prefix, "lib", "zantrel", "python"), copy)
        python = make_venv(os.path.join(SCRATCH, "venv-apart"), True, self.env)
        run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet", copy], self.env)
        env = dict(self.env, LD_LIBRARY_PATH=os.path.join(self.prefix, "lib"))
        info = run([python, "-m", "zantrel", "info"], env).stdout
        prefix = os.path.realpath(self.prefix)
        self.assertIn("SDK:         %s (the library found by the system lies in it)" % prefix, info)
        self.assertIn("camera SDK:  %s/bin" % prefix, info)
        outcome = self.script(python, """
            import json, sys, zantrel
            with zantrel.Spectrograph(sys.argv[1]) as spectrograph:
                print("RESULT " + json.dumps({"temperature": spectrograph.internal_temperature()}))
        """, self.config, env=env)
        self.assertIsInstance(outcome["temperature"], float)

    def test_example_against_the_c_demo(self):
        out = os.path.join(SCRATCH, "example")
        result = run([self.python, os.path.join(self.examples, "star_spectrum.py"), self.config, self.lamp, self.star,
                      "--out", out], self.env)
        self.assertIn("compensated for 24.00 C (the frame's CCD-TEMP) against the calibration's 20.00 C", result.stdout)
        with open(os.path.join(out, "spectrum.png"), "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")

        # The C demo, with its own registry and endpoints, on the same frames.
        demo_out = os.path.join(SCRATCH, "demo")
        demo_env = dict(self.env, ZWIN_COM_ENDPOINT_DIR=endpoint_folder("com-demo"))
        try:
            run([DEMO, "--server-dir", os.path.dirname(self.server), "--out", demo_out, "--no-backup",
                 "--lamp-frame", self.lamp, "--frame", self.star, "--frame-temperature", "24"], demo_env)
        finally:
            shutil.rmtree(demo_env["ZWIN_COM_ENDPOINT_DIR"], ignore_errors=True)

        with fits.open(os.path.join(out, "spectrum.fits")) as ours, \
                fits.open(os.path.join(demo_out, "spectrum.fits")) as theirs:
            ours.verify("exception")
            a, b = ours["SPECTRUM"].data, theirs["SPECTRUM"].data
            self.assertEqual(len(a), len(b))
            self.assertGreater(len(a), 14000)  # compensated: a drifted frame loses almost nothing
            np.testing.assert_allclose(a["WAVELENGTH"], b["WAVELENGTH"], rtol=0, atol=1e-9)
            np.testing.assert_array_equal(a["FLUX"], b["FLUX"])
            np.testing.assert_array_equal(a["ORDER"], b["ORDER"])
            self.assertEqual(ours[0].header["CCD-TEMP"], 24.0)
            self.assertTrue(ours[0].header["ZCOMPENS"])
            np.testing.assert_array_equal(ours[0].data, a["FLUX"])
            expected = {"wavelength": np.array(b["WAVELENGTH"]), "flux": np.array(b["FLUX"])}

        # specutils opens both files without arguments, with wavelengths in nm and the flux.
        for path in (os.path.join(out, "spectrum.fits"), os.path.join(demo_out, "spectrum.fits")):
            with self.subTest(file=path):
                spectrum = Spectrum1D.read(path)
                self.assertEqual(spectrum.spectral_axis.unit, "nm")
                np.testing.assert_allclose(spectrum.spectral_axis.value, expected["wavelength"], rtol=0, atol=1e-9)
                np.testing.assert_array_equal(spectrum.flux.value, expected["flux"])
                self.assertEqual(spectrum.flux.unit, "adu")

        # The blaze correction agrees with the demo's, which divides by the instrument model's
        # blaze and dispersion, to a per cent.
        with open(os.path.join(demo_out, "spectrum_blaze.csv")) as file:
            rows = list(csv.DictReader(file))
        demo_blaze = {round(float(r["wavelength_nm"]), 5): float(r["intensity"]) for r in rows}
        with fits.open(os.path.join(out, "spectrum_blaze.fits")) as hdus:
            table = hdus["SPECTRUM"].data
            ratios = [f / demo_blaze[round(w, 5)] for w, f in zip(table["WAVELENGTH"], table["FLUX"])
                      if round(w, 5) in demo_blaze]
        self.assertGreater(len(ratios), 0.95 * len(rows))
        self.assertLess(abs(np.median(ratios) - 1), 0.005)
        self.assertLess(np.percentile(np.abs(np.array(ratios) - 1), 95), 0.01)

    def test_without_numpy(self):
        outcome = self.script(self.bare, """
            import json, zantrel
            sdk = zantrel.Zantrel()
            sdk.set_log_severity(zantrel.LOG_INFO)
            try:
                sdk.recheck_files()
                refused = None
            except zantrel.NotInitializedError as error:
                refused = error.code
            spectrum = zantrel.MergedSpectrum([500.0, 500.1], [1.0, 2.0], [40, 40])
            try:
                spectrum.to_fits("never-written.fits")
                fits = "written"
            except ImportError as error:
                fits = str(error)
            print("RESULT " + json.dumps({"numpy": zantrel._numpy is not None, "refused": refused,
                                          "wavelength": spectrum.wavelength, "fits": fits}))
        """)
        self.assertIn("python3-astropy", outcome.pop("fits"))
        self.assertEqual(outcome, {"numpy": False, "refused": 20003, "wavelength": [500.0, 500.1]})
        # The example reads the FITS frame with the package's own reader and compensates it.
        without = run([self.bare, os.path.join(self.examples, "first_light.py"), self.config, self.star], self.env)
        with_numpy = run([self.python, os.path.join(self.examples, "first_light.py"), self.config, self.star], self.env)
        self.assertIn("temperature: compensated for 24.00 C (the frame's CCD-TEMP)", without.stdout)
        self.assertEqual(without.stdout, with_numpy.stdout)

    def test_a_raw_frame_says_its_temperature_is_unknown(self):
        raw = os.path.join(SCRATCH, "star.raw")
        with fits.open(self.star) as hdus:
            hdus[0].data.astype("<i4").tofile(raw)
        result = run([self.python, os.path.join(self.examples, "first_light.py"), self.config, raw], self.env)
        self.assertIn("temperature: temperature unknown (no CCD-TEMP): not compensated", result.stdout)
        outcome = self.script(self.python, """
            import json, sys, warnings, zantrel
            with zantrel.Spectrograph(sys.argv[1]) as spectrograph, warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                spectrum = spectrograph.spectrum(sys.argv[2])
            print("RESULT " + json.dumps({"warnings": [w.category.__name__ for w in caught],
                                          "compensated": spectrum.compensated, "points": len(spectrum)}))
        """, self.config, raw)
        self.assertEqual(outcome["warnings"], ["TemperatureUnknownWarning"])
        self.assertFalse(outcome["compensated"])

    def test_compensation_undoes_the_drift_and_keeps_the_shape(self):
        outcome = self.script(self.python, """
            import json, sys, numpy as np, zantrel
            from astropy.io import fits
            with zantrel.Spectrograph(sys.argv[1]) as spectrograph:
                done = spectrograph.compensate(sys.argv[2])
            with fits.open(sys.argv[2]) as hdus:
                raw, dx, dy = hdus[0].data, round(hdus[0].header["ZDRIFTX"]), round(hdus[0].header["ZDRIFTY"])
            shifted = done.frame.pixels
            h, w = raw.shape
            ys, xs = slice(max(0, -dy), h - max(0, dy)), slice(max(0, -dx), w - max(0, dx))
            yt, xt = slice(max(0, -dy) + dy, h - max(0, dy) + dy), slice(max(0, -dx) + dx, w - max(0, dx) + dx)
            print("RESULT " + json.dumps({"shape": list(shifted.shape), "drift": [dx, dy], "shift": list(done.shift),
                                          "undone": bool((shifted[ys, xs] == raw[yt, xt]).all()),
                                          "temperature": done.temperature, "text": done.text}))
        """, self.config, self.star)
        self.assertEqual(outcome["shape"], [1024, 1024])
        self.assertNotEqual(outcome["drift"], [0, 0])  # the 24 C frame has drifted
        self.assertEqual([abs(v) for v in outcome["shift"]], [abs(v) for v in outcome["drift"]])
        self.assertTrue(outcome["undone"])
        self.assertEqual(outcome["temperature"], 24.0)
        self.assertIn("the frame's CCD-TEMP", outcome["text"])

    ERROR = """
        import json, sys, zantrel
        arguments = json.loads(sys.argv[1])
        try:
            with zantrel.Spectrograph(**arguments) as spectrograph:
                spectrograph.internal_temperature()
                spectrograph.calibrate(sys.argv[2])
            outcome = {"error": None}
        except zantrel.ZantrelError as error:
            outcome = {"error": type(error).__name__, "code": error.code, "name": error.name, "text": str(error),
                       "base": isinstance(error, zantrel.ZantrelError)}
        print("RESULT " + json.dumps(outcome))
    """

    def assert_error(self, outcome, cls, code, name, *texts):
        self.assertEqual((outcome["error"], outcome["code"], outcome["name"]), (cls, code, name), outcome)
        self.assertTrue(outcome["base"])
        for text in texts:
            self.assertIn(text, outcome["text"])

    def test_errors_by_cause(self):
        empty = tempfile.mkdtemp(dir=SCRATCH)
        missing_config = os.path.join(empty, "zantrel.cfg")
        not_registered = dict(self.env, ZWIN_REGISTRY_ROOT=os.path.join(empty, "registry"),
                              ZWIN_COM_ENDPOINT_DIR=endpoint_folder("com-unregistered"))
        # An instrument folder without its calibration files (and an empty EEPROM to restore
        # them from).
        broken = os.path.join(empty, "broken-instrument")
        run([os.path.join(self.prefix, "bin", "zantrel_instrument_tool"), "folder", broken], self.env)
        os.unlink(os.path.join(broken, "Instrument", "CalTemperature.txt"))
        no_eeprom = dict(self.env, VKMCD_SIM_EEPROM=os.path.join(empty, "eeprom.bin"))
        cases = [
            ("no calibration files", {"config": os.path.join(broken, "zantrel.cfg")}, self.lamp, no_eeprom,
             ("InstrumentFilesError", 0, "ZANTREL_CALIBRATION_FILES_MISSING", "CalTemperature.txt")),
            ("no registration", {"config": self.config}, self.lamp, not_registered,
             ("ServerError", 20001, "ZANTREL_ERROR", "%s /RegServer" % os.path.realpath(self.server))),
            ("no camera SDK", {"config": self.config, "camera_sdk": empty}, self.lamp, self.env,
             ("CameraSdkMissingError", 1, "ZANTREL_I2C_TRANSFER_FAILED", "camera SDK VKMCD64D.DLL",
              "camera_sdk=")),
            ("a star for a lamp", {"config": self.config}, self.star, self.env,
             ("CalibrationError", 22005, "ZANTREL_ENGINE_CALIBRATION_FAILED", "lamp frame")),
            ("no configuration file", {"config": missing_config}, self.lamp, self.env,
             ("InstrumentFilesError", 20001, "ZANTREL_ERROR", missing_config)),
        ]
        try:
            for name, arguments, frame, env, expected in cases:
                with self.subTest(case=name):
                    outcome = self.script(self.python, self.ERROR, json.dumps(arguments), frame, env=env)
                    self.assert_error(outcome, *expected)
        finally:
            shutil.rmtree(not_registered["ZWIN_COM_ENDPOINT_DIR"], ignore_errors=True)

    def test_engine_in_use_by_another_application(self):
        # A second instrument folder: another configuration for the one engine.
        other = os.path.join(SCRATCH, "other-instrument")
        run([os.path.join(self.prefix, "bin", "zantrel_instrument_tool"), "folder", other], self.env)
        holder = subprocess.Popen(
            [self.python, "-c", textwrap.dedent("""
                import sys, zantrel
                with zantrel.Spectrograph(sys.argv[1]):
                    print("holding", flush=True)
                    sys.stdin.readline()
            """), self.config],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            while True:
                line = holder.stdout.readline()
                self.assertTrue(line, "the first application did not initialise")
                if line.startswith("holding"):
                    break
            outcome = self.script(self.python, self.ERROR, json.dumps({"config": os.path.join(other, "zantrel.cfg")}),
                                  self.lamp)
            self.assert_error(outcome, "EngineInUseError", 23001, "ZANTREL_ENGINE_IN_USE",
                              "engine in use by another application", "same configuration file")
            # The example says so too, and fails.
            example = run([self.python, os.path.join(self.examples, "first_light.py"),
                           os.path.join(other, "zantrel.cfg"), self.star], self.env, check=False)
            self.assertEqual(example.returncode, 1)
            self.assertIn("ZantrelInit failed: ZANTREL_ENGINE_IN_USE (23001): engine in use by another application",
                          example.stderr)
        finally:
            holder.communicate("\n", timeout=60)
        self.assertEqual(holder.returncode, 0)
        # Once the other has shut down, the engine is free again.
        outcome = self.script(self.python, self.ERROR, json.dumps({"config": os.path.join(other, "zantrel.cfg")}),
                              self.lamp)
        self.assertIsNone(outcome["error"], outcome)


if __name__ == "__main__":
    unittest.main()
