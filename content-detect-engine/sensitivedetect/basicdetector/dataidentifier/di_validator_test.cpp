// Table-driven tests of the validators, one table per family, run through the factory so
// that each id is checked to answer with its own kind.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_masking.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator_detail.h"

namespace sarvo::dataidentifier {
namespace {

struct ValidateCase {
  int64_t id;
  std::string_view value;
  bool want;
};

void RunValidateTable(const std::vector<ValidateCase>& table) {
  for (const ValidateCase& c : table) {
    const DataIdentifierValidator* v = GetInstance().Find(c.id);
    ASSERT_NE(v, nullptr) << "id " << c.id;
    EXPECT_EQ(v->Validate(c.value), c.want) << "id " << c.id << " value \"" << c.value << "\"";
  }
}

struct MaskCase {
  int64_t id;
  std::string_view raw;
  std::string_view want;
  std::string_view error;  // empty: no error expected
};

void RunMaskTable(const std::vector<MaskCase>& table) {
  for (const MaskCase& c : table) {
    const DataIdentifierValidator* v = GetInstance().Find(c.id);
    ASSERT_NE(v, nullptr) << "id " << c.id;
    Masked m = v->DataMasking(c.raw);
    EXPECT_EQ(m.text, c.want) << "id " << c.id << " raw \"" << c.raw << "\"";
    if (c.error.empty()) {
      EXPECT_FALSE(m.error.has_value()) << "id " << c.id << " raw \"" << c.raw << "\"";
    } else {
      ASSERT_TRUE(m.error.has_value()) << "id " << c.id << " raw \"" << c.raw << "\"";
      EXPECT_EQ(m.error->text(), c.error) << "id " << c.id;
    }
  }
}

constexpr std::string_view kLen15 = "身份证号码长度必须为15位";
constexpr std::string_view kLen18 = "身份证号码长度必须为18位";

// ---- The factory ----

TEST(ValidatorFactory, RegistersExactlyTheKnownIds) {
  std::set<int64_t> want;
  for (int64_t id = 1; id <= 34; ++id) {
    if (id != 20) want.insert(id);
  }
  for (int64_t id = 41; id <= 46; ++id) want.insert(id);
  for (int64_t id = 51; id <= 85; ++id) want.insert(id);
  for (int64_t id = 201; id <= 206; ++id) want.insert(id);
  for (int64_t id = 211; id <= 215; ++id) want.insert(id);
  for (int64_t id = 221; id <= 230; ++id) want.insert(id);
  ASSERT_EQ(want.size(), 95u);
  std::set<int64_t> got;
  for (const auto& [id, validator] : GetInstance().products()) {
    got.insert(id);
    EXPECT_NE(validator, nullptr);
  }
  EXPECT_EQ(got, want);
  for (int64_t id : {-1, 0, 20, 35, 40, 47, 50, 86, 200, 207, 210, 216, 220, 231, 1000}) {
    EXPECT_EQ(GetInstance().Find(id), nullptr) << id;
  }
}

TEST(ValidatorFactory, ConcurrentFirstUseYieldsOneInstance) {
  std::vector<const DataIdentifierValidatorFactory*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &GetInstance(); });
  }
  for (auto& t : threads) t.join();
  for (auto* f : seen) EXPECT_EQ(f, seen[0]);
}

// ---- Division codes ----

TEST(DivisionCode, TableAndLength) {
  struct Case {
    std::string_view value;
    bool want;
  } cases[] = {
      {"110101", true},  {"110201", true},  {"110301", false}, {"130190", true}, {"139000", true},
      {"139100", false}, {"460000", true},  {"460400", false}, {"513900", true}, {"517000", true},
      {"517100", false}, {"622100", true},  {"622200", false}, {"654300", true}, {"654400", false},
      {"710101", false}, {"810101", false}, {"820101", false}, {"11010", false}, {"1101", false},
      {"1a0101", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasAdministrativeDivisionCode(c.value), c.want) << c.value;
  }
}

// ---- Identity cards (ids 1, 2, 3 and the driving licence 212) ----

