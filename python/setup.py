"""The package's build: pyproject.toml says what it is; this only keeps the build's work
files out of the folder it is built from, which is the installed SDK's and may be read-only
(a system prefix) or shared."""

import atexit
import os
import shutil
import tempfile

from setuptools import setup

work = tempfile.mkdtemp(prefix="zantrel-build-")
atexit.register(shutil.rmtree, work, True)
setup(options={"build": {"build_base": os.path.join(work, "build")}, "egg_info": {"egg_base": work}})
