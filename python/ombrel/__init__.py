"""ombrel for Python: fetch a board's configuration archive, a rack of boards, or pack and check
a PROM image, with the same rules, results and exit statuses as ombrel-fetch and ombrel-pack.

    import ombrel
    result = ombrel.fetch("192.168.3.11", "/var/lib/board")
    print(result.sha256, result.bytes)

Nothing is printed: warnings, progress and the recovery of an interrupted earlier fetch go to
the logger "ombrel". A failure raises an ombrel.Error subclass, one per exit status of
ombrel-fetch: BoardError (1: retry later), UsageError (2: fix the call), ArchiveError (3:
reprogram the board) and HostError (4: fix this host). Each carries .exit and .result, a Result
with what was known, as the JSON line of ombrel-fetch --json has it.

The board is read, the archive copied and unpacked with the GIL released, so fetches on threads
of one program run side by side. Ctrl-C (KeyboardInterrupt) stops a fetch at its next step and
leaves DIR as it was, unless its commit had begun: then the fetch finishes first.

ombrel.Reader is the library's own interface (libombrel), whose lines it prints as for any host;
ombrel.testing.Board starts an emulated board for the tests of a lab's scripts.
"""

import json
import logging
import os
import threading
from typing import Any, Dict, Iterable, Iterator, Optional, Tuple, Union

from . import _ombrel

__all__ = [
    "ArchiveError",
    "BoardError",
    "Error",
    "HostError",
    "PackError",
    "PromArchive",
    "Reader",
    "Result",
    "UsageError",
    "check_image",
    "fetch",
    "fetch_rack",
    "pack",
]

__version__ = "1.0.0"

logger = logging.getLogger("ombrel")
logger.addHandler(logging.NullHandler())

# A path as the calls take it.
PathLike = Union[str, bytes, os.PathLike]

# ombrel-fetch's defaults.
DEFAULT_MAX_SIZE = 1 << 30
DEFAULT_MAX_FILES = 100000
DEFAULT_JOBS = _ombrel.DEFAULT_JOBS
# ombrel-pack's default capacity of an erased image.
DEFAULT_CAPACITY = 64 << 20

# The members of the JSON line, in its order.
_FIELDS = ("board", "address", "dir", "exit", "message", "bytes", "start", "end", "sha256",
           "placed", "removed", "seconds")


def _log(level: int, board: str, text: str) -> None:
    logger.log(level, "%s: %s", board, text, extra={"board": board})


class Result:
    """What a fetch of one board came to: the members of ombrel-fetch's JSON line, with the same
    names and meanings.

    board    the board as named: the address as given, or its name in a rack's inventory
    address  its dotted IPv4 address (None before it was known)
    dir      the directory it was fetched into
    exit     the exit status: 0 fetched, 1 board failed, 2 bad call, 3 no usable archive,
             4 this host
    message  what was fetched, or what failed
    bytes    the size of the archive's file, once read whole (else None)
    start    the PROM address of the archive (VELK_TARBALL_ADDR_C), once read (else None)
    end      the PROM address of the erased word that ends the archive, once found (else None)
    sha256   the archive's SHA-256 in hex, once read whole (else None)
    placed   the names at the top of DIR that the fetch placed (None after a failure)
    removed  the names an earlier fetch placed that this one removed (None after a failure)
    seconds  how long the fetch took
    """

    __slots__ = ("_data",) + _FIELDS

    def __init__(self, data: Dict[str, Any]):
        object.__setattr__(self, "_data", dict(data))
        for field in _FIELDS:
            object.__setattr__(self, field, data.get(field))

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("a Result is read-only")

    @property
    def ok(self) -> bool:
        """Whether the board was fetched (exit status 0)."""
        return self.exit == 0

    def to_dict(self) -> Dict[str, Any]:
        """The object of ombrel-fetch's JSON line for this board, exactly."""
        return json.loads(json.dumps(self._data))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Result) and self._data == other._data

    def __hash__(self) -> int:
        return hash(json.dumps(self._data, sort_keys=True))

    def __repr__(self) -> str:
        return "ombrel.Result(board=%r, exit=%r, message=%r)" % (self.board, self.exit,
                                                                 self.message)


