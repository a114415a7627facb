// The stand-in kernel's journal as lines, for tests that match on it.
#ifndef RAS_TEST_JOURNAL_H
#define RAS_TEST_JOURNAL_H

#include <string>
#include <vector>

#include "kv_control.h"

namespace journal {

inline std::vector<std::string> lines() {
  const size_t length = kvcJournal(nullptr, 0);
  std::string text(length + 1, '\0');
  kvcJournal(&text[0], text.size());
  text.resize(length);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace journal

#endif  // RAS_TEST_JOURNAL_H
