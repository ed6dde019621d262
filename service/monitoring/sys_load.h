// Processor and memory load figures for the service's system load lines.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vyr {

/// The decimal digits of `value`: no sign, no leading zeros, "0" for 0.
std::string UInt64ToDecimal(uint64_t value);

/// "RAM in use - L%; Total RAM - T Kbytes; Free RAM - A Kbytes; Total swap -
/// C Kbytes; Free swap - F Kbytes;" with the figures in decimal.
std::string MemoryStatusLine(uint64_t load_percent, uint64_t total_kb, uint64_t available_kb,
                             uint64_t swap_total_kb, uint64_t swap_free_kb);

/// Samples the cumulative idle time of every processor and of all of them
/// together, and turns two samples into a usage in percent; also reports the
/// memory status. One instance serves the whole service; it is used by one
/// thread only and takes no lock.
///
/// On Windows the instances are the processors in the order the system's
/// processor performance information lists them (their idle times, 100-ns
/// units), followed by the total, whose idle time is their average; the
/// processor count does not change while the system runs.
///
/// On Linux the instances are the "cpuN" lines of <proc_root>/stat in file order, one per
/// processor, followed by the "cpu" total line as the last instance. An
/// instance's idle time is its idle plus iowait ticks converted to 100-ns
/// units; the total's idle time is the sum over the processors divided by
/// their number, so that every instance compares with wall time. The instance count is fixed by the
/// first sample that finds the total line; later samples look the processors up by name, and a
/// processor that has gone offline keeps its last value.
class SysLoad {
 public:
  /// Returns the current time in 100-ns units.
  using Clock = std::function<int64_t()>;

  /// The system's own figures. `clock` null means the system's time as a
  /// count of 100-ns units since 1 January 1601, truncated to whole
  /// milliseconds.
  explicit SysLoad(Clock clock = nullptr);
  /// On Linux, the figures of `proc_root`, a folder laid out as /proc (tests
  /// hand in one of their own); the systems whose figures are no files have
  /// no such source.
  SysLoad(std::string proc_root, Clock clock);

  /// The instance count (processors plus the total); takes the first sample
  /// when there has been none. -1 while no sample has found the processors.
  int32_t ProcessorInstanceCount(std::string* error = nullptr);

  /// Takes a new sample; the last one becomes the previous one. Returns
  /// false with `error` set to "Unable to locate the \"Processor\"
  /// performance object" when the statistics hold no total "cpu" line, or to
  /// "Unable to locate the \"% of CPU usage\" performance counter" when a
  /// processor line lacks its idle field; the samples then stay as they were
  /// (the instance count may already be fixed in the second case).
  bool SampleProcessorTimes(std::string* error = nullptr);

  /// Busy share of instance `index` between the last two samples:
  /// 100 - (idle delta * 100) / (time delta) in signed 64-bit arithmetic,
  /// truncating, not clamped. 0 when `index` is out of range or both samples
  /// have the same time. Takes the first sample when there has been none.
  int32_t CpuUsagePercent(int32_t index, std::string* error = nullptr);

  /// "RAM in use - L%; Total RAM - T Kbytes; Free RAM - A Kbytes; Total swap -
  /// C Kbytes; Free swap - F Kbytes;". On Windows from the extended memory
  /// status: L the memory load, T and A the total and available physical
  /// memory, C and F the total and available page-file figures (the commit
  /// limit and what is left of it), bytes / 1024 truncated. On Linux from
  /// <proc_root>/meminfo: L is
  /// (MemTotal - MemAvailable) * 100 / MemTotal truncated, T MemTotal, A
  /// MemAvailable (MemFree + Buffers + Cached on kernels without it), C the
  /// commit limit and F what is left of it (CommitLimit - Committed_AS, not
  /// below 0). Figures that cannot be read are 0.
  std::string MemoryStatusText() const;

 private:
  struct Reading {
    std::string name;  // "cpu0", ... or "cpu" for the total
    bool has_idle = false;
    int64_t idle = 0;  // 100-ns units
  };
  bool ReadProcessors(std::vector<Reading>* readings);

  std::string proc_root_;  // Linux: where the figures are read
  Clock clock_;
  std::string buffer_;  // reused so that a steady system samples without allocating
  int32_t instance_count_ = -1;
  std::vector<std::string> instance_names_;
  std::vector<int64_t> current_values_;
  std::vector<int64_t> previous_values_;
  int64_t current_time_ = 0;
  int64_t previous_time_ = 0;
};

}  // namespace vyr
