"""Five INDI clients connected at once each receive every BLOB of a series of exposures, one
of them through the server's local socket (BLOBs as shared memory, not base64)."""

import filecmp
import os
import unittest

from astropy.io import fits

import indi_harness as h

EXPOSURES = 4
WATCHERS = 5


class FiveClients(unittest.TestCase):
    def test_every_client_receives_every_blob(self):
        s = h.Setup().start()
        try:
            self.assertTrue(s.connect())
            watchers = [s.client(os.path.join(s.dir, "watcher-%d" % i), "--spectra", str(EXPOSURES), wait=False,
                                 timeout=120, local=i == 0) for i in range(WATCHERS)]
            rc, stdout, stderr = s.client(os.path.join(s.dir, "exposer"), "--expose", "0.5", "--spectra",
                                          str(EXPOSURES), timeout=120)
            self.assertEqual(rc, 0, stderr)
            self.assertEqual(len(h.spectra_lines(stdout)), EXPOSURES)
            for i, watcher in enumerate(watchers):
                out, err = watcher.communicate(timeout=150)
                self.assertEqual(watcher.returncode, 0, "watcher %d: %s" % (i, err))
                self.assertEqual([line[0] for line in h.spectra_lines(out)], list(range(EXPOSURES)))
            # Every client got the same files, and they are FITS.
            for n in range(EXPOSURES):
                for kind in ("spectrum", "frame"):
                    name = "%s-%d.fits" % (kind, n)
                    reference = os.path.join(s.dir, "exposer", name)
                    with fits.open(reference) as hdus:
                        hdus.verify("exception")
                    for i in range(WATCHERS):
                        self.assertTrue(filecmp.cmp(reference, os.path.join(s.dir, "watcher-%d" % i, name),
                                                    shallow=False), (i, name))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
