"""Training data: request files (tool declarations with marked example requests) and their
expansion into conversations for `brisel render`."""

from .expand import (COMPOSE, COMPOSE_HELP, NOISE, NOISE_HELP, OPEN_SHARE, OPEN_SHARE_HELP, SPOKEN, SPOKEN_HELP, held_out_conversations,
                     training_conversations)
from .judged import judged_conversations
from .request_file import RequestFile, RequestFileError, read_request_file

__all__ = ["COMPOSE", "COMPOSE_HELP", "NOISE", "NOISE_HELP", "OPEN_SHARE", "OPEN_SHARE_HELP", "SPOKEN", "SPOKEN_HELP", "RequestFile",
           "RequestFileError", "held_out_conversations", "judged_conversations", "read_request_file",
           "training_conversations"]
