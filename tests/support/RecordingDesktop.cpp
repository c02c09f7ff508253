/*
 * Test doubles for desktop services and the clipboard. Each desktop request appends one line to
 * `calls`, file and folder requests answer with `launcher`, and the clipboard keeps only the
 * latest text.
 */
#include "tests/support/RecordingDesktop.h"

namespace testsupport {

bool RecordingDesktop::showFileSelected(const std::filesystem::path& file) {
  calls.push_back("show " + file.string());
  return launcher;
}

bool RecordingDesktop::openFolder(const std::filesystem::path& folder) {
  calls.push_back("open " + folder.string());
  return launcher;
}

void RecordingDesktop::openAddress(const std::string& address) { calls.push_back("address " + address); }

void MemoryClipboard::setText(const std::string& text) { this->text = text; }

}  // namespace testsupport
