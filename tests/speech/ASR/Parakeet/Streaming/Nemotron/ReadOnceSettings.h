#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/Environment.h"

namespace tesselaudio::multilingualtest {

// What a setting read once per process must be in this process: `unset` without the variable,
// else the table's row for its value (a failure for a value the table does not know).
template <typename Value>
Value expectedSetting(const char* variable, const std::map<std::string, Value>& table, Value unset) {
  const auto value = platform::Environment::value(variable);
  if (!value) return unset;
  const auto row = table.find(*value);
  if (row == table.end()) {
    ADD_FAILURE() << "no expectation for " << variable << "=\"" << *value << "\"";
    return unset;
  }
  return row->second;
}

}  // namespace tesselaudio::multilingualtest
