"""Python binding of libbrisel, the on-device function-calling engine (ctypes only).

    from brisel import Engine
    engine = Engine("model.tarn")
    engine.init(context={"location": "Leeds"}, tools=[...])
    result = engine.complete("turn on the kitchen lights")

The shared library is found through BRISEL_LIBRARY, else next to these files, else in the
source tree's build directory.
"""

from .engine import Engine
from .errors import BriselError

__all__ = ["Engine", "BriselError"]
__version__ = "1.0.0"