TEST(IdentityCardValidators, CheckCharacterDatesAndDivisions) {
  RunValidateTable({
      // The worked example of the 18-character number, check character X.
      {2, "11010519491231002X", true},   {2, "11010519491231002x", true},
      {2, "110105194912310021", false},  // wrong check character
      {2, "110105214912310025", false},  // century 21
      {2, "110105164912310022", false},  // century 16
      {2, "110105170001010011", true},   // century 17
      {2, "110105200001010016", true},   // century 20
      {2, "110105194900000024", true},   // month 00 and day 00 pass
      {2, "110105194902310026", true},   // 31 February passes
      {2, "110105194913310021", false},  // month 13
      {2, "110105194912320025", false},  // day 32
      {2, "710105194912310021", false},  // 71 is no province of the table
      {2, "810105194912310025", false},  {2, "820105194912310027", false},
      {2, "110305194912310020", false},  // prefecture 03 of province 11
      {2, "460000198001010019", true},   // prefecture 00 of province 46
      {2, "65440019800101001X", false},  {2, "11010519491231002", false},
      {2, "11010519491231002X1", false}, {1, "110105491231002", true},
      {1, "110105490031002", true},      {1, "110105491331002", false},  // month 13
      {1, "110105491232002", false},                                     // day 32
      {1, "110305491231002", false},     {1, "11010519491231002X", false},
      {3, "11010519491231002X", true},   {3, "110105491231002", true},
      {3, "110105194912310021", false},  {3, "1101054912310", false},
      {212, "11010519491231002X", true}, {212, "110105491231002", true},
      {212, "110305491231002", false},
  });
}

TEST(IdentityCardValidators, Masking) {
  RunMaskTable({
      {2, "110105194912310016", "110105******0016", ""},
      {2, "11010519491231002X", "110105******002X", ""},  // the check character is kept
      {2, "11010519491231002x", "110105******002x", ""},
      {2, "110105 19491231 002X", "110105 19491231 002X", kLen18},
      {1, "110105491231002", "110105******002", ""},
      {1, "1101054912310021", "1101054912310021", kLen15},
      {3, "110105194912310016", "110105******0016", ""},
      {3, "110105491231002", "110105******002", ""},  // the 15 masking after the 18 one failed
      {3, "1101054912310", "1101054912310", kLen15},
      {3, "11010519491231002X", "110105******002X", ""},
      {212, "110105194912310016", "110105******0016", ""},
      {212, "110105491231002", "110105******002", ""},
      {212, "11010549123100", "11010549123100", kLen15},
      {212, "11010519491231002x", "110105******002x", ""},
      {204, "11010519491231002X01", "110105******002X01", ""},
  });
}

// ---- Passports and regional identity cards (ids 4 to 14) ----

TEST(DocumentValidators, PassportsAndRegionalCards) {
  RunValidateTable({
      // ICAO Doc 9303 specimen document number with its check digit.
      {4, "L898902C<3", true},
      {4, "l898902c<3", true},
      {4, "L898902C<4", false},
      {4, "anything9", true},  // any 9-character value
      {4, "L898902C", false},
      {4, "L898902C<33", false},
      {6, "L898902C<3", true},
      {8, "L898902C<3", true},
      {10, "L898902C<3", true},
      {10, "L898902C<0", false},
      // Hong Kong: A123456(3); remainder 1 needs "A", remainder 0 needs "0".
      {5, "A1234563", true},
      {5, "a1234563", false},
      {5, "A1234564", false},
      {5, "A000002A", true},
      {5, "A000002a", false},
      {5, "A0000070", true},
      {5, "AB1234563", false},
      {7, "12345679", true},
      {7, "12345670", false},
      {7, "A1234563", false},
      // Taiwan: the published example A123456789.
      {9, "A123456789", true},
      {9, "A123456788", false},
      {9, "a123456789", false},
      {9, "A12345678", false},
      // Korea: (11 - remainder) modulo 10, remainders 0 and 1 included.
      {11, "8701011234561", true},
      {11, "8701011000041", true},
      {11, "8701011000020", true},
      {11, "8701011000021", false},
      {11, "8713011234561", false},  // month 13
      {11, "8702301234561", false},  // 30 February
      // Singapore: S and T take one table, F, G and others the other; T and G add 4.
      {12, "S1234567D", true},
      {12, "T1234567J", true},
      {12, "F1234567N", true},
      {12, "G1234567X", true},
      {12, "M1234567N", true},
      {12, "S1234567J", false},
      {12, "S1234567d", false},
      // Switzerland: 756.9217.0769.85.
      {13, "7569217076985", true},
      {13, "7569217076986", false},
      {13, "756921707698", false},
      // Spain: 12345678Z; a 10-character value ignores its first character.
      {14, "12345678Z", true},
      {14, "X12345678Z", true},
      {14, "12345678z", false},
      {14, "12345678A", false},
  });
}

