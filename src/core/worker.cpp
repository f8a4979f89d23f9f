/*
 * Runs a stored call and reports its outcome through worker_signals: first either the result or
 * the error, then finished. Exceptions from the call become a WorkerError, whose trace also goes
 * to standard error.
 */
#include "core/worker.h"

#include <cstdio>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

namespace pixorant {

namespace {
QString demangle(const char* name) {
  int status = 0;
  // The returned buffer is malloc'ed and must be freed; on failure it is null and the raw name is
  // used.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  QString out = QString::fromUtf8(status == 0 && d ? d : name);
  std::free(d);
  return out;
}
}  // namespace

Worker::Worker(Fn fn) : worker_signals(new WorkerSignals), fn_(std::move(fn)) {
  // Queued connections can carry a WorkerError to another thread only once its type is registered.
  qRegisterMetaType<pixorant::WorkerError>();
}

Worker::~Worker() { worker_signals->deleteLater(); }

void Worker::run() {
  QVariant value;
  bool ok = false;
  WorkerError err;
  try {
    value = fn_();
    ok = true;
  } catch (const std::exception& e) {
    err = {demangle(typeid(e).name()), QString::fromUtf8(e.what()), {}};
  } catch (...) {
    err = {QStringLiteral("unknown"), QStringLiteral("unknown error"), {}};
  }
  if (!ok) {
    err.trace = QStringLiteral("Traceback: %1: %2").arg(err.type, err.message);
    std::fprintf(stderr, "%s\n", err.trace.toUtf8().constData());
  }
  // A directly connected slot may throw; catching that here still lets finished go out.
  try {
    if (ok) emit worker_signals->result(value);
    else emit worker_signals->error(err);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sending the task's outcome failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "sending the task's outcome failed\n");
  }
  emit worker_signals->finished();
}

}  // namespace pixorant