class Error(Exception):
    """A fetch, a check or a pack that failed. .exit is the tool's exit status, .result the
    Result with what was known (None where no board was concerned); str() is the tool's
    message."""

    exit: Optional[int] = None

    def __init__(self, message: str, result: Optional[Result] = None,
                 exit: Optional[int] = None):
        super().__init__(message)
        self.message = message
        self.result = result
        if exit is not None:
            self.exit = exit


class BoardError(Error):
    """Exit status 1: the board did not answer or failed (no reply, a bus error, it died
    mid-read; a host name the resolver cannot answer for now). Retry later."""

    exit = 1


class UsageError(Error, ValueError):
    """Exit status 2: a bad call (a bad number, an address with a port or malformed, a NAME
    outside DIR, a host name without an IPv4 address) or a rack's inventory that breaks a rule.
    No board was contacted."""

    exit = 2


class ArchiveError(Error):
    """Exit status 3: the PROM holds no usable archive (blank, no gzip magic, cut short,
    damaged, refused by unpacking or on disk, over the limits, no single top directory).
    Reprogram the board, or change the limits or the strip."""

    exit = 3


class HostError(Error):
    """Exit status 4: this host (DIR missing or not writable, disk full, tar or the guard
    missing, too few file descriptors, another fetch in DIR). Fix the host."""

    exit = 4


class PackError(Error):
    """ombrel-pack's exit status 1: the image was not written (SOURCE, BASE, OUT or a
    limit)."""

    exit = 1


_BY_STATUS = {1: BoardError, 2: UsageError, 3: ArchiveError, 4: HostError}


def _error(status: int, message: str, result: Optional[Result]) -> Error:
    cls = _BY_STATUS.get(status, Error)
    return cls(message, result, status)


# --- arguments, checked as the tool's command line would take them ----------------------------

def _text(name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (name, type(value).__name__))
    return value


def _path(name: str, value: Any) -> str:
    if isinstance(value, bytes):
        return os.fsdecode(value)
    try:
        value = os.fspath(value)
    except TypeError:
        raise TypeError("%s must be a path (str or os.PathLike), not %s"
                        % (name, type(value).__name__)) from None
    return os.fsdecode(value)


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError("%s must be True or False, not %r" % (name, value))
    return value


def _number(name: str, value: Any) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError("%s must be an int or a str such as '1m', not %s"
                        % (name, type(value).__name__))
    return str(value)


def _arg(text: str) -> bytes:
    # Paths go to the tools' parsers byte for byte, as a command line gives them.
    return os.fsencode(text)


def _refuse_nul(pairs: Iterable[Tuple[str, str]], result: Optional[Dict[str, Any]]) -> None:
    for option, value in pairs:
        if "\0" in value:
            message = "%s holds a NUL character: %r" % (option, value)
            raise UsageError(message, Result(dict(result, exit=2, message=message))
                             if result is not None else None)


def _fetch_args(dir: Any, file: Any, strip: Any, untar: Any, max_size: Any, max_files: Any,
                keep_partial: Any) -> Tuple[list, Dict[str, str]]:
    d = _path("dir", dir)
    f = _path("file", file)
    texts = {"--dir": d, "--file": f, "--max-size": _number("max_size", max_size),
             "--max-files": _number("max_files", max_files)}
    args = ["ombrel-fetch", "--json"]
    for option, value in texts.items():
        args += [option, value]
    if not _flag("strip", strip):
        args.append("--keep-root")
    if not _flag("untar", untar):
        args.append("--no-untar")
    if _flag("keep_partial", keep_partial):
        args.append("--keep-partial")
    return args, texts