TEST(NationalNumberValidators, ChecksAndLengths) {
  RunValidateTable({
      // NHS modulus 11 (943 476 5919).
      {15, "9434765919", true},
      {15, "9434765918", false},
      {15, "943476591", false},
      // US social security numbers.
      {17, "123456788", true},
      {17, "123456789", false},
      {17, "123450789", false},  // any zero
      {17, "666123456", false},
      {17, "773123456", false},
      {17, "772123456", true},
      {17, "12345678", false},
      // Canadian social insurance number 046 454 286 (Luhn).
      {18, "046454286", true},
      {18, "046454287", false},
      // Australian tax file numbers of 9 and 8 digits.
      {19, "123456782", true},
      {19, "123456783", false},
      {19, "10000006", true},
      {19, "1234567", false},
  });
}

TEST(PersonalDataValidators, MobileNumbers) {
  RunValidateTable({
      {28, "13812345678", true},
      {28, "14312345678", false},  // 143 is no listed prefix
      {28, "15412345678", false},
      {28, "19912345678", true},
      {28, "8613812345678", true},  // 13 digits, 86 then 138
      {28, "86138123456", true},    // 11 digits beginning 86: characters 3 to 5 count
      {28, "86143123456", false},
      {28, "1381234567890", true},  // 13 digits not beginning 86: characters 1 to 3
      {28, "1381234567", false},
      {28, "138123456789", false},
  });
}

TEST(PersonalDataValidators, AcceptEveryValue) {
  for (int64_t id : {16, 21, 22, 23, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34}) {
    RunValidateTable({{id, "", true}, {id, "x", true}, {id, "\xff any text", true}});
  }
}

TEST(PersonalDataValidators, Masking) {
  RunMaskTable({
      {28, "13812345678", "138******5678", ""},
      {28, "138-1234-5678", "138******5678", ""},
      {28, "8613812345678", "861******345678", ""},
      {29, "010-62345678", "010-6******", ""},
      {29, "0755 82345678 ext 1", "0755 8******", ""},
      {29, "01062345678", "01062345678", ""},  // no separator: unmasked
      {30, "广东省深圳市南山区科技园路1号", "广东省深圳市南山区***************", ""},
      {30, "北京市海淀区中关村大街27号", "北京市海淀区***************", ""},
      {30, "深圳市南山区科技园", "深圳市南山区科技园", ""},
      {31, "john.doe@example.com", "j******@example.com", ""},
      {31, "a@b@example.com", "a******@example.com", ""},
      {31, "@example.com", "@example.com", ""},
      {4, "L898902C<3", "L898902C<3", ""},
      {32, "192.168.0.1", "192.168.0.1", ""},
  });
}

// ---- Securities and financial codes (ids 41 to 46) ----

TEST(FinancialCodeValidators, SecuritiesRoutingAndSwift) {
  RunValidateTable({
      // ISIN: Apple, BAE Systems, and one with letters in places 3 to 11.
      {41, "US0378331005", true},
      {41, "GB0002634946", true},
      {41, "AU0000XVGZA3", true},
      {41, "US0378331006", false},
      {41, "us0378331005", false},
      {41, "US037833100A", false},
      {41, "US03783310-5", false},
      {41, "US037833100", false},
      // CUSIP: Apple (check digit 0) and Alphabet (a letter in place 6).
      {42, "037833100", true},
      {42, "38259P508", true},
      {42, "38259P509", false},
      {42, "38259p508", false},
      {42, "A37833100", false},  // a letter among the first four
      {42, "03783310", false},
      // SEDOL: BAE Systems and one with letters.
      {43, "0263494", true},
      {43, "B0YBKJ7", true},
      {43, "0263495", false},
      {43, "B0YBKJA", false},
      {43, "b0YBKJ7", false},
      // ABA routing numbers and the prefix ranges.
      {44, "011000015", true},
      {44, "021000021", true},
      {44, "021000022", false},
      {44, "131000005", true},   // prefix 13
      {44, "151000001", true},   // prefix 15
      {44, "161000004", false},  // prefix 16
      {44, "801000005", true},   // prefix 80
      {44, "811000008", false},  // prefix 81
      {44, "091000006", true},   // prefix 09
      {44, "191000003", false},  // prefix 19
      // SWIFT codes of listed banks and regions; 45 answers as 46.
      {46, "BKCHCNBJ", true},
      {46, "BKCHCNBJ300", true},
      {46, "ICBKHK??", true},
      {46, "BKCHUSBJ", false},
      {46, "BKCHcnBJ", false},
      {46, "bkchCNBJ", false},
      {46, "BKCHCNBJ3", false},
      {46, "BKCHCNBJ30", false},
      {46, "XXXXCNBJ", false},
      {46, "    CNBJ", true},
      {45, "BKCHCNBJ", true},
      {45, "BOFAUS3N", false},
  });
}

