"""qor: run untrusted Python against a copy-on-write view of a workspace, judge the changes it
would make, and apply them only through a durable, journaled commit.

The implementation is the native module ``qor._native``; this package re-exports its names.
"""

from qor import _native
from qor._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = _native.__version__