def _blank(board: Optional[str], dir: str) -> Dict[str, Any]:
    data: Dict[str, Any] = {field: None for field in _FIELDS}
    data.update(board=board, dir=dir, seconds=0.0)
    return data


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def fetch(address: str, dir: PathLike = ".", *, file: str = "yaml.tar.gz",
          strip: bool = True, untar: bool = True, max_size: Union[int, str] = DEFAULT_MAX_SIZE,
          max_files: Union[int, str] = DEFAULT_MAX_FILES, keep_partial: bool = False) -> Result:
    """Fetches the configuration archive of the board at `address` into `dir`, as
    `ombrel-fetch --dir DIR IP` does, and returns its Result.

    address       the board: a dotted IPv4 address or a host name (resolved to its first IPv4
                  address); no port (boards answer on the protocol's port, 8192)
    dir           the output directory; it must exist and be writable
    file          the archive's file name in DIR (it may lie in a subdirectory of DIR, not
                  outside it)
    strip         leave out the archive's top directory when unpacking (--keep-root is False)
    untar         unpack the archive; False only fetches and checks it (--no-untar)
    max_size      refuse to unpack more than this many bytes of files (default 1G); an int, or a
                  str of the tool's number forms ("64m", "0x100000")
    max_files     refuse to unpack more than this many files (default 100000)
    keep_partial  after a failure keep what was read as DIR/NAME.partial

    The register VELK_TARBALL_ADDR_C is read once, the archive copied out of the PROM, checked
    whole, unpacked into a directory of its own, checked on disk and only then moved into DIR,
    where it takes the place of what the last fetch placed there. On any failure DIR is left as
    it was and an Error is raised: BoardError (1), UsageError (2), ArchiveError (3), HostError
    (4), its text the tool's message, its .result what was known. KeyboardInterrupt stops the
    fetch and leaves DIR as it was.
    """
    address = _text("address", address)
    args, texts = _fetch_args(dir, file, strip, untar, max_size, max_files, keep_partial)
    blank = _blank(address, texts["--dir"])
    _refuse_nul([("the board's address", address)] + list(texts.items()), blank)
    try:
        status, line = _ombrel.fetch([_arg(a) for a in args] + [b"--", address.encode()], _log,
                                     _on_main_thread())
    except _ombrel.ToolFailure as e:
        message, status = e.args
        raise _error(status, message, Result(dict(blank, exit=status, message=message))) from None
    data = json.loads(line)
    if not data.get("board"):
        data["board"] = address
    result = Result(data)
    if status != 0:
        raise _error(status, result.message or "", result)
    return result


def fetch_rack(boards: Union[PathLike, Iterable[Tuple[str, str]]],
               dir: PathLike, *, jobs: int = DEFAULT_JOBS,
               file: str = "yaml.tar.gz", strip: bool = True, untar: bool = True,
               max_size: Union[int, str] = DEFAULT_MAX_SIZE,
               max_files: Union[int, str] = DEFAULT_MAX_FILES,
               keep_partial: bool = False) -> Iterator[Result]:
    """Fetches a rack, as `ombrel-fetch --boards FILE --dir DIR --jobs N` does, and yields one
    Result per board as each ends, failures included (no exception per board).

    boards  an inventory file's path (one "NAME ADDRESS" a line, '#' comments), or an iterable
            of (name, address) pairs held to the same rules
    dir     the rack's directory; it must exist. Each board is fetched into DIR/NAME (made when
            missing) as a fetch of its own, with its own transaction and journal
    jobs    boards fetched at a time (default 8, at most 64)

    The other options are fetch()'s. The inventory is checked whole, its host names resolved,
    before any board is contacted: a rule it breaks raises UsageError here, with the tool's
    text. A problem of DIR raises HostError when the iteration begins. KeyboardInterrupt stops
    every board not yet committing and leaves its DIR/NAME as it was. Leaving the iteration
    early (break, close()) stops the boards not yet committing the same way.
    """
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError("jobs must be an int, not %s" % type(jobs).__name__)
    args, texts = _fetch_args(dir, file, strip, untar, max_size, max_files, keep_partial)
    pairs: Optional[list] = None
    if isinstance(boards, (str, bytes, os.PathLike)):
        inventory = _path("boards", boards)
    else:
        inventory = "boards"
        pairs = []
        for i, pair in enumerate(boards):
            try:
                name, address = pair
            except (TypeError, ValueError):
                raise TypeError("boards[%d] must be a (name, address) pair, not %r"
                                % (i, pair)) from None
            pairs.append((_text("boards[%d] name" % i, name),
                          _text("boards[%d] address" % i, address)))
    texts["--boards"] = inventory
    _refuse_nul(list(texts.items()) + [("boards[%d]" % i, n + " " + a)
                                      for i, (n, a) in enumerate(pairs or [])], None)
    args += ["--boards", inventory, "--jobs", str(jobs)]
    try:
        rack = _ombrel.Rack([_arg(a) for a in args],
                            None if pairs is None else [(n.encode(), a.encode())
                                                        for n, a in pairs], _log)
    except _ombrel.ToolFailure as e:
        message, status = e.args
        raise _error(status, message, None) from None
    rack.start()
    return _rack_results(rack)


