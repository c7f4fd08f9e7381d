# The compiled part of the package; the public functions are in __init__.py.
from typing import Any, Callable, Optional

import numpy as np

__version__: str

def diffuse(image: Any, iterations: int = ..., *, time_step: float = ..., isotropy: float = ...,
            sensitivity: float = ..., space_control: bool = ..., threshold: float = ...,
            channel_axis: Optional[int] = ..., threads: Optional[int] = ...,
            progress: Optional[Callable[[int, int], Optional[bool]]] = ...,
            dtype: Any = ..., on_unstable: str = ...) -> np.ndarray[Any, Any]: ...
class UnstableError(ArithmeticError):
    iteration: int
    time_step: float
class UnstableWarning(RuntimeWarning):
    iteration: int
    time_step: float
def read(path: Any) -> np.ndarray[Any, Any]: ...
def write(path: Any, image: Any, *, channel_axis: Optional[int] = ...) -> None: ...
def _shutdown() -> None: ...
def _release() -> None: ...
def _environment_threads() -> Optional[int]: ...
