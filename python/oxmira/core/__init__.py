"""oxmira.core: drive measurement instruments through a Kestro data server.

Everything the native extension module ``_core`` offers is re-exported here.
"""
from ._core import *  # noqa: F401,F403
from ._core import __commit__, __version__  # noqa: F401
