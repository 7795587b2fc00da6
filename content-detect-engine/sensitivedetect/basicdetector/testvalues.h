// Made-up values and expressions shared by the detector tests and benchmarks.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTVALUES_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTVALUES_H_

#include <functional>
#include <random>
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

// Common Chinese characters, one string each.
inline const std::vector<std::string>& HanPool() {
  static const std::vector<std::string> pool = [] {
    const std::string chars =
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下"
        "过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都"
        "两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重"
        "新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想"
        "已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知"
        "较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处理府研";
    std::vector<std::string> out;
    for (size_t i = 0; i + 3 <= chars.size(); i += 3) out.push_back(chars.substr(i, 3));
    return out;
  }();
  return pool;
}

// Chinese words, ASCII words and numbers in lines of about 80 bytes; every insert_every
// pieces (when > 0) the next value of insert() instead.
inline std::string MakeProse(size_t bytes, int insert_every,
                             const std::function<std::string()>& insert) {
  std::mt19937 rng(42);
  const auto& han = HanPool();
  const std::vector<std::string> ascii = {"the", "report", "data",   "file",  "user",
                                          "id",  "value",  "system", "total", "config"};
  std::string text;
  text.reserve(bytes + 128);
  size_t line = 0;
  long piece = 0;
  while (text.size() < bytes) {
    const size_t before = text.size();
    ++piece;
    if (insert_every > 0 && piece % insert_every == 0) {
      text += insert() + " ";
    } else {
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          text += ascii[rng() % ascii.size()] + " ";
          break;
        case 3:
          text += std::to_string(rng() % 100000) + " ";
          break;
        default:
          for (int k = 0, n = 2 + static_cast<int>(rng() % 4); k < n; ++k) {
            text += han[rng() % han.size()];
          }
          text += "，";
      }
    }
    line += text.size() - before;
    if (line > 80) {
      text += "\n";
      line = 0;
    }
  }
  // Cut at the last line end before the size.
  text.resize(text.rfind('\n', bytes) + 1);
  return text;
}

}  // namespace sarvo::basicdetector::testing

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTVALUES_H_