def _rack_results(rack: Any) -> Iterator[Result]:
    try:
        while True:
            line = rack.next(_on_main_thread())
            if line is None:
                break
            yield Result(json.loads(line))
        status, failure = rack.result()
        if failure:
            raise _error(status, failure, None)
    finally:
        rack.close()


# --- the packer ----------------------------------------------------------------------------------

class PromArchive:
    """An archive as a PROM image holds it at `start`, and what a fetch of it will report.

    start    the PROM address of the archive (VELK_TARBALL_ADDR_C)
    end      the PROM address of the erased word that ends it (a fetch's `end`)
    span     (start, end + 4): the bytes of the image that a programmer must write
    bytes    the size of the fetched archive file (a fetch's `bytes`)
    sha256   the SHA-256 a fetch reports
    verdict  the packer's verdict (check_image), or its report's last line (pack)
    report   the packer's report lines
    """

    __slots__ = ("start", "end", "bytes", "sha256", "verdict", "report")

    def __init__(self, start: int, end: int, data: bytes, verdict: str, report: list):
        import hashlib
        self.start = start
        self.end = end
        self.bytes = len(data)
        self.sha256 = hashlib.sha256(data).hexdigest()
        self.verdict = verdict
        self.report = list(report)

    @property
    def span(self) -> Tuple[int, int]:
        return (self.start, self.end + 4)

    def __repr__(self) -> str:
        return "ombrel.PromArchive(start=0x%08X, end=0x%08X, bytes=%d, sha256=%r)" % (
            self.start, self.end, self.bytes, self.sha256)


def _address(name: str, value: Any) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError("%s must be an int or a str, not %s" % (name, type(value).__name__))
    return str(value)


def _scanned(path: str, at: int, verdict: str, report: list, error: type) -> PromArchive:
    scanned = _ombrel.scan_image(_arg(path), at)
    if scanned is None:
        raise error("%s: no archive reads at 0x%08X" % (path, at), None)
    end, data = scanned
    return PromArchive(at, end, data, verdict, report)


def pack(source: PathLike, out: PathLike, *,
         at: Union[int, str], capacity: Union[int, str] = DEFAULT_CAPACITY,
         image: Optional[PathLike] = None, format: str = "bin",
         layout: Optional[PathLike] = None, top: Optional[str] = None,
         flat: bool = False) -> PromArchive:
    """Builds a PROM image whose archive a board reads back exact, as `ombrel-pack --at ADDR
    --out OUT SOURCE` does, and returns the PromArchive a fetch of it will report.

    source    a directory with one top directory, or a .tar.gz with one
    out       the image file written (raw, or Intel HEX of the span with format="hex")
    at        the PROM address of the archive (a multiple of 4, below the scan bound)
    capacity  the size of an erased image (default 64M), without `image`
    image     BASE: an image to build on (its span must be erased)
    layout    also write the flashrom layout of the span to this file
    top       the top directory's name for a SOURCE directory packed whole
    flat      pack an archive without one top directory (fetch it with strip=False)

    A failure raises PackError (1) or UsageError (2), with the packer's text; warnings go to
    the logger "ombrel".
    """
    args = ["ombrel-pack", "--at", _address("at", at), "--format", _text("format", format)]
    if image is not None:
        args += ["--image", _path("image", image)]
        if capacity != DEFAULT_CAPACITY:
            args += ["--capacity", _number("capacity", capacity)]
    else:
        args += ["--capacity", _number("capacity", capacity)]
    if layout is not None:
        args += ["--layout", _path("layout", layout)]
    if top is not None:
        args += ["--top", _text("top", top)]
    if _flag("flat", flat):
        args.append("--flat")
    out_path = _path("out", out)
    args += ["--output", out_path, "--", _path("source", source)]
    _refuse_nul([("argument", a) for a in args], None)
    status, message, report, start = _ombrel.pack([_arg(a) for a in args], _log)
    if status != 0:
        raise _error(status, message, None) if status == 2 else PackError(message, None, status)
    return _scanned(out_path, start, report[-1] if report else "", report, PackError)


