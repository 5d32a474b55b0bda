import logging
import os
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

_Path = Union[str, bytes, "os.PathLike[str]"]

__version__: str
logger: logging.Logger
DEFAULT_MAX_SIZE: int
DEFAULT_MAX_FILES: int
DEFAULT_JOBS: int
DEFAULT_CAPACITY: int

class Result:
    board: Optional[str]
    address: Optional[str]
    dir: Optional[str]
    exit: int
    message: str
    bytes: Optional[int]
    start: Optional[int]
    end: Optional[int]
    sha256: Optional[str]
    placed: Optional[List[str]]
    removed: Optional[List[str]]
    seconds: float
    def __init__(self, data: Dict[str, Any]) -> None: ...
    @property
    def ok(self) -> bool: ...
    def to_dict(self) -> Dict[str, Any]: ...

class Error(Exception):
    exit: Optional[int]
    message: str
    result: Optional[Result]
    def __init__(self, message: str, result: Optional[Result] = ...,
                 exit: Optional[int] = ...) -> None: ...

class BoardError(Error): ...
class UsageError(Error, ValueError): ...
class ArchiveError(Error): ...
class HostError(Error): ...
class PackError(Error): ...

def fetch(address: str, dir: _Path = ..., *, file: _Path = ..., strip: bool = ...,
          untar: bool = ..., max_size: Union[int, str] = ..., max_files: Union[int, str] = ...,
          keep_partial: bool = ...) -> Result: ...

def fetch_rack(boards: Union[_Path, Iterable[Tuple[str, str]]], dir: _Path, *, jobs: int = ...,
               file: _Path = ..., strip: bool = ..., untar: bool = ...,
               max_size: Union[int, str] = ..., max_files: Union[int, str] = ...,
               keep_partial: bool = ...) -> Iterator[Result]: ...

class PromArchive:
    start: int
    end: int
    bytes: int
    sha256: str
    verdict: str
    report: List[str]
    @property
    def span(self) -> Tuple[int, int]: ...

def pack(source: _Path, out: _Path, *, at: Union[int, str], capacity: Union[int, str] = ...,
         image: Optional[_Path] = ..., format: str = ..., layout: Optional[_Path] = ...,
         top: Optional[str] = ..., flat: bool = ...) -> PromArchive: ...

def check_image(path: _Path, *, at: Union[int, str]) -> PromArchive: ...

class Reader:
    def __init__(self, address: str) -> None: ...
    output_dir: str
    file_name: str
    @property
    def start_address(self) -> int: ...
    @property
    def end_address(self) -> int: ...
    @property
    def size(self) -> int: ...
    def read_tarball(self) -> None: ...
    def untar(self, strip: bool = ...) -> None: ...
