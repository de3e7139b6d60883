#pragma once
#include <cstdlib>
#include <string>

namespace lumora::test {

// Makes a self-signed EC certificate and its key with the openssl tool, valid
// for `altName` (e.g. "IP:127.0.0.1"); false when it could not be made.
inline bool makeTestCertificate(const std::string& cert, const std::string& key, const std::string& altName) {
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                           "/CN=lumora-test -addext subjectAltName=" +
                           altName + " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  return std::system(make.c_str()) == 0;
}

}  // namespace lumora::test
