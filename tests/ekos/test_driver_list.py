"""KStars lists the spectrograph from the driver list `indi_zantrel.xml`: started headless with a
driver folder that holds Debian's lists and ours, KStars starts the driver by its name through
its INDI D-Bus interface (INDI.start) and the device `Zantrel` comes up with its properties.
With Debian's lists alone KStars starts a driver they list, never ours.  KStars' INDI log and
screenshots of its windows (the control panel with the device) go to the output folder.

Not through an Ekos profile of this machine: Ekos started with one looks for a running
indiserver and shuts down every one of the user's ("pkill indiserver"), other tests' too."""

import os
import shutil
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

import indi_harness as h
from test_ekos import DRIVER_LIST, OUTPUT, KStars

DRIVER = "indi_zantrel"
# What KStars logs of its local drivers (the INDI category, sent to its standard error).
LOGGING = {"QT_LOGGING_RULES": "org.kde.kstars.indi=true"}


def strings(lines):
    """The strings of a D-Bus reply's array, as dbus-send prints them."""
    return [line.strip()[len('string "'):-1] for line in lines or [] if line.strip().startswith('string "')]


class DriverList(unittest.TestCase):
    def setUp(self):
        os.makedirs(OUTPUT, exist_ok=True)
        self.setup = h.Setup(register=False, instrument=False)  # the driver's folders of its own
        self.kstars = None

    def tearDown(self):
        try:
            if self.kstars is not None:
                shutil.copy(self.kstars.log, os.path.join(OUTPUT, "kstars-%s.log" % self._testMethodName))
        finally:
            if self.kstars is not None:
                self.kstars.close(quit_timeout=5)  # it quits within a second
            self.setup.close()

    def start_kstars(self, own_list):
        environment = {key: self.setup.env[key] for key in
                       ("ZWIN_REGISTRY_ROOT", "ZWIN_COM_ENDPOINT_DIR", "VKMCD_SIM_EEPROM", "TMPDIR")}
        environment.update(LOGGING)
        self.kstars = KStars(tempfile.mkdtemp(dir=self.setup.dir, prefix="kstars"), own_list=own_list,
                             environment=environment)
        self.kstars.start()

    def devices(self):
        return strings(self.kstars.call("/KStars/INDI", "getDevices"))

    def properties(self, device):
        """The names of a device's properties (INDI.getProperties gives "device.property.element")."""
        elements = strings(self.kstars.call("/KStars/INDI", "getProperties", "string:" + device))
        return {element[len(device) + 1:].split(".")[0] for element in elements}

    def start_drivers(self, *drivers):
        """INDI.start: KStars starts an indiserver on the port with the drivers its lists name."""
        self.assertEqual(self.kstars.value("/KStars/INDI", "start", "int32:%d" % h.free_port(),
                                           "array:string:" + ",".join(drivers)), "true")

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.25)
        return predicate()

    def test_listed_driver_starts(self):
        self.start_kstars(own_list=True)
        self.start_drivers(DRIVER)
        came_up = self.wait_for(lambda: "Zantrel" in self.devices(), 30)
        self.assertTrue(came_up, self.kstars.log_text()[-3000:])
        log = self.kstars.log_text()
        # KStars took the device name from our list for the server's command.
        self.assertIn('start %s -n \\"Zantrel\\"' % DRIVER, log)
        indi = "/KStars/INDI"
        self.assertTrue(self.wait_for(lambda: "ZANTREL_CONFIGURATION" in self.properties("Zantrel"), 10))
        properties = self.properties("Zantrel")
        for name in ("CONNECTION", "DRIVER_INFO", "ZANTREL_CONFIGURATION"):
            self.assertIn(name, properties)
        self.assertEqual(self.kstars.value(indi, "getText", "string:Zantrel", "string:DRIVER_INFO",
                                           "string:DRIVER_EXEC"), DRIVER)
        listed = ElementTree.parse(DRIVER_LIST).find("devGroup/device/version").text
        self.assertEqual(self.kstars.value(indi, "getText", "string:Zantrel", "string:DRIVER_INFO",
                                           "string:DRIVER_VERSION"), listed)
        # KStars' INDI.sendProperty ends KStars (3.6.2, with any driver), so it is not asked to
        # connect the device here; the Ekos test has Ekos connect it through a remote profile.
        # KStars shows the device in its INDI control panel.
        self.assertTrue(self.kstars.screenshot(os.path.join(OUTPUT, "driver-list.png")))

    def test_unlisted_driver_is_not_started(self):
        self.start_kstars(own_list=False)
        # A driver of Debian's lists in the same call shows that the call did its work.
        self.start_drivers("indi_simulator_ccd", DRIVER)
        came_up = self.wait_for(lambda: "CCD Simulator" in self.devices(), 30)
        self.assertTrue(came_up, self.kstars.log_text()[-3000:])
        time.sleep(2)  # time for a driver started beside it to come up too
        self.assertNotIn("Zantrel", self.devices())
        self.assertNotIn('Starting INDI Driver "%s"' % DRIVER, self.kstars.log_text())


if __name__ == "__main__":
    unittest.main()
