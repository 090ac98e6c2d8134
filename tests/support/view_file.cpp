/*
 * Parses viewparam.dat text into exactly ten longs and returns an empty vector on any other form.
 */
#include "view_file.h"

#include <cerrno>
#include <cstdlib>

namespace fixture {

std::vector<long> params_values(const std::string &text) {
  std::vector<long> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = at;
    if (text[at] == '-') ++at;
    const size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return {};
    errno = 0;
    const long v = std::strtol(text.substr(start, at - start).c_str(), nullptr, 10);
    if (errno == ERANGE) return {};
    out.push_back(v);
    if (at == text.size()) break;
    // For example, "1 2" goes on, while "1  2" or a trailing "2 " fails.
    if (text[at] != ' ' || at + 1 == text.size()) return {};
    ++at;
  }
  return out.size() == 10 ? out : std::vector<long>();
}

}  // namespace fixture