// ---- Bank cards (ids 51 to 85) ----

TEST(BankCardValidators, BrandsLengthsAndIdentityCards) {
  RunValidateTable({
      // Published test card numbers.
      {51, "4111111111111111", true},
      {51, "5555555555554444", true},
      {51, "378282246310005", true},
      {51, "6011111111111117", true},
      {51, "30569309025904", true},
      {51, "3530111333300000", true},
      {51, "2221000000000009", true},
      {51, "4222222222222", true},
      {51, "6200000000000005", true},
      {51, "4111111111111112", false},   // Luhn fails
      {51, "622922000006", false},       // 12 characters never pass
      {51, "2231000000000007", true},    // 2231 fits the brand rule
      {51, "2230000000000008", false},   // 2230 does not
      {51, "41111111111111113", false},  // 17 digits beginning 4
      // 18 digits, Luhn-valid and a valid identity card number.
      {51, "620529199001010005", false},
      {52, "620529199001010005", false},
      {58, "620529199001010005", true},  // issuer prefix 620529
      {52, "622922000006", true},        // 12 characters pass the UnionPay rule
      {52, "6200000000000005", true},
      {52, "4111111111111111", false},
      {52, "62000000000000051111", false},
      {61, "622922000006", true},
      {61, "622922000007", false},
      {61, "62292200000", false},
      {67, "4111111111111111", true},
      {67, "620529199001010005", false},
  });
}

TEST(BankCardValidators, IssuerPrefixesOfEveryWidth) {
  // Each value carries one listed prefix and is completed to pass the Luhn test.
  RunValidateTable({
      {53, "9558000000000007", true},     // 4 digits
      {53, "9558000000000008", false},    // Luhn fails
      {53, "955800000007", true},         // 12 characters
      {53, "9558000000000000008", true},  // 19 characters
      {53, "5309800000000000", true},     // 5 digits
      {53, "4111111111111111", false},    // no listed prefix
      {54, "1030000000000002", true},     // 3 digits
      {56, "4367421930000002", true},     // 9 digits
      {70, "6223097910000003", true},     // 10 digits
      {60, "3030000000000008", true},     // 3 digits
      {63, "9688090000000001", true},
      {64, "3568680000000007", true},
      {85, "6283920000000004", true},
      {85, "6283930000000003", false},
  });
}

TEST(BankCardValidators, PrefixTablesAreSortedAndComplete) {
  struct Count {
    int id;
    size_t width;
    size_t count;
  } counts[] = {
      {53, 4, 1},  {53, 5, 2},  {53, 7, 2},  {53, 8, 15}, {54, 3, 1},
      {54, 5, 7},  {56, 9, 2},  {57, 8, 4},  {58, 6, 43}, {58, 8, 6},
      {64, 6, 32}, {65, 6, 42}, {70, 10, 9}, {76, 6, 1},  {81, 5, 1},
  };
  for (const Count& c : counts) {
    size_t found = 0;
    for (const auto& g : detail::IssuerGroups(c.id)) {
      if (g.width == c.width) found = g.prefixes.size();
    }
    EXPECT_EQ(found, c.count) << c.id << " width " << c.width;
  }
  for (int id = 53; id <= 85; ++id) {
    if (id == 67) {
      EXPECT_TRUE(detail::IssuerGroups(id).empty());
      continue;
    }
    ASSERT_FALSE(detail::IssuerGroups(id).empty()) << id;
    for (const auto& g : detail::IssuerGroups(id)) {
      EXPECT_TRUE(std::is_sorted(g.prefixes.begin(), g.prefixes.end())) << id;
      for (std::string_view p : g.prefixes) EXPECT_EQ(p.size(), g.width) << id << " " << p;
    }
  }
}

