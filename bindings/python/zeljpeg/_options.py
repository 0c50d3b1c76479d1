"""The checks of the options every encode call takes, as the command makes
them (quality 1 to 100; sampling 420, 440 or 444; a density of 1 to 65535
dots per inch; threads 1 to 256 or "auto")."""

from __future__ import annotations

import operator
from typing import Optional, Sequence, Tuple, Union

from ._library import refused

# Sampling codes of ZelMallocJpeg (the factors of Y, Cb, Cr as hex digits).
SAMPLING_CODES = {420: 0x221111, 440: 0x222121, 444: 0x222222}

Sampling = Union[int, str]
Dpi = Union[int, float, Sequence[Union[int, float]]]
Threads = Union[None, int, str]


def integer(name: str, value, low: int, high: int) -> int:
    """An int, a NumPy integer or an integral float, from low to high."""
    if isinstance(value, bool):
        raise refused("%s must be a number from %d to %d, not %r" % (name, low, high, value))
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    try:
        n = operator.index(value)
    except TypeError:
        raise refused("%s must be a number from %d to %d, not %r"
                      % (name, low, high, value)) from None
    if not low <= n <= high:
        raise refused("%s must be a number from %d to %d, not %r" % (name, low, high, value))
    return n


def quality(value) -> int:
    return integer("quality", value, 1, 100)


def sampling_code(value: Sampling) -> int:
    """420, 440 or 444 (an int or a NumPy integer), or "420", "4:2:0", ..."""
    key = None
    if isinstance(value, str):
        text = value.replace(":", "")
        key = int(text) if text.isdigit() else None
    elif not isinstance(value, bool):
        try:
            key = operator.index(value)
        except TypeError:
            key = None
    if key not in SAMPLING_CODES:
        raise refused("sampling must be 420, 440 or 444 (or \"4:2:0\", \"4:4:0\", \"4:4:4\"), "
                      "not %r" % (value,))
    return SAMPLING_CODES[key]


def dpi(value: Dpi) -> Tuple[int, int]:
    """A number (both directions) or a pair (x, y), each 1 to 65535."""
    if isinstance(value, (str, bytes)):
        raise refused("dpi must be a number or a pair of numbers, not %r" % (value,))
    pair: tuple
    try:
        pair = tuple(value)  # type: ignore[arg-type]
    except TypeError:
        pair = (value, value)
    if len(pair) != 2:
        raise refused("dpi must be a number or a pair of numbers, not %r" % (value,))
    return integer("x dpi", pair[0], 1, 65535), integer("y dpi", pair[1], 1, 65535)


def threads(value: Threads) -> Optional[str]:
    """The ZELJPEG_THREADS text of a call, None to leave the environment's."""
    if value is None:
        return None
    if isinstance(value, str):
        if value == "auto":
            return value
        raise refused("threads must be None, \"auto\" or a number from 1 to 256, not %r" % (value,))
    return str(integer("threads", value, 1, 256))
