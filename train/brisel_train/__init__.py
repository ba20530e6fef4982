"""Training toolkit of the engine: the PyTorch twin of its network, its number formats and
checkpoints that `brisel pack` turns into .tarn models."""

from .config import ConfigError, TwinConfig, config_from_dict, load_config
from .model import KvCache, TwinModel, TwinOutput

__all__ = ["ConfigError", "KvCache", "TwinConfig", "TwinModel", "TwinOutput", "config_from_dict", "load_config"]