// Every 6-digit prefix of the shared issuer data file is in its issuer's table.
TEST(BankCardValidators, PrefixTablesHoldTheDataFile) {
  std::ifstream in(std::string(SARVO_SHARED_DIR) + "/data/bank-card-issuer-prefixes.tsv");
  if (!in) GTEST_SKIP() << "shared data not present";
  std::string line;
  std::getline(in, line);  // header
  size_t rows = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, issuer, prefix;
    std::getline(fields, id, '\t');
    std::getline(fields, issuer, '\t');
    std::getline(fields, prefix, '\t');
    bool found = false;
    for (const auto& g : detail::IssuerGroups(std::stoi(id))) {
      if (g.width == 6 &&
          std::binary_search(g.prefixes.begin(), g.prefixes.end(), std::string_view(prefix))) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << id << " " << prefix;
    ++rows;
  }
  EXPECT_GT(rows, 1000u);
}

TEST(BankCardValidators, Masking) {
  RunMaskTable({
      {51, "4111111111111111", "4111******1111", ""},
      {51, "6222021234567890123", "6222******0123", ""},
      {51, "12345678", "12345678", ""},
      {51, "123456789", "1234******6789", ""},
      // Written in groups: masked as the same number without separators.
      {51, "4111 1111 1111 1111", "4111******1111", ""},
      {51, "4111-1111-1111-1111", "4111******1111", ""},
      {52, "6222 0212 3456 7890 123", "6222******0123", ""},
      {53, "6222-0212 3456-7890123", "6222******0123", ""},
      {51, "1234 5678", "1234 5678", ""},                        // eight digits in all stay
      {51, "1234  5678 9012 3456", "1234  5678******3456", ""},  // two blanks part numbers
      {51, "1234 5678 -9012", "1234 5678 -9012", ""},
      {51, "4111111111111111 2222", "4111******1111 2222", ""},  // a group of nine or more
      {51, "pay 4111 1111 1111 1111.", "pay 4111******1111.", ""},
      {53, "4111111111111111 and 6222021234567890123", "4111******1111 and 6222******0123", ""},
      {85, "6283920000000004", "6283******0004", ""},
      {52, "622922000006", "6229******0006", ""},
      {41, "US0378331005", "US0378331005", ""},
      // Bytes that are not UTF-8 stay as they are around a masked run.
      {51,
       "\xff"
       "4111111111111111\xfe",
       "\xff"
       "4111******1111\xfe",
       ""},
  });
}

TEST(Masking, PatternsAreTheFixedOnes) {
  EXPECT_EQ(detail::MaskPattern(detail::MaskKind::kAddress).size(), 364u);
  EXPECT_EQ(detail::MaskPattern(detail::MaskKind::kCard), R"((\d{4})\d+(\d{4}))");
  EXPECT_EQ(detail::MaskReplacement(detail::MaskKind::kAddress), "$1***************");
}

// ---- Organisation codes (ids 201 to 204) ----

TEST(OrganisationCodeValidators, Checks) {
  RunValidateTable({
      {201, "91350100M000100Y43", true},
      {201, "91350100M000100Y44", false},
      {201, "91350100m000100Y43", false},  // lower-case letter
      {201, "14350100M000100Y43", false},  // 1 followed by 4
      {201, "21350100M000100Y43", false},
      {201, "913501H0M000100Y4A", true},
      {201, "913501I0M000100Y4A", false},  // I is not in the code alphabet
      {201, "91710100M000100Y43", false},  // no such division
      {201, "91350100M000100Y4", false},
      {202, "110108000000008", true},
      {202, "110108000000009", false},
      {202, "100000000000006", true},   // begins 10: no division check
      {202, "119900000000004", false},  // begins 11: division 1199 is checked
      {202, "109900000000001", true},   // begins 10: the same digits pass
      {203, "D2143569X", true},
      {203, "D2143569x", false},
      {203, "D21435691", false},
      {203, "M000100Y4", true},
      {203, "PDY00001Z", true},  // PDY and 00001 to 99999: no check character
      {203, "PDY99999?", true},
      {203, "PDY000000", false},  // PDY 00000 takes the weighted check
      {203, "PDY000001", true},
      {203, "d2143569X", false},
      {204, "110105D2143569X", true},     // division code and organisation code
      {204, "11010519491231002X", true},  // an 18-character identity number
      {204, "11010519491231002X12", true},
      {204, "110105491231002", true},
      {204, "110305491231002", false},
      {204, "11010549123100", false},
      {204, "110105D2143569X123456", false},
  });
  RunMaskTable({
      {204, "11010519491231001612", "110105******001612", ""},
      {204, "110105194912310016", "110105******0016", ""},
      {204, "110105491231002", "110105******002", ""},
      {204, "110105D2143569X", "110105D2143569X", ""},
      {201, "91350100M000100Y43", "91350100M000100Y43", ""},
  });
}

