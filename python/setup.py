"""The package ships native code (libfenra.so, the _native module): marking the
distribution as one with extension modules gives its wheel the interpreter and
platform tags, so it installs only where that code can load."""

from setuptools import setup
from setuptools.dist import Distribution


class BinaryDistribution(Distribution):
    def has_ext_modules(self) -> bool:
        return True


setup(distclass=BinaryDistribution)
