// The validators of data identifiers: the contract that confirms and masks a value of one
// kind (identity documents, personal data, securities, bank cards, organisation, vehicle,
// device and date codes), the 95 validator types and the process-wide factory by id.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_VALIDATOR_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_VALIDATOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::dataidentifier {

// What a masking gives: the text to report in place of the value and, when the masking
// failed, its error (the text is then the value unchanged).
struct Masked {
  std::string text;
  std::optional<Error> error;
};

// The contract of every validator. A value is a byte string and its length in bytes is
// value.size(); positions count bytes. Validators keep no state and write no message: one
// instance serves every rule and every thread at once.
class DataIdentifierValidator {
 public:
  virtual ~DataIdentifierValidator() = default;

  // The text to report for a raw matched value.
  virtual Masked DataMasking(std::string_view value) const = 0;

  // True when the normalised value is a valid value of the validator's kind.
  virtual bool Validate(std::string_view value) const = 0;
};

// The process-wide table from validator id to validator.
class DataIdentifierValidatorFactory {
 public:
  // Registers one validator under each known id (creating the map if it has none).
  void Build();

  // The validator registered under id, or nullptr for an unknown id.
  const DataIdentifierValidator* Find(int64_t id) const;

  const std::map<int64_t, std::unique_ptr<DataIdentifierValidator>>& products() const {
    return products_;
  }

 private:
  std::map<int64_t, std::unique_ptr<DataIdentifierValidator>> products_;
};

// The single factory, built exactly once on first use (safe when first called from several
// threads at once) and never changed afterwards.
const DataIdentifierValidatorFactory& GetInstance();

// True when value has at least 6 bytes and its first four form a province and prefecture
// code of the national administrative division table.
bool hasAdministrativeDivisionCode(std::string_view value);

// True when value is a 9-byte diplomatic or consular plate: three digits, or 使 / 领 and
// three digits, in the ranges 101-259 or 300-318.
bool hasDiplomaticLicensePlateNumber(std::string_view value);

// The Luhn test of ISO/IEC 7812-1 over the digit values (byte minus 48, modulo 256) of
// every byte of digits.
bool LuhnCheck(std::string_view digits);

namespace detail {

// Validators whose masking returns the value unchanged.
class UnmaskedValidator : public DataIdentifierValidator {
 public:
  Masked DataMasking(std::string_view value) const override { return {std::string(value), {}}; }
};

// Validators whose kind has no check of its own: the rule's pattern alone decides.
class AcceptAllValidator : public UnmaskedValidator {
 public:
  bool Validate(std::string_view) const override { return true; }
};

// Validators that mask bank card numbers (every run of 9 or more digits keeps its first and
// last four).
class CardMaskedValidator : public DataIdentifierValidator {
 public:
  Masked DataMasking(std::string_view value) const override;
};

}  // namespace detail

#define SARVO_DI_VALIDATOR(Name)                          \
  class Name final : public detail::UnmaskedValidator {   \
   public:                                                \
    bool Validate(std::string_view value) const override; \
  }
#define SARVO_DI_ACCEPT_ALL(Name) \
  class Name final : public detail::AcceptAllValidator {}
#define SARVO_DI_MASKING_VALIDATOR(Name)                       \
  class Name final : public DataIdentifierValidator {          \
   public:                                                     \
    Masked DataMasking(std::string_view value) const override; \
    bool Validate(std::string_view value) const override;      \
  }
#define SARVO_DI_CARD_VALIDATOR(Name)                     \
  class Name final : public detail::CardMaskedValidator { \
   public:                                                \
    bool Validate(std::string_view value) const override; \
  }

// ---- Identity documents and personal data (ids 1 to 34) ----
SARVO_DI_MASKING_VALIDATOR(ValidatorIdCard15);              // 1
SARVO_DI_MASKING_VALIDATOR(ValidatorIdCard18);              // 2
SARVO_DI_MASKING_VALIDATOR(ValidatorSocialSecurityNumber);  // 3
SARVO_DI_VALIDATOR(ValidatorPassport);                      // 4
SARVO_DI_VALIDATOR(ValidatorIdCardHK);                      // 5
SARVO_DI_VALIDATOR(ValidatorPassportHK);                    // 6
SARVO_DI_VALIDATOR(ValidatorIdCardMacao);                   // 7
SARVO_DI_VALIDATOR(ValidatorPassportMacao);                 // 8
SARVO_DI_VALIDATOR(ValidatorIdCardTaiwan);                  // 9
SARVO_DI_VALIDATOR(ValidatorPassportTaiwan);                // 10
SARVO_DI_VALIDATOR(ValidatorIdCardSouthKoreaKRRN);          // 11
SARVO_DI_VALIDATOR(ValidatorIdCardSingaporeNRIC);           // 12
SARVO_DI_VALIDATOR(ValidatorIdCardSwitzerlandAHV);          // 13
SARVO_DI_VALIDATOR(ValidatorIdCardSpainDNI);                // 14
SARVO_DI_VALIDATOR(ValidatorMedicalUkNHS);                  // 15
SARVO_DI_ACCEPT_ALL(ValidatorMedicalUsaNDC);                // 16
SARVO_DI_VALIDATOR(ValidatorSocialSecurityNumberUsa);       // 17
SARVO_DI_VALIDATOR(ValidatorSocialSecurityNumberCanada);    // 18
SARVO_DI_VALIDATOR(ValidatorTaxAustralianTFN);              // 19
SARVO_DI_ACCEPT_ALL(ValidatorGendor);                       // 21
SARVO_DI_ACCEPT_ALL(ValidatorEthnicGroup);                  // 22
SARVO_DI_ACCEPT_ALL(ValidatorAcademicQualification);        // 23
SARVO_DI_ACCEPT_ALL(ValidatorDegree);                       // 24
SARVO_DI_ACCEPT_ALL(ValidatorRhBloodType);                  // 25
SARVO_DI_ACCEPT_ALL(ValidatorABOBloodType);                 // 26
SARVO_DI_ACCEPT_ALL(ValidatorMaritalStatus);                // 27
SARVO_DI_MASKING_VALIDATOR(ValidatorMobilePhoneNumber);     // 28
SARVO_DI_MASKING_VALIDATOR(ValidatorLandlinePhoneNumber);   // 29
SARVO_DI_MASKING_VALIDATOR(ValidatorAddress);               // 30
SARVO_DI_MASKING_VALIDATOR(ValidatorEmailAddress);          // 31
SARVO_DI_ACCEPT_ALL(ValidatorIPv4Address);                  // 32
SARVO_DI_ACCEPT_ALL(ValidatorIPv6Address);                  // 33
SARVO_DI_ACCEPT_ALL(ValidatorMacAddress);                   // 34