def check_image(path: PathLike, *, at: Union[int, str]) -> PromArchive:
    """What a board whose PROM holds the image at `path` gives a fetch from `at`, as
    `ombrel-pack --check --at ADDR IMAGE` says it: the PromArchive a fetch will report, for an
    intact archive that the default fetch accepts.

    Otherwise raises ArchiveError (3: no usable archive at ADDR, the verdict its text),
    HostError (4: IMAGE cannot be read) or UsageError (2).
    """
    image = _path("path", path)
    args = ["ombrel-pack", "--check", "--at", _address("at", at), "--", image]
    _refuse_nul([("argument", a) for a in args], None)
    status, verdict, report, start = _ombrel.check([_arg(a) for a in args], _log)
    if status != 0:
        raise _error(status, verdict, None)
    return _scanned(image, start, verdict, report, ArchiveError)


# --- the library's own reader ------------------------------------------------------------------

def _reader_error(e: BaseException) -> Error:
    if isinstance(e, _ombrel.FrameworkArgumentError):
        return UsageError(str(e), None, 2)
    if isinstance(e, _ombrel.FrameworkError):
        return BoardError(str(e), None, 1)
    return Error(str(e), None, None)


class Reader:
    """The library's own interface (libombrel, IOmbrel), for scripts that follow it step by
    step. Its lines are the library's, printed on standard output (and a framework error's line
    on standard error) as for any host program.

        reader = ombrel.Reader("192.168.3.11")   # reads VELK_TARBALL_ADDR_C
        reader.output_dir = "out"
        reader.read_tarball()                     # copies the archive into out/yaml.tar.gz
        reader.untar(strip=True)                  # unpacks it into out

    The file is output_dir + "/" + file_name, joined as plain text. Framework errors raise
    BoardError (UsageError for an address the framework refuses); the library's other failures
    raise ombrel.Error with the library's text. The GIL is released during each call; as for
    any host, a call is not stopped by Ctrl-C but ends within the framework's time-out (about
    three seconds for a board that does not answer), and the KeyboardInterrupt follows it.
    """

    def __init__(self, address: str):
        address = _text("address", address)
        if "\0" in address:
            raise UsageError("the board's address holds a NUL character: %r" % address, None, 2)
        self._output_dir = "."
        self._file_name = "yaml.tar.gz"
        try:
            self._reader = _ombrel.Reader(address.encode())
        except Exception as e:
            raise _reader_error(e) from None

    @property
    def output_dir(self) -> str:
        """Where read_tarball() writes and untar() unpacks (default ".")."""
        return self._output_dir

    @output_dir.setter
    def output_dir(self, value: PathLike) -> None:
        value = _path("output_dir", value)
        self._reader.set_output_dir(_arg(value))
        self._output_dir = value

    @property
    def file_name(self) -> str:
        """The archive's file name in output_dir (default "yaml.tar.gz")."""
        return self._file_name

    @file_name.setter
    def file_name(self, value: str) -> None:
        value = _path("file_name", value)
        self._reader.set_file_name(_arg(value))
        self._file_name = value

    @property
    def start_address(self) -> int:
        """The PROM address VELK_TARBALL_ADDR_C holds."""
        return self._reader.start_address

    @property
    def end_address(self) -> int:
        """The PROM address of the erased word after the archive (the start before a read)."""
        return self._reader.end_address

    @property
    def size(self) -> int:
        """End minus start: the archive bytes copied by the last read_tarball()."""
        return self._reader.size

    def read_tarball(self) -> None:
        """Copies the archive out of the PROM into output_dir/file_name."""
        try:
            self._reader.read_tarball()
        except Exception as e:
            raise _reader_error(e) from None

    def untar(self, strip: bool = True) -> None:
        """Unpacks the archive into output_dir with tar (through the library's guard),
        leaving out its top directory when `strip`."""
        try:
            self._reader.untar(_flag("strip", strip))
        except Exception as e:
            raise _reader_error(e) from None
