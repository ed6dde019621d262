// The service's size-limited log file: one time-stamped line per message,
// one older copy ".1". Every thread of the service writes through LogWrite;
// one writer thread of the log does all file and standard-error I/O.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vyr {

/// Sets the file and the limit (kilobytes for the current log and its older
/// copy together) and starts the log's writer thread. Called once by the
/// supervisor after loading the settings, before the first LogOpen; tests
/// call it again to start afresh (what was queued for the old file is
/// written first, within a bound).
void LogConfigure(const std::string& path, int32_t max_size_kb);

/// Asks the writer to open the log for appending (creating it) unless it is
/// open. Never blocks, never reports failure. A path whose last name is a
/// symbolic link, or names anything but a regular file, is refused: said
/// once on standard error, and in the log's first line once it opens. A path
/// that is empty or cannot be opened is said once on standard error.
void LogOpen();

/// Asks the writer to close and reopen the log (after SIGHUP, as log
/// rotation tools expect). Never blocks.
void LogReopen();

/// Queues one line "<date> <time> - <message>" and returns at once: the
/// caller never waits for any I/O. Lines are written whole and in order.
/// Lines queued before the log has first been opened are lost (standard
/// error still shows them). Lines that cannot be written (a full disk, a
/// folder that is gone) stay queued up to about 1 MB; beyond that they are
/// counted, and the first line written afterwards says how many were lost
/// and why: the log could not be written, or the queue was full while the
/// file kept up too slowly.
void LogWrite(const std::string& message);

/// True while the writer holds the log file open.
bool LogIsOpen();

/// Also copy every line to standard error (on in the daemon, so the journal
/// shows the log too), as it is queued: a file that cannot be written holds
/// no line back from the copy. The copy never blocks: a reader that does
/// not keep up loses lines there, never in the file. Call before threads
/// are started.
void LogSetMirrorToStderr(bool on);

/// Where the log cannot be written (no path, a path that cannot be opened
/// or is refused), also say so once, until it opens, in the system's log of
/// services under the event source `source` (see ReportServiceEvent); empty
/// for none. Call before threads are started.
void LogSetSystemLogSource(const std::string& source);

/// Waits up to timeout_ms until everything queued so far has been handled.
/// False when lines still wait (the file cannot be written right now).
bool LogFlush(uint32_t timeout_ms);

/// Writes what is queued (waiting up to timeout_ms) and ends the writer
/// thread. False when the writer did not end in time (stuck in the file
/// system): the caller must then end the process without destructors.
bool LogShutdown(uint32_t timeout_ms);

/// Runs one pass of a thread's loop. Nothing in a pass is meant to throw;
/// should something still do so (memory exhausted, say), the thread writes
/// "<who> error: <what>" and goes on with its next pass instead of ending.
template <typename Pass>
void RunPassLogged(const char* who, Pass&& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    LogWrite(std::string(who) + " error: " + e.what());
  } catch (...) {
    LogWrite(std::string(who) + " error");
  }
}

}  // namespace vyr
