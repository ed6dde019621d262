// The service's size-limited log file: one time-stamped line per message,
// one older copy ".1". Every thread of the service writes through LogWrite.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vyr {

/// Sets the file and the limit (kilobytes for the current log and its older
/// copy together). Called once by the supervisor after loading the settings,
/// before the first LogOpen; tests call it again to start afresh.
void LogConfigure(const std::string& path, int32_t max_size_kb);

/// Opens the log for appending (creating it) unless it is open. Does nothing
/// while another thread writes; never blocks, never reports failure.
void LogOpen();

/// Writes one line "<date> <time> - <message>". Never blocks on another
/// writer's file I/O and never fails towards its caller; a line that arrives
/// while another thread writes is queued and written by that thread, whole
/// and in order. Lines written before the log is open are lost.
void LogWrite(const std::string& message);

/// True while the log file is open.
bool LogIsOpen();

/// Also copy every line to standard error (on by default in the daemon, so
/// the journal shows the log too).
void LogSetMirrorToStderr(bool on);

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
