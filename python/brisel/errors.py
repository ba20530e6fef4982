"""The one exception type of the binding."""


class BriselError(RuntimeError):
    """A failure reported by libbrisel, or the library could not be found or opened.

    The message is the library's own text (brisel_last_error() or the "error" of an error
    result document) when the library gave one.
    """
