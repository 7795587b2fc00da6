// Test support: finding a python3 that has the peer readers (olefile, xlrd) and running it.
#ifndef SARVO_OFFICE_PARSE_OLE2_TESTDATA_PEER_H_
#define SARVO_OFFICE_PARSE_OLE2_TESTDATA_PEER_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sarvo::cfb_testing {

// The shared corpus directory: $SARVO_SHARED_DIR when set, else the build's default.
inline std::string SharedDir() {
  const char* env = std::getenv("SARVO_SHARED_DIR");
  return env && *env ? env : SARVO_SHARED_DIR;
}

// The first of python3 and /usr/bin/python3 that imports `modules` (e.g. "olefile, xlrd"),
// or an empty text when none does.
inline std::string PeerPython(const std::string& modules) {
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    const std::string cmd = std::string(candidate) + " -c 'import " + modules + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return candidate;
  }
  return "";
}

// The standard output of a shell command.
inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Bytes as lower-case hexadecimal.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace sarvo::cfb_testing

#endif  // SARVO_OFFICE_PARSE_OLE2_TESTDATA_PEER_H_
