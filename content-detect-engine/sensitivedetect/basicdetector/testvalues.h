// Made-up values and expressions shared by the detector tests and benchmarks.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTVALUES_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTVALUES_H_

#include <string>
#include <vector>

namespace sarvo::basicdetector::testing {

// Appends a Luhn check digit to body.
inline std::string WithLuhn(std::string body) {
  for (char d = '0'; d <= '9'; ++d) {
    std::string v = body + d;
    int total = 0;
    bool twice = false;
    for (size_t i = v.size(); i-- > 0; twice = !twice) {
      int x = v[i] - '0';
      if (twice) x = x * 2 > 9 ? x * 2 - 9 : x * 2;
      total += x;
    }
    if (total % 10 == 0) return v;
  }
  return body + '0';
}

// Appends the identity card check character to a 17-digit body.
inline std::string WithIdCheck(std::string body) {
  static constexpr int kW[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) sum += (body[i] - '0') * kW[i];
  return body + "10X98765432"[sum % 11];
}

// Twenty expressions of the kinds administrators write: numbers, addresses, markings, keys.
inline const std::vector<std::string>& SampleRegexps() {
  static const std::vector<std::string> r = {
      "1[3-9][0-9]{9}",
      "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}",
      "[1-9][0-9]{5}(19|20)[0-9]{2}(0[1-9]|1[0-2])(0[1-9]|[12][0-9]|3[01])[0-9]{3}[0-9Xx]",
      "(25[0-5]|2[0-4][0-9]|1?[0-9]{1,2})(\\.(25[0-5]|2[0-4][0-9]|1?[0-9]{1,2})){3}",
      "(19|20)[0-9]{2}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])",
      "https?://[A-Za-z0-9./?=&_-]+",
      "(绝密|机密|秘密)★",
      "6[0-9]{15,18}",
      "[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}",
      "password\\s*[:=]\\s*\\S+",
      "内部资料",
      "[京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼][A-Z][A-Z0-9]{5}",
      "-----BEGIN [A-Z ]+-----",
      "(?i)api[_-]?key\\s*[:=]\\s*[a-z0-9]{16,}",
      "AKIA[0-9A-Z]{16}",
      "[0-9]{3}-[0-9]{2}-[0-9]{4}",
      "客户名单",
      "合同编号[:：]?[A-Z0-9]{8,}",
      "(?m)^Subject:.*$",
      "工资.{0,6}[0-9]{4,}",
  };
  return r;
}

}  // namespace sarvo::basicdetector::testing

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTVALUES_H_
