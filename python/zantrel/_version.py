# The SDK's version; the package carries the version of the SDK it belongs to.
__version__ = "1.0.0"
