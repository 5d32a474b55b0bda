// ombrel._ombrel: the parts of ombrel-fetch and ombrel-pack for the Python package, and the
// library's own reader. The pure-Python layer (ombrel/__init__.py) turns what these functions
// return into Results and exceptions; here a fetch or a rack runs exactly as the tool runs it,
// on the same parts, with its lines given to a Python callable instead of printed, the GIL
// released while boards are read and archives unpacked, and a pending signal of the Python
// program (Ctrl-C) stopping the fetch through a stop switch rather than through a signal
// thread of the process.
#include <errno.h>
#include <fcntl.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/prom_scan.h"
#include "core/descriptor.h"
#include "core/guard_process.h"
#include "ombrel_api.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "tools/ombrel-fetch/fetch.h"
#include "tools/ombrel-fetch/inventory.h"
#include "tools/ombrel-fetch/options.h"
#include "tools/ombrel-fetch/outcome.h"
#include "tools/ombrel-fetch/rack.h"
#include "tools/ombrel-fetch/run_state.h"
#include "tools/ombrel-fetch/signals.h"
#include "tools/ombrel-pack/check.h"
#include "tools/ombrel-pack/image_file.h"
#include "tools/ombrel-pack/pack.h"
#include "tools/ombrel-pack/report.h"
#include "velk/velk_api.h"

namespace py = pybind11;

