#include "HandlerCalls.h"

#include "ClassReport.h"

namespace py = pybind11;

namespace {

// The error as the last line of its traceback shows it ("ValueError: text").
// Needs the interpreter lock; never throws.
std::string oneLine(py::error_already_set& error) {
  try {
    std::string text = py::str(error.type().attr("__name__")).cast<std::string>();
    const std::string message = py::str(error.value()).cast<std::string>();
    if (!message.empty()) text += ": " + message;
    return text;
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return "an exception";
}

std::string handlerWord(const HandlerKind& kind) { return std::string(kind.kind) + "handler "; }

}  // namespace

namespace handlerCalls {

void reportPythonError(const std::string& heading, py::error_already_set& error) {
  try {
    py::module_ sys = py::module_::import("sys");
    py::object stderrFile = sys.attr("stderr");
    stderrFile.attr("write")(heading + "\n");
    py::object trace = error.trace() ? error.trace() : py::none();
    py::module_::import("traceback").attr("print_exception")(error.type(), error.value(), trace);
    stderrFile.attr("flush")();
  } catch (py::error_already_set& reportError) {
    // sys.stderr is gone or broken (interpreter shutdown): nothing better left.
    reportError.discard_as_unraisable(heading.c_str());
  } catch (const std::exception& reportError) {
    classReport::bareLine(heading + " " + reportError.what());
  }
}

std::string printableName(const std::string& name) {
  try {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (text == nullptr) {
      PyErr_Clear();
      return py::repr(py::bytes(name)).cast<std::string>();
    }
    return py::repr(py::reinterpret_steal<py::object>(text)).cast<std::string>();
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return "'" + name + "'";
}

void reportFailure(const HandlerKind& kind, const std::string& name, FailureThrottle& failures,
                   py::error_already_set* pythonError, const char* what) {
  const FailureThrottle::Report report = failures.fail(FailureThrottle::Clock::now());
  if (report.kind == FailureThrottle::Kind::quiet) return;
  if (report.kind == FailureThrottle::Kind::full) {
    if (pythonError) {
      reportPythonError(std::string("Exception in ") + kind.owner + " " + kind.kind + "handler " +
                            printableName(name) + ":",
                        *pythonError);
    } else {
      classReport::line(kind.owner, handlerWord(kind) + name + " failed: " + what);
    }
    return;
  }
  const std::string last = pythonError ? oneLine(*pythonError) : std::string(what);
  classReport::line(kind.owner, handlerWord(kind) + printableName(name) + " failed " +
                                    std::to_string(report.failures) +
                                    (report.failures == 1 ? " more time" : " more times") +
                                    " since the last report (last: " + last + ")");
}

void reportEmpty(const HandlerKind& kind, const std::string& name) {
  classReport::line(kind.owner, handlerWord(kind) + name + " is None; skipped");
}

}  // namespace handlerCalls
