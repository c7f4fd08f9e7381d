# The compiled part of the package; the public functions are in __init__.py.
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

__version__: str

def diffuse(image: Any, iterations: int = ..., *, time_step: float = ..., isotropy: float = ...,
            sensitivity: float = ..., space_control: bool = ..., threshold: float = ...,
            channel_axis: Optional[int] = ..., threads: Optional[int] = ...,
            progress: Optional[Callable[[int, int], Optional[bool]]] = ...,
            dtype: Any = ..., on_unstable: str = ..., mask: Any = ...,
            _mask_rule: Optional[Tuple[str, float, float, float]] = ...) -> np.ndarray[Any, Any]: ...
class UnstableError(ArithmeticError):
    iteration: int
    time_step: float
class UnstableWarning(RuntimeWarning):
    iteration: int
    time_step: float
def read(path: Any, *, metadata: bool = ...) -> Any: ...
def write(path: Any, image: Any, *, channel_axis: Optional[int] = ..., quality: Optional[int] = ...,
          compression: Union[None, str, int] = ...,
          metadata: Optional[Dict[str, Optional[bytes]]] = ...) -> None: ...
def _shutdown() -> None: ...
def _release() -> None: ...
def _environment_threads() -> Optional[int]: ...
def _list_presets(folders: Sequence[Any]) -> List[Tuple[str, str]]: ...
def _read_preset(name: Any, folders: Sequence[Any]) -> Dict[str, Any]: ...