namespace {

namespace of = ombrel_fetch;
namespace op = ombrel_pack;
using ombrel::tool::Failure;
using ombrel::tool::UsageError;

// How often a waiting Python thread looks for a signal of the Python program. A stopped fetch
// stops at its next step (a PROM block, a framework time-out of three seconds at most, tar's
// stop through its guard), so the wait for it is bounded by the fetch's own bounds.
const auto SIGNAL_POLL = std::chrono::milliseconds(20);

// The levels of Python's logging module.
const int LOG_DEBUG = 10;
const int LOG_INFO = 20;
const int LOG_WARNING = 30;

// The callable that logs: log(level, board, text). Called with the GIL taken, from any thread;
// a Python exception it raises is dropped, as a log line that cannot be written is.
using LogFunction = std::function<void(int, const std::string&, const std::string&)>;

void logLine(const LogFunction& log, int level, const std::string& board, const std::string& text) {
  if (!log) return;
  py::gil_scoped_acquire gil;
  try {
    log(level, board, text);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("ombrel logging");
  }
}

// A command line as argv for the tools' parsers (which never keep the pointers).
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) : args_(args) {
    for (std::string& a : args_) pointers_.push_back(&a[0]);
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

// The tool's JSON line for what is known of a board.
std::string jsonOf(const of::Options& o, const of::Outcome& outcome) {
  return of::jsonLine(of::BoardNames{o.board, o.address, o.dir}, outcome);
}

// Blocks, in the calling thread (a fetch's or a rack's, whose threads inherit it), the signals
// the tool's threads block (SIGINT, SIGTERM, SIGHUP) and every other signal the program catches:
// their handlers (Python's) then run on the program's own threads, and no call of the fetch is
// interrupted by them. tar, through its guard, starts with the same mask as under the tool.
void blockCaughtSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    const bool caught = (action.sa_flags & SA_SIGINFO) != 0 ||
                        (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (caught) sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Runs `work` on a thread of its own (the caught signals blocked there, so that they reach the
// Python program's threads) while the calling thread waits with the GIL released. On the main
// thread a signal that Python's handler raised an exception for stops the work through `stop`
// (SIGINT's status); the work, which stops at its next step, is still awaited, and the exception
// then propagates. Returns whether a signal stopped it.
bool runBeside(const std::function<void()>& work, of::StopSwitch& stop, bool pollSignals) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread worker([&] {
    blockCaughtSignals();
    work();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  bool interrupted = false;
  {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(mutex);
    while (!changed.wait_for(lock, SIGNAL_POLL, [&] { return done; })) {
      if (!pollSignals || interrupted) continue;
      lock.unlock();
      {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) interrupted = true;
      }
      // Every step of a fetch is bounded: it ends soon after, its directory put back.
      if (interrupted) stop.stop(SIGINT);
      lock.lock();
    }
  }
  worker.join();
  return interrupted;
}

// The sink of one fetch or rack: its lines to the log, tar's diagnostics through a pipe read by a
// thread of its own, one log line per diagnostic line. finish() (with the GIL released, as the
// reader takes it to log) ends it.
class Sink {
 public:
  explicit Sink(LogFunction log) : log_(std::move(log)) {
    sink.say = [this](const std::string& board, const std::string& line) {
      logLine(log_, LOG_INFO, board, line);
    };
    sink.note = [this](const std::string& board, const std::string& line) {
      logLine(log_, LOG_WARNING, board, line);
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      readEnd_ = fds[0];
      sink.diagnosticsFd = fds[1];
      reader_ = std::thread([this] { readDiagnostics(); });
    }
  }
  ~Sink() { finish(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void finish() {
    if (sink.diagnosticsFd >= 0) ::close(sink.diagnosticsFd);
    sink.diagnosticsFd = -1;
    if (reader_.joinable()) reader_.join();
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }

  // Progress of the board a run's label names.
  std::function<void(const std::string&)> progressOf(const std::string* board) {
    return [this, board](const std::string& line) { logLine(log_, LOG_INFO, *board, line); };
  }

  of::LineSink sink;

 private:
  void readDiagnostics() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        logLine(log_, LOG_WARNING, "tar", pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    if (!pending.empty()) logLine(log_, LOG_WARNING, "tar", pending);
  }

  LogFunction log_;
  int readEnd_ = -1;
  std::thread reader_;
};

// What a fetch or a check came to for the Python layer: the exit status, the tool's JSON line
// (or the check's line) and whether a signal of the Python program stopped it.
struct Ended {
  int status = 0;
  std::string line;
  bool interrupted = false;
  uint32_t at = 0;  // the packer's ADDR
};

// One board, as `ombrel-fetch --json ARGS...` fetches it.
Ended fetchOne(const std::vector<std::string>& args, const LogFunction& log, bool pollSignals) {
  std::unique_ptr<of::Run> run(new of::Run);
  of::Options& o = run->options;
  Ended ended;
  const auto started = std::chrono::steady_clock::now();
  const auto settle = [&](int status, const std::string& message) {
    of::Outcome outcome = run->outcome;
    if (status < 128) {
      outcome.status = status;
      if (!message.empty()) outcome.message = message;
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ended.status = status;
    ended.line = jsonOf(o, outcome);
  };
  try {
    Argv argv(args);
    ombrel::tool::CommandLine line = of::fetchCommandLine(o);
    line.parse(argv.argc(), argv.argv());
    of::takeOperands(line.operands(), o);
    if (!o.boards.empty()) throw UsageError("--boards is fetch_rack's");
    // Progress goes to the log, which decides whether it is shown.
    o.progress = true;
  } catch (const UsageError& e) {
    settle(of::BAD_COMMAND_LINE, e.what());
    return ended;
  }
  of::StopSwitch stop;
  Sink sink(log);
  run->sink = &sink.sink;
  run->stopSwitch = &stop;
  run->progress.sendTo(sink.progressOf(&run->boardLabel));
  run->boardLabel = o.board;
  int status = 0;
  std::string failure;
  ended.interrupted = runBeside(
      [&] {
        try {
          o.address = of::boardAddress(o.board);
          if (o.address != o.board) logLine(log, LOG_INFO, o.board, o.board + " is " + o.address);
          run->boardLabel = o.address;
        } catch (const UsageError& e) {
          status = of::BAD_COMMAND_LINE;
          failure = e.what();
          return;
        } catch (const Failure& e) {
          status = e.status();
          failure = e.what();
          return;
        }
        if (!of::beginFetch(*run)) {
          status = 128 + stop.stopped();
          return;
        }
        status = of::fetch(*run);
        of::endFetch(*run);
      },
      stop, pollSignals);
  {
    py::gil_scoped_release nogil;
    sink.finish();
  }
  settle(status, failure);
  return ended;
}

// A rack, as `ombrel-fetch --boards FILE --json ARGS...` fetches it: each board's JSON line to
// a queue, which the Python layer takes from as the boards end.
class RackRun {
 public:
  RackRun(const std::vector<std::string>& args, const py::object& boards, const LogFunction& log)
      : sink_(log) {
    {
      Argv argv(args);
      ombrel::tool::CommandLine line = of::fetchCommandLine(options_);
      line.parse(argv.argc(), argv.argv());
      of::takeOperands(line.operands(), options_);
    }
    py::gil_scoped_release nogil;
    boards_ = inventory(boards);
  }

  ~RackRun() { close(); }

  // Starts the rack on a thread of its own, which opens and locks DIR first: a failure there
  // is the rack's result, with no board's line before it.
  void start() {
    hooks_.sink = &sink_.sink;
    hooks_.stop = &stop_;
    hooks_.done = [this](const of::BoardNames& names, const of::Outcome& outcome) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(of::jsonLine(names, outcome));
      changed_.notify_all();
    };
    thread_ = std::thread([this] {
      blockCaughtSignals();
      int status = 0;
      std::string failure;
      try {
        status = of::fetchRackWith(options_, boards_, hooks_);
      } catch (const Failure& e) {
        status = e.status();
        failure = e.what();
      } catch (const of::FetchStopped&) {
        status = 128 + SIGINT;
      } catch (const std::exception& e) {
        status = of::HOST_PROBLEM;
        failure = e.what();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      status_ = status;
      failure_ = failure;
      finished_ = true;
      changed_.notify_all();
    });
  }

  // The next board's JSON line as it ends; None once every board has ended. A signal of the
  // Python program stops the rack, whose end is awaited, and its exception propagates.
  py::object next(bool pollSignals) {
    std::string line;
    bool have = false;
    bool interrupted = false;
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        // After a signal, the boards that end are dropped until the rack has ended.
        if (!results_.empty() && !interrupted) {
          line = results_.front();
          results_.pop_front();
          have = true;
          break;
        }
        if (finished_) break;
        changed_.wait_for(lock, SIGNAL_POLL);
        if (!pollSignals || interrupted) continue;
        lock.unlock();
        {
          py::gil_scoped_acquire gil;
          if (PyErr_CheckSignals() != 0) interrupted = true;
        }
        if (interrupted) stop_.stop(SIGINT);
        lock.lock();
      }
    }
    if (interrupted) throw py::error_already_set();
    if (have) return py::str(line);
    return py::none();
  }

  // The rack's status and the failure that stopped it before any board ("" when none).
  std::pair<int, std::string> result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {status_, failure_};
  }

  // Stops the boards not yet committing and waits for the rack's end.
  void close() {
    py::gil_scoped_release nogil;
    if (thread_.joinable()) {
      stop_.stop(SIGINT);
      thread_.join();
    }
    sink_.finish();
  }

 private:
  // The boards of an inventory file's path, or of a list of (name, address) pairs checked by the
  // same rules as the file's lines.
  std::vector<of::RackBoard> inventory(const py::object& boards) {
    {
      py::gil_scoped_acquire gil;
      if (boards.is_none()) return of::readInventory(options_.boards);
    }
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
    {
      py::gil_scoped_acquire gil;
      pairs = boards.cast<std::vector<std::pair<std::string, std::string>>>();
    }
    for (const auto& pair : pairs) text += pair.first + " " + pair.second + "\n";
    const std::string shown = options_.boards;
    std::vector<of::RackBoard> parsed = of::parseInventory(text, shown);
    // A name or an address that the line's syntax read differently (a space, a '#', a line end
    // inside it) is not what was given.
    if (parsed.size() != pairs.size())
      throw Failure(shown + ": " + std::to_string(pairs.size()) + " boards given, but their " +
                        "names and addresses read as " + std::to_string(parsed.size()) + " lines",
                    of::BAD_COMMAND_LINE);
    for (size_t i = 0; i < pairs.size(); ++i)
      if (parsed[i].name != pairs[i].first || parsed[i].addressGiven != pairs[i].second)
        throw Failure(shown + ":" + std::to_string(i + 1) + ": the name '" + pairs[i].first +
                          "' and the address '" + pairs[i].second + "' are no NAME ADDRESS line",
                      of::BAD_COMMAND_LINE);
    of::resolveInventory(parsed, shown);
    return parsed;
  }

  of::Options options_;
  std::vector<of::RackBoard> boards_;
  Sink sink_;
  of::StopSwitch stop_;
  of::RackHooks hooks_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> results_;
  bool finished_ = false;
  int status_ = 0;
  std::string failure_;
};

// The packer keeps one scratch directory at a time.
std::mutex packing;

// Runs one of ombrel-pack's jobs for `args` with its report and warnings logged; returns the
// status and the report's lines (the failure's text last for a failure).
Ended packJob(const std::vector<std::string>& args, const LogFunction& log, bool check,
              std::vector<std::string>& lines) {
  Ended ended;
  op::Options o;
  try {
    Argv argv(args);
    ombrel::tool::CommandLine line = op::packCommandLine(o);
    line.parse(argv.argc(), argv.argv());
    op::finishOptions(o, line.operands());
    if (o.check != check) throw UsageError(check ? "--check is expected" : "--check is not");
    if (!o.check && ombrel::tool::isStandardOutput(o.out))
      throw UsageError("OUT must name a file: the image is not written to standard output");
  } catch (const UsageError& e) {
    ended.status = op::BAD_COMMAND_LINE;
    ended.line = e.what();
    return ended;
  }
  ended.at = o.at;
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> lock(packing);
  std::vector<std::string> warnings;
  op::setReportSink(
      [&](bool warning, const std::string& text) { (warning ? warnings : lines).push_back(text); });
  try {
    ended.status = check ? op::check(o) : op::pack(o);
  } catch (const UsageError& e) {
    ended.status = op::BAD_COMMAND_LINE;
    ended.line = e.what();
  } catch (const Failure& e) {
    ended.status = e.status();
    ended.line = e.what();
  } catch (const std::bad_alloc&) {
    ended.status = check ? op::UNREADABLE : op::PACK_FAILED;
    ended.line = "out of memory";
  }
  op::setReportSink(nullptr);
  for (const std::string& w : warnings) logLine(log, LOG_WARNING, "ombrel-pack", w);
  for (const std::string& l : lines) logLine(log, LOG_DEBUG, "ombrel-pack", l);
  // The verdict: the check's first line (span, end address and digest follow it), or the
  // packer's last.
  if (ended.line.empty() && !lines.empty()) ended.line = check ? lines.front() : lines.back();
  return ended;
}

// What a board whose PROM holds the image at `path` gives a fetch from `at`: (end, the bytes of
// the fetched file); None when no archive reads there.
py::object scanImage(const std::string& path, uint32_t at) {
  std::vector<uint8_t> read;
  uint32_t end = 0;
  {
    py::gil_scoped_release nogil;
    const op::ImageFile file = op::loadImage(path);
    const ombrel::archive::Flash flash{file.bytes.data(), file.bytes.size()};
    if (file.bytes.empty() || at >= file.bytes.size()) return py::none();
    const ombrel::archive::PromScan scan = ombrel::archive::scanProm(flash, at);
    if (scan.outcome != ombrel::archive::PromScan::Outcome::Read) return py::none();
    end = scan.endAddress;
    read = ombrel::archive::scannedBytes(flash, scan);
  }
  return py::make_tuple(end, py::bytes(reinterpret_cast<const char*>(read.data()), read.size()));
}

// The library's own reader, for scripts that follow it step by step. Its lines are printed by
// the library, as for any host.
class Reader {
 public:
  explicit Reader(const std::string& address) {
    py::gil_scoped_release nogil;
    reader_ = IOmbrel::create(address);
  }
  void readTarball() {
    py::gil_scoped_release nogil;
    reader_->readTarball();
  }
  void untar(bool strip) {
    py::gil_scoped_release nogil;
    reader_->untar(strip);
  }
  void setOutputDir(const std::string& dir) { reader_->setOutputDir(dir); }
  void setFileName(const std::string& name) { reader_->setFileName(name); }
  uint32_t start() const { return reader_->getStartAddress(); }
  uint32_t end() const { return reader_->getEndAddress(); }
  uint32_t size() const { return reader_->getTarballSize(); }

 private:
  Ombrel reader_;
};

}  // namespace

namespace {

// The guard program, found once when the module is loaded, from the module's own file: where the
// install puts it (OMBREL_GUARD_FROM_MODULE, from the package's folder to the library folder's
// ombrel/), or, for the module of the build tree, where the build puts it. The working
// directory of a later moment plays no part.
const char moduleAnchor = 0;

std::string guardOfModule() {
  const std::string folder = ombrel::core::moduleFolder(&moduleAnchor);
  return ombrel::core::guardIn(folder, folder == OMBREL_BUILD_TREE_MODULE_FOLDER
                                           ? OMBREL_GUARD_FROM_BUILD_MODULE_FOLDER
                                           : OMBREL_GUARD_FROM_MODULE);
}

}  // namespace

PYBIND11_MODULE(_ombrel, m) {
  ombrel_fetch::useGuardProgram(guardOfModule());
  m.doc() = "The parts of ombrel-fetch and ombrel-pack and the library's reader; use ombrel.";

  // Framework errors of the reader: the Python layer makes them ombrel's exceptions.
  static py::exception<VELKError> velkError(m, "FrameworkError");
  static py::exception<InvalidArgError> invalidArg(m, "FrameworkArgumentError", velkError.ptr());
  static py::exception<Failure> toolFailure(m, "ToolFailure");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const InvalidArgError& e) {
      invalidArg(e.what());
    } catch (const VELKError& e) {
      velkError(e.what());
    } catch (const UsageError& e) {
      PyErr_SetObject(toolFailure.ptr(), py::make_tuple(e.what(), int(of::BAD_COMMAND_LINE)).ptr());
    } catch (const Failure& e) {
      PyErr_SetObject(toolFailure.ptr(), py::make_tuple(e.what(), e.status()).ptr());
    } catch (const of::StepError& e) {
      PyErr_SetObject(toolFailure.ptr(), py::make_tuple(e.what(), int(of::HOST_PROBLEM)).ptr());
    }
  });

  m.def(
      "fetch",
      [](const std::vector<std::string>& args, LogFunction log, bool pollSignals) {
        const Ended e = fetchOne(args, log, pollSignals);
        if (e.interrupted) throw py::error_already_set();
        return py::make_tuple(e.status, py::str(e.line));
      },
      py::arg("args"), py::arg("log"), py::arg("poll_signals"),
      "Fetches one board as ombrel-fetch --json ARGS does; returns (status, JSON line).");

  py::class_<RackRun>(m, "Rack")
      .def(py::init<const std::vector<std::string>&, py::object, const LogFunction&>(),
           py::arg("args"), py::arg("boards"), py::arg("log"))
      .def("start", &RackRun::start)
      .def("next", &RackRun::next, py::arg("poll_signals"))
      .def("result", &RackRun::result)
      .def("close", &RackRun::close);

  m.def(
      "pack",
      [](const std::vector<std::string>& args, LogFunction log) {
        std::vector<std::string> lines;
        const Ended e = packJob(args, log, false, lines);
        return py::make_tuple(e.status, py::str(e.line), lines, e.at);
      },
      py::arg("args"), py::arg("log"));
  m.def(
      "check",
      [](const std::vector<std::string>& args, LogFunction log) {
        std::vector<std::string> lines;
        const Ended e = packJob(args, log, true, lines);
        return py::make_tuple(e.status, py::str(e.line), lines, e.at);
      },
      py::arg("args"), py::arg("log"));
  m.def("scan_image", &scanImage, py::arg("path"), py::arg("at"));

  py::class_<Reader>(m, "Reader")
      .def(py::init<const std::string&>(), py::arg("address"))
      .def("read_tarball", &Reader::readTarball)
      .def("untar", &Reader::untar, py::arg("strip"))
      .def("set_output_dir", &Reader::setOutputDir)
      .def("set_file_name", &Reader::setFileName)
      .def_property_readonly("start_address", &Reader::start)
      .def_property_readonly("end_address", &Reader::end)
      .def_property_readonly("size", &Reader::size);

  m.attr("DEFAULT_JOBS") = of::DEFAULT_JOBS;
  m.attr("MAX_JOBS") = of::MAX_JOBS;
}