// ---- Securities, financial codes and bank cards (ids 41 to 85) ----
SARVO_DI_VALIDATOR(ValidatorSecuritiesWorldwideISIN);               // 41
SARVO_DI_VALIDATOR(ValidatorSecuritiesNorthAmericaCUSIP);           // 42
SARVO_DI_VALIDATOR(ValidatorSecuritiesUkSEDOL);                     // 43
SARVO_DI_VALIDATOR(ValidatorFinancialAbaCode);                      // 44
SARVO_DI_VALIDATOR(ValidatorFinancialWorldwideSwiftCode);           // 45
SARVO_DI_VALIDATOR(ValidatorFinancialChinaSwiftCode);               // 46
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumber);                   // 51
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberUnionPay);           // 52
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberGongShang);          // 53
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberNongYe);             // 54
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberZhongGuo);           // 55
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberJianShe);            // 56
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberJiaoTong);           // 57
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberYouChu);             // 58
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberZhaoShang);          // 59
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberGuangDa);            // 60
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberXingYe);             // 61
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberMinSheng);           // 62
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberZhongXin);           // 63
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberPingAn);             // 64
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberGuangFa);            // 65
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberPuFa);               // 66
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberShenFa);             // 67
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberHuaXia);             // 68
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberHengFeng);           // 69
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberZheShang);           // 70
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberBoHai);              // 71
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberBeiJing);            // 72
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberJiangSu);            // 73
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberXiAn);               // 74
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberDaTong);             // 75
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberHaiNan);             // 76
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberHeBei);              // 77
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberJiLin);              // 78
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberNingXia);            // 79
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberNingBo);             // 80
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberZhengZhou);          // 81
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberHaErBin);            // 82
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberWuLuMuQi);           // 83
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberHuiShang);           // 84
SARVO_DI_CARD_VALIDATOR(ValidatorBankCardNumberJiangXiNongXinShe);  // 85

// ---- Organisation, vehicle, device and date codes (ids 201 to 230) ----
SARVO_DI_VALIDATOR(ValidatorUnifiedSocialCreditIdentifier);       // 201
SARVO_DI_VALIDATOR(ValidatorBusinessLicense);                     // 202
SARVO_DI_VALIDATOR(ValidatorOrganizationCodeCertificate);         // 203
SARVO_DI_MASKING_VALIDATOR(ValidatorTaxRegistrationCertificate);  // 204
SARVO_DI_ACCEPT_ALL(ValidatorPLAMilitaryOfficerIdNumber1998);     // 205
SARVO_DI_ACCEPT_ALL(ValidatorPLAMilitaryOfficerIdNumber2016);     // 206
SARVO_DI_VALIDATOR(ValidatorVehicleIdentificationNumber);         // 211
SARVO_DI_MASKING_VALIDATOR(ValidatorDriversLicenceNumber);        // 212
SARVO_DI_VALIDATOR(ValidatorLicensePlateNumber);                  // 213
SARVO_DI_ACCEPT_ALL(ValidatorNewEnergyLicensePlateNumber);        // 214
SARVO_DI_ACCEPT_ALL(ValidatorNewMilitaryLicensePlateNumber);      // 215
SARVO_DI_VALIDATOR(ValidatorIMEI);                                // 221
SARVO_DI_VALIDATOR(ValidatorIMSI);                                // 222
SARVO_DI_ACCEPT_ALL(ValidatorUUIDGUID);                           // 223
SARVO_DI_ACCEPT_ALL(ValidatorIosIDFA);                            // 224
SARVO_DI_ACCEPT_ALL(ValidatorAndriodDeviceId);                    // 225
SARVO_DI_ACCEPT_ALL(ValidatorLongitude);                          // 226
SARVO_DI_ACCEPT_ALL(ValidatorLatitude);                           // 227
SARVO_DI_VALIDATOR(ValidatorDateTime);                            // 228
SARVO_DI_VALIDATOR(ValidatorDate);                                // 229
SARVO_DI_ACCEPT_ALL(ValidatorTime);                               // 230

#undef SARVO_DI_VALIDATOR
#undef SARVO_DI_ACCEPT_ALL
#undef SARVO_DI_MASKING_VALIDATOR
#undef SARVO_DI_CARD_VALIDATOR

}  // namespace sarvo::dataidentifier

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_VALIDATOR_H_
