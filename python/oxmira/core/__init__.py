"""oxmira.core: drive measurement instruments through a Kestro data server.

Everything the native extension module ``_core`` offers is re-exported here; the submodule ``errors`` holds
the exception classes (also importable as ``oxmira.core.errors``).
"""
from ._core import *  # noqa: F401,F403
from ._core import __commit_hash__, __version__, errors  # noqa: F401
