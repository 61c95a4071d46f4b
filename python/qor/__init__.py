"""qor: run untrusted Python against a copy-on-write view of a workspace, judge the changes it
would make, and apply them only through a durable, journaled commit.

The implementation is the native module ``qor._native``; this package re-exports its names.
"""

import copyreg as _copyreg
from typing import Any as _Any

from qor import _native
from qor._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = _native.__version__

# The exception classes are named "_native.<Name>", and no module "_native" can be imported by
# that name, so pickle's lookup by module and name fails for them. Each is pickled instead as a
# call of `_restore_error` with the class's name and the exception's arguments; unpickling then
# imports this package, wherever that happens (a process pool's parent or a fresh interpreter).
# Attributes set on the exception travel as its state, as they do for a builtin exception.
_ERRORS = {cls.__name__: cls for cls in (
    _native.QorRuntimeError, _native.QorExecutionError, _native.QorStateError,
    _native.QorStaleError, _native.QorRecoveryError, _native.QorInternalError)}


def _restore_error(name: str, args: tuple[_Any, ...]) -> BaseException:
    return _ERRORS[name](*args)


def _reduce_error(error: BaseException) -> tuple[_Any, ...]:
    return _restore_error, (type(error).__name__, error.args), (error.__dict__ or None)


for _cls in _ERRORS.values():
    _copyreg.pickle(_cls, _reduce_error)
del _cls