// ---- Vehicles and plates (ids 211 to 215) ----

TEST(VehicleValidators, VinAndPlates) {
  RunValidateTable({
      {211, "1M8GDM9AXKP042788", true},  // remainder 10: X
      {211, "1M8GDM9AxKP042788", false},
      {211, "1m8gdm9aXkp042788", true},  // letters count alike in either case
      {211, "11111111111111111", true},
      {211, "1HGCM82633A004352", true},
      {211, "1HGCM82643A004352", false},
      {211, "1HGCM8263", false},
      {211, "1IOQ56786ABCDEFGH", true},  // I and O count 0, Q counts 8
      {211, "100856786ABCDEFGH", true},
      {211, "1IOQ56785ABCDEFGH", false},
      {213, "京A12345", true},
      {213, "京a12345", true},
      {213, "京I12345", false},
      {213, "台A12345", false},
      {213, "京A12", false},  // 6 bytes
      {213, "粤Z1234港", true},
      {213, "使101123", true},
      {213, "使260123", false},
      {213, "领318ABC", true},
      {213, "101123使", true},
      {213, "260123使", false},
      {213, "A01123使", false},
      {214, "anything", true},
      {215, "", true},
  });
}

TEST(VehicleValidators, DiplomaticPlates) {
  struct Case {
    std::string_view value;
    bool want;
  } cases[] = {
      {"使101123", true},  {"使259ABC", true},  {"使300123", true},   {"使318123", true},
      {"使319123", false}, {"使100123", false}, {"使1a1123", false},  {"领2591234", false},
      {"123456789", true}, {"300xxxxxx", true}, {"31A456789", false}, {"京A123456", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasDiplomaticLicensePlateNumber(c.value), c.want) << c.value;
  }
}

// ---- Devices (ids 221 to 227) ----

TEST(DeviceValidators, ImeiAndImsi) {
  RunValidateTable({
      {221, "356938035643809", true},
      {221, "356938035643808", false},
      {221, "490154203237518", false},  // Luhn-valid but reporting body 49
      {221, "860000000000009", true},
      {221, "010000000000008", true},
      {221, "35693803564380", false},
      {222, "460001234567890", true},
      {222, "460991234567890", true},
      {222, "460301234567890", false},
      {222, "466921234567890", true},
      {222, "454991234567890", true},
      {222, "310001234567890", false},
      {222, "46000123456789", false},
      {223, "", true},
      {227, "-91.5", true},
  });
}

// ---- Dates (ids 228 to 230) ----

TEST(DateValidators, DatesAndDateTimes) {
  RunValidateTable({
      {229, "20240229", true},
      {229, "20230229", true},  // 29 February in every year
      {229, "20240230", false},
      {229, "18991231", false},
      {229, "19000101", true},
      {229, "20241301", false},
      {229, "20240100", false},
      {229, "20240431", false},
      {229, "20241231", true},
      {229, "2024131", true},   // month 1, day 31 in the second reading
      {229, "2024020", false},  // fails both readings
      {229, "2024121", true},
      {229, "2024230", false},  // month 2, day 30
      {229, "2024431", false},
      {229, "202411", true},
      {229, "202401", false},
      {229, "202410", false},
      {229, "20241", false},
      {229, "202412311", false},
      {228, "20240229 12:00", true},
      {228, "2024022912", true},
      {228, "20240230", false},  // 8 characters are too few
      {228, "18990101 00:00", false},
      {228, "20241301 00:00:00", false},
      {230, "25:99", true},
  });
}

}  // namespace
}  // namespace sarvo::dataidentifier
