// The fuzz targets take the conversation readers without the application around them: what those
// readers log goes nowhere, and the application's log thread and file stay out of the build.
#include "app/Model/AppLog.h"

namespace veltovoice::AppLog {

void info(std::string_view) {}
void error(std::string_view) {}
std::string describe(const std::exception& error) { return error.what(); }

}  // namespace veltovoice::AppLog
