# Types of qor.review, for type checkers.
from qor._native import RequestEvent

__all__ = ["unified_diff"]

def unified_diff(event: RequestEvent | None, *, context: int = 3) -> str: ...
