"""zantrel_check install against a working installation laid out for real (registry, server
folder, camera SDK beside the program, instrument folder) and against each way of breaking it,
including folders that belong to another user."""
import json
import os
import shutil
import subprocess
import unittest

from check_support import CHECK, CheckTestCase, check, run, scratch_folder

SERVER_DIR = os.environ.get("ZANTREL_TEST_SERVER_DIR", "")
CAMERA = os.environ.get("ZANTREL_TEST_CAMERA", "")
TOOL = os.environ.get("ZANTREL_TEST_INSTRUMENT_TOOL", "")
PROBE = os.environ.get("ZANTREL_TEST_INIT_PROBE", "")
DEMO = os.environ.get("ZANTREL_TEST_DEMO", "")
EXTERNAL_APP = os.environ.get("ZANTREL_TEST_EXTERNAL_APP", "")
OTHER_UID = 65534  # nobody

CONFIG_CHECKS = ["configuration file", "instrument folder", "temperature file", "constants file", "lamp lines",
                 "temperature calibration", "engine in use"]


class Installation:
    """A server folder registered in a registry of its own, a program folder with the camera
    SDK, an instrument folder, private endpoint and temporary folders."""

    def __init__(self, test):
        root = scratch_folder(test)
        self.root = root
        self.registry = os.path.join(root, "registry")
        self.endpoint = os.path.join(root, "ep")
        self.tmp = os.path.join(root, "tmp")
        self.server = os.path.join(root, "server")
        self.program = os.path.join(root, "program")
        self.instrument = os.path.join(root, "instrument")
        for folder in (self.tmp, self.server, self.program):
            os.makedirs(folder, mode=0o700)
        for name in ("IFZantrel", "IFZantrel.dll", "IFZantrel.tlb"):
            shutil.copy2(os.path.join(SERVER_DIR, name), self.server)
        shutil.copy2(CAMERA, os.path.join(self.program, "VKMCD64D.DLL"))
        subprocess.run([TOOL, "folder", self.instrument], check=True, capture_output=True)
        self.config = os.path.join(self.instrument, "zantrel.cfg")
        self.env = {"ZWIN_REGISTRY_ROOT": self.registry, "ZWIN_COM_ENDPOINT_DIR": self.endpoint, "TMPDIR": self.tmp,
                    "VKMCD_SIM_EEPROM": "", "VKMCD_SIM_FAIL": "", "VKMCD_SIM_INITIALIZED": ""}

    def register(self):
        environment = dict(os.environ)
        environment.update(self.env)
        done = subprocess.run([os.path.join(self.server, "IFZantrel"), "/RegServer"], env=environment,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr

    def check(self, *extra, config=True, program=None):
        args = ["install", "--program-dir", program or self.program]
        if config:
            args += ["--config", self.config]
        return run(args + list(extra), env=self.env)


class InstallCheckTest(CheckTestCase):
    def setUp(self):
        self.install = Installation(self)
        self.install.register()

    def assertOnly(self, names, **kw):
        code, report, _ = self.install.check(**kw)
        self.assertProblems(code, report, names)
        return report

    def test_a_working_installation_passes_every_check_and_changes_nothing(self):
        before = sorted(os.walk(self.install.root))
        code, report, _ = self.install.check()
        self.assertAllOk(code, report)
        self.assertIn("from the folder " + self.install.server, check(report, "server registration")["found"])
        self.assertIn("32-bit", check(report, "engine")["found"])
        self.assertIn("no calibration copy", check(report, "EEPROM copy")["found"])
        self.assertIn("calibrated at 20.0", check(report, "temperature calibration")["found"])
        self.assertIn("not there yet", check(report, "endpoint folder")["found"])
        self.assertEqual(sorted(os.walk(self.install.root)), before)

    def test_without_a_configuration_the_instrument_checks_are_skipped(self):
        code, report, _ = self.install.check(config=False)
        self.assertAllOk(code, report, allowed_skips=CONFIG_CHECKS)

    def test_an_unregistered_server(self):
        environment = dict(os.environ)
        environment.update(self.install.env)
        subprocess.run([os.path.join(self.install.server, "IFZantrel"), "/UnregServer"], env=environment,
                       capture_output=True, check=True)
        report = self.assertOnly(["server registration"])
        self.assertIn("/RegServer", check(report, "server registration")["fix"])
        self.assertEqual(check(report, "type library")["status"], "skipped")

    def test_no_registry_folder_is_left_missing(self):
        shutil.rmtree(self.install.registry)
        self.assertOnly(["registry folder"])
        self.assertFalse(os.path.exists(self.install.registry))

    def test_a_registry_folder_others_may_write_to_or_a_link(self):
        os.chmod(self.install.registry, 0o755)  # others may read it: the registry's rule allows that
        code, report, _ = self.install.check()
        self.assertEqual(code, 0, report)
        os.chmod(self.install.registry, 0o775)
        report = self.assertOnly(["registry folder"])
        self.assertIn("mode 0775", check(report, "registry folder")["found"])
        self.assertIn("chmod go-w", check(report, "registry folder")["fix"])
        os.chmod(self.install.registry, 0o700)
        link = os.path.join(self.install.root, "registry-link")
        os.symlink(self.install.registry, link)
        self.install.env["ZWIN_REGISTRY_ROOT"] = link
        report = self.assertOnly(["registry folder"])
        self.assertIn("symbolic link", check(report, "registry folder")["found"])

    def test_a_folder_above_the_registry_others_may_write_to(self):
        above = os.path.join(self.install.root, "open")
        os.makedirs(above)
        os.chmod(above, 0o777)
        os.rename(self.install.registry, os.path.join(above, "registry"))
        self.install.env["ZWIN_REGISTRY_ROOT"] = os.path.join(above, "registry")
        report = self.assertOnly(["registry folder"])
        self.assertIn("mode 0777", check(report, "registry folder")["found"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a folder to another user")
    def test_folders_of_another_user(self):
        os.makedirs(self.install.endpoint, mode=0o700)
        os.chown(self.install.endpoint, OTHER_UID, OTHER_UID)
        os.chown(self.install.registry, OTHER_UID, OTHER_UID)
        report = self.assertOnly(["registry folder", "endpoint folder"])
        self.assertIn("belongs to uid %d" % OTHER_UID, check(report, "endpoint folder")["found"])
        self.assertIn("belongs to uid %d" % OTHER_UID, check(report, "registry folder")["found"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's file")
    def test_another_users_file_in_place_of_the_log_or_a_backup(self):
        log = os.path.join(self.install.tmp, "vkzantrel.3.bck")
        with open(log, "w") as f:
            f.write("planted\n")
        os.chown(log, OTHER_UID, OTHER_UID)
        report = self.assertOnly(["temporary folder"])
        self.assertIn("uid %d" % OTHER_UID, check(report, "temporary folder")["found"])

    def test_a_temporary_folder_others_may_write_to(self):
        os.chmod(self.install.tmp, 0o777)
        self.assertOnly(["temporary folder"])
        os.chmod(self.install.tmp, 0o1777)  # sticky: others cannot replace this user's files
        code, report, _ = self.install.check()
        self.assertEqual(code, 0)

    def test_an_endpoint_folder_others_may_enter_or_given_relative(self):
        os.makedirs(self.install.endpoint, mode=0o700)
        os.chmod(self.install.endpoint, 0o777)
        report = self.assertOnly(["endpoint folder"])
        self.assertIn("mode 0777", check(report, "endpoint folder")["found"])
        self.install.env["ZWIN_COM_ENDPOINT_DIR"] = "relative/ep"
        self.assertOnly(["endpoint folder"])

    def test_a_long_endpoint_folder_is_fine(self):
        self.install.env["ZWIN_COM_ENDPOINT_DIR"] = os.path.join(self.install.root, "e" * 150)
        code, report, _ = self.install.check()
        self.assertAllOk(code, report)

    def test_a_moved_server_program(self):
        os.unlink(os.path.join(self.install.server, "IFZantrel"))
        report = self.assertOnly(["server program"])
        self.assertIn("register the server again", check(report, "server program")["fix"])

    def test_a_missing_engine(self):
        os.unlink(os.path.join(self.install.server, "IFZantrel.dll"))
        report = self.assertOnly(["engine"])
        self.assertIn("beside the server program", check(report, "engine")["fix"])

    def test_a_missing_or_foreign_type_library(self):
        tlb = os.path.join(self.install.server, "IFZantrel.tlb")
        with open(tlb, "rb") as f:
            good = f.read()
        os.unlink(tlb)
        self.assertOnly(["type library"])
        with open(tlb, "w") as f:
            f.write("not a type library\n")
        report = self.assertOnly(["type library"])
        self.assertIn("does not load", check(report, "type library")["found"])
        with open(tlb, "wb") as f:
            f.write(good)

    def test_a_type_library_registered_from_another_copy(self):
        other = os.path.join(self.install.root, "other")
        shutil.copytree(self.install.server, other)
        environment = dict(os.environ)
        environment.update(self.install.env)
        subprocess.run([os.path.join(other, "IFZantrel"), "/RegServer"], env=environment, capture_output=True,
                       check=True)
        # The class's registration names this copy's program again (the layer keeps a key's
        # values in the file "@" of its folder); the type library stays the other copy's.
        clsid = "{14104231-BF9E-4005-8BE6-F897E995FC27}"
        values = os.path.join(self.install.registry, "HKEY_CLASSES_ROOT", "CLSID", clsid, "LocalServer32", "@")
        program = os.path.join(self.install.server, "IFZantrel")
        with open(values, "w") as f:
            f.write('@ = sz:"\\"%s\\""\n"ServerExecutable" = sz:"%s"\n' % (program, program))
        report = self.assertOnly(["type library"])
        found = check(report, "type library")["found"]
        self.assertIn("registered as " + os.path.join(other, "IFZantrel.tlb"), found)
        self.assertIn("different copies of the SDK", check(report, "type library")["fix"])

    def test_no_camera_library_beside_the_program(self):
        empty = os.path.join(self.install.root, "empty")
        os.makedirs(empty)
        report = self.assertOnly(["camera library"], program=empty)
        self.assertIn("vkzantrel_copy_runtime", check(report, "camera library")["fix"])
        self.assertEqual(check(report, "EEPROM copy")["status"], "skipped")

    def test_a_camera_library_without_an_i2c_bus(self):
        code, report, _ = run(["install", "--program-dir", self.install.program, "--config", self.install.config],
                              env=dict(self.install.env, VKMCD_SIM_FAIL="Initialize=20001"))
        self.assertProblems(code, report, ["camera library"])
        self.assertIn("zantrel_check camera", check(report, "camera library")["fix"])

    def test_missing_calibration_files_without_an_eeprom_copy(self):
        os.unlink(os.path.join(self.install.instrument, "Instrument", "CalTemperature.txt"))
        report = self.assertOnly(["temperature file", "EEPROM copy"])
        self.assertIn("ZantrelInit returns 0", check(report, "EEPROM copy")["found"])
        self.assertEqual(check(report, "temperature calibration")["status"], "skipped")

    def test_a_lower_case_instrument_folder(self):
        folder = os.path.join(self.install.instrument, "Instrument")
        os.rename(folder, os.path.join(self.install.instrument, "instrument"))
        report = self.assertOnly(["instrument folder", "temperature file", "constants file", "lamp lines",
                                  "EEPROM copy"])
        self.assertIn("there is", check(report, "instrument folder")["found"])
        self.assertIn("capital I", check(report, "instrument folder")["fix"])

    def test_an_out_of_range_or_read_only_temperature_calibration(self):
        path = os.path.join(self.install.instrument, "Instrument", "CalTemperature.txt")
        with open(path, "rb") as f:
            good = f.read()
        with open(path, "wb") as f:
            f.write(good.replace(b"20.0\x00", b"75.0\x00", 1))
        self.assertOnly(["temperature calibration"])
        with open(path, "wb") as f:
            f.write(good)
        if os.geteuid() != 0:  # root may write a read-only file
            os.chmod(path, 0o444)
            self.assertOnly(["temperature calibration"])

    def test_a_configuration_without_the_constants_name_or_given_relative(self):
        with open(self.install.config) as f:
            text = f.read()
        with open(self.install.config, "w") as f:
            f.write("".join(l for l in text.splitlines(True) if "CalibrationConstants" not in l))
        self.assertOnly(["configuration file", "constants file", "EEPROM copy"])
        with open(self.install.config, "w") as f:
            f.write(text)
        code, report, _ = run(["install", "--program-dir", self.install.program, "--config",
                               os.path.relpath(self.install.config)], env=self.install.env)
        self.assertEqual(check(report, "configuration file")["status"], "problem")
        self.assertIn("full path", check(report, "configuration file")["fix"])

    def test_an_eeprom_copy_is_read_and_valid(self):
        eeprom = os.path.join(self.install.root, "eeprom.bin")
        import struct
        data = bytearray(b"\xff" * 256)
        data[0:8] = struct.pack("<ff", 35.0, 56.0)
        data[8:36] = struct.pack("<7f", 20.0, 1.25, 0.5, 0.0, 0.0, 7.0, 1.0)
        data[48:144] = struct.pack("<24f", *([1.0] * 24))
        with open(eeprom, "wb") as f:
            f.write(bytes(data))
        self.install.env["VKMCD_SIM_EEPROM"] = eeprom
        os.unlink(os.path.join(self.install.instrument, "Instrument", "CalTemperature.txt"))
        code, report, _ = self.install.check()
        self.assertProblems(code, report, ["temperature file"])
        self.assertIn("rebuilds the missing files", check(report, "EEPROM copy")["found"])
        data[8:12] = struct.pack("<f", 75.0)
        with open(eeprom, "wb") as f:
            f.write(bytes(data))
        self.assertOnly(["temperature file", "EEPROM copy"])

    def test_the_human_readable_report_names_the_fix(self):
        shutil.rmtree(self.install.registry)
        environment = dict(os.environ)
        environment.update(self.install.env)
        done = subprocess.run([CHECK, "install", "--program-dir", self.install.program], capture_output=True,
                              text=True, env=environment, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn("  problem  registry folder: ", done.stdout)
        self.assertIn("           fix: register the installed server once", done.stdout)
        self.assertTrue(done.stdout.splitlines()[-1].endswith("skipped"))


def instrument_file(install, name):
    return os.path.join(install.instrument, "Instrument", name)


def cut_constants(install):
    path = instrument_file(install, "ZantrelConstants.txt")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text[:len(text) // 2])


def cut_temperature(install):
    path = instrument_file(install, "CalTemperature.txt")
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:len(data) // 3])


def garble_constant(install):
    path = instrument_file(install, "ZantrelConstants.txt")
    with open(path) as f:
        lines = f.readlines()
    lines[2] = lines[2].replace("0.", "0.O", 1)  # a letter O among the digits
    with open(path, "w") as f:
        f.writelines(lines)


def out_of_range_temperature(install):
    path = instrument_file(install, "CalTemperature.txt")
    with open(path, "rb") as f:
        good = f.read()
    with open(path, "wb") as f:
        f.write(good.replace(b"20.0\x00", b"75.0\x00", 1))


def unregister(install):
    environment = dict(os.environ)
    environment.update(install.env)
    subprocess.run([os.path.join(install.server, "IFZantrel"), "/UnregServer"], env=environment, capture_output=True,
                   check=True)


def eeprom_copy(install, temperature, damage=None):
    """A calibration copy in the instrument's EEPROM calibrated at temperature, and no
    temperature file (or the damage given instead)."""
    import struct
    eeprom = os.path.join(install.root, "eeprom.bin")
    data = bytearray(b"\xff" * 256)
    data[0:8] = struct.pack("<ff", 35.0, 56.0)
    data[8:36] = struct.pack("<7f", temperature, 1.25, 0.5, 0.0, 0.0, 7.0, 1.0)
    data[48:144] = struct.pack("<24f", *([1.0] * 24))
    with open(eeprom, "wb") as f:
        f.write(bytes(data))
    install.env["VKMCD_SIM_EEPROM"] = eeprom
    if damage is None:
        os.unlink(instrument_file(install, "CalTemperature.txt"))
    else:
        damage(install)


# Broken installations: how each is broken, and the checks that must see it.
BROKEN = [
    ("working", lambda i: None, []),
    ("constants file cut short", cut_constants, ["constants file", "EEPROM copy"]),
    ("temperature file cut short", cut_temperature, ["temperature file", "EEPROM copy"]),
    ("constants file cut short, a valid EEPROM copy", lambda i: eeprom_copy(i, 20.0, cut_constants),
     ["constants file"]),
    ("garbled constant", garble_constant, ["constants file"]),
    ("no lamp line list", lambda i: os.unlink(instrument_file(i, "LampLines.txt")), ["lamp lines"]),
    ("no temperature file", lambda i: os.unlink(instrument_file(i, "CalTemperature.txt")),
     ["temperature file", "EEPROM copy"]),
    ("temperature calibration out of range", out_of_range_temperature, ["temperature calibration"]),
    ("no engine", lambda i: os.unlink(os.path.join(i.server, "IFZantrel.dll")), ["engine"]),
    ("no camera library", lambda i: os.unlink(os.path.join(i.program, "VKMCD64D.DLL")), ["camera library"]),
    ("server not registered", unregister, ["server registration"]),
    ("no registry folder", lambda i: shutil.rmtree(i.registry), ["registry folder"]),
    ("server program moved", lambda i: os.unlink(os.path.join(i.server, "IFZantrel")), ["server program"]),
    ("no type library", lambda i: os.unlink(os.path.join(i.server, "IFZantrel.tlb")), ["type library"]),
    ("a camera library without an I2C bus", lambda i: i.env.update(VKMCD_SIM_FAIL="Initialize=20001"),
     ["camera library"]),
    ("an endpoint folder others may enter", lambda i: os.makedirs(i.endpoint, mode=0o777) or os.chmod(i.endpoint, 0o777),
     ["endpoint folder"]),
    ("no temperature file, a valid EEPROM copy", lambda i: eeprom_copy(i, 20.0), ["temperature file"]),
    ("no temperature file, an EEPROM copy out of range", lambda i: eeprom_copy(i, 75.0),
     ["temperature file", "EEPROM copy"]),
]


def library_answers(install, config, *lamp):
    """What the real library answers on the installation: {"ZantrelInit": code, ...}."""
    environment = dict(os.environ)
    environment.update(install.env)
    environment["ZANTREL_CAMERA_SDK_DIR"] = install.program
    done = subprocess.run([PROBE, config] + list(lamp), env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return {line.split()[0]: int(line.split()[1]) for line in done.stdout.splitlines() if line}


@unittest.skipUnless(PROBE, "needs the library's probe program")
class PredictionsAgainstTheLibrary(CheckTestCase):
    """What zantrel_check install foretells of ZantrelInit and ZantrelCalibrate, held against
    what the real library answers on the same broken installation."""

    def test_every_prediction_is_what_the_library_answers(self):
        for name, breaker, problems in BROKEN:
            with self.subTest(installation=name):
                install = Installation(self)
                install.register()
                lamp = os.path.join(install.root, "lamp.raw")
                subprocess.run([TOOL, "render", "lamp", lamp], check=True, capture_output=True)
                breaker(install)
                code, report, _ = install.check()
                self.assertReportShape(code, report)
                found = sorted(c["name"] for c in report["checks"] if c["status"] == "problem")
                self.assertEqual(found, sorted(problems), json.dumps(report, indent=1))
                predicted = {p["function"]: p["code"] for p in report["predictions"]}
                answers = library_answers(install, install.config, lamp)
                self.assertEqual(predicted, answers, json.dumps(report["predictions"], indent=1))

    def test_the_first_line_echoes_the_command_as_given_and_the_fix_names_the_real_server(self):
        install = Installation(self)
        # zantrel_check in the bin/ folder of a prefix whose lib/zantrel/server holds the server.
        os.makedirs(os.path.join(install.root, "bin"))
        os.makedirs(os.path.join(install.root, "lib", "zantrel"))
        os.symlink(install.server, os.path.join(install.root, "lib", "zantrel", "server"))
        shutil.copy2(CHECK, os.path.join(install.root, "bin", "zantrel_check"))
        environment = dict(os.environ)
        environment.update(install.env)
        environment["PATH"] = os.path.join(install.root, "bin") + os.pathsep + environment.get("PATH", "")
        args = ["install", "--config", install.config, "--program-dir", install.program]
        done = subprocess.run(["zantrel_check"] + args, capture_output=True, text=True, env=environment, timeout=120)
        first = done.stdout.splitlines()[0]
        self.assertEqual(first, "zantrel_check " + " ".join(args))
        again = subprocess.run(first.split(), capture_output=True, text=True, env=environment, timeout=120)
        self.assertEqual(again.stdout, done.stdout)
        self.assertIn("ZantrelInit is expected to return 20001 (ZANTREL_ERROR): the registry folder is not usable",
                      done.stdout)
        self.assertIn("fix: register the installed server once", done.stdout)
        self.assertIn(os.path.join(install.root, "lib", "zantrel", "server", "IFZantrel") + " /RegServer",
                      done.stdout)
        self.assertNotIn("<", done.stdout)


class Holder:
    """A second application that holds the engine with its configuration until stopped."""

    def __init__(self, test, install, config):
        environment = dict(os.environ)
        environment.update(install.env)
        environment["ZANTREL_CAMERA_SDK_DIR"] = install.program
        self.process = subprocess.Popen([PROBE, config, "--hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=environment)
        test.addCleanup(self.stop)
        test.assertEqual(self.process.stdout.readline().strip(), "ZantrelInit 20002")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        self.process.stdout.close()


@unittest.skipUnless(PROBE, "needs the library's probe program")
class EngineInUse(CheckTestCase):
    """Another application holds the engine with one configuration; this one asks with
    another (an instrument folder of its own) or with the same."""

    def setUp(self):
        self.install = Installation(self)
        self.install.register()
        self.other = os.path.join(self.install.root, "other-instrument")
        subprocess.run([TOOL, "folder", self.other], check=True, capture_output=True)
        self.other_config = os.path.join(self.other, "zantrel.cfg")
        self.holder = Holder(self, self.install, self.install.config)

    def test_check_install_reports_the_engine_in_use_and_foretells_23001(self):
        code, report, _ = run(["install", "--program-dir", self.install.program, "--config", self.other_config],
                              env=self.install.env)
        self.assertProblems(code, report, ["engine in use"])
        self.assertIn("in use by another application, with another configuration",
                      check(report, "engine in use")["found"])
        self.assertEqual(report["predictions"][0]["code"], 23001)
        self.assertEqual(report["predictions"][0]["name"], "ZANTREL_ENGINE_IN_USE")
        # The library answers what was foretold, and the check changed nothing for the holder.
        self.assertEqual(library_answers(self.install, self.other_config), {"ZantrelInit": 23001})
        code, report, _ = self.install.check()
        self.assertAllOk(code, report)
        self.assertIn("its engine takes this configuration", check(report, "engine in use")["found"])
        self.holder.stop()
        self.assertEqual(self.holder.process.returncode, 0)

    @unittest.skipUnless(EXTERNAL_APP, "needs the example application")
    def test_the_example_application_names_23001_and_its_cause(self):
        environment = dict(os.environ)
        environment.update(self.install.env)
        environment["ZANTREL_CAMERA_SDK_DIR"] = self.install.program
        done = subprocess.run([EXTERNAL_APP, self.other_config], capture_output=True, text=True, env=environment,
                              timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn("ZantrelInit: 23001 ZANTREL_ENGINE_IN_USE, 0 spectrum entries", done.stdout)
        self.assertIn("ZantrelInit failed: the engine is in use by another application, with another configuration",
                      done.stderr)
        self.assertIn("zantrel_check install --config " + self.other_config, done.stderr)

    @unittest.skipUnless(DEMO, "needs zantrel_demo")
    def test_the_demo_without_a_server_folder_uses_the_users_server_and_names_23001(self):
        environment = dict(os.environ)
        environment.update(self.install.env)
        out = os.path.join(self.install.root, "demo")
        done = subprocess.run([DEMO, "--out", out, "--no-backup", "--config", self.other_config], capture_output=True,
                              text=True, env=environment, timeout=240)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stdout, r"ZantrelInit +23001 ZANTREL_ENGINE_IN_USE")
        self.assertIn("the engine is in use by another application, with another configuration", done.stderr)
        self.assertIn("zantrel_check install --config " + self.other_config, done.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "registry")))
        # Once the holder has shut down, the same command runs the whole session.
        self.holder.stop()
        done = subprocess.run([DEMO, "--out", out, "--no-backup", "--config", self.other_config], capture_output=True,
                              text=True, env=environment, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("server     the one registered in your registry", done.stdout)
        self.assertRegex(done.stdout, r"spectrum +1\d{4} points from 20 orders")
        self.assertFalse(os.path.exists(os.path.join(out, "registry")))


if __name__ == "__main__":
    unittest.main()
