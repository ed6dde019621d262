// What both systems' load samplers share: the figures from two samples and
// the line forms.
#include "service/monitoring/sys_load.h"

namespace vyr {

// Turns the two latest processor samples into a usage figure and plain numbers into the memory
// line's text. Both sample queries take a sample first while the instance count is still -1, then
// work from the values that sampling left in the object.
std::string UInt64ToDecimal(uint64_t value) {
  // The largest 64-bit value has 20 digits; they come out lowest first and are read back in
  // reverse.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::string text;
  while (n > 0) text += digits[--n];
  return text;
}

std::string MemoryStatusLine(uint64_t load_percent, uint64_t total_kb, uint64_t available_kb,
                             uint64_t swap_total_kb, uint64_t swap_free_kb) {
  return "RAM in use - " + UInt64ToDecimal(load_percent) + "%; Total RAM - " +
         UInt64ToDecimal(total_kb) + " Kbytes; Free RAM - " + UInt64ToDecimal(available_kb) +
         " Kbytes; Total swap - " + UInt64ToDecimal(swap_total_kb) + " Kbytes; Free swap - " +
         UInt64ToDecimal(swap_free_kb) + " Kbytes;";
}

int32_t SysLoad::ProcessorInstanceCount(std::string* error) {
  if (instance_count_ == -1) SampleProcessorTimes(error);
  return instance_count_;
}

int32_t SysLoad::CpuUsagePercent(int32_t index, std::string* error) {
  if (instance_count_ == -1) SampleProcessorTimes(error);
  if (index < 0 || index >= instance_count_) return 0;
  if (current_time_ == previous_time_) return 0;
  const int64_t idle = current_values_[size_t(index)] - previous_values_[size_t(index)];
  // With 2,500,000 idle units in 10,000,000 elapsed this gives 100 - 25 = 75.
  return int32_t(100 - (idle * 100) / (current_time_ - previous_time_));
}

}  // namespace vyr
