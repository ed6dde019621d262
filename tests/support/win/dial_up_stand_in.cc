// The stand-in for rasdial.exe, whose calls record every argument ended by
// '|': a launch that names an entry records "<entry>|".
#include "tests/support/dial_up_stand_in.h"

#include "tests/support/win/rasdial_stand_in.h"

namespace vyr::test {

struct DialUpStandIn::Room {
  RasdialStandIn stand_in;
};

DialUpStandIn::DialUpStandIn() : room_(std::make_unique<Room>()) {}

DialUpStandIn::~DialUpStandIn() = default;

std::vector<std::string> DialUpStandIn::AwaitCalls(size_t count) {
  std::vector<std::string> entries;
  for (const std::string& call : room_->stand_in.AwaitCalls(count)) {
    // The one argument, the entry, without the '|' that ends it.
    entries.push_back(!call.empty() && call.back() == '|' ? call.substr(0, call.size() - 1) : call);
  }
  return entries;
}

bool DialUpStandIn::HideTool() { return room_->stand_in.Hide(); }

}  // namespace vyr::test
