// The in-memory policy model (policies with their filtration, detection and response rules),
// the scan-task records and the system configuration, shared by the store, the detectors,
// the file filters and the scan driver. Types only: loaded once, then read concurrently.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDEFINITION_POLICYDEFINITION_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDEFINITION_POLICYDEFINITION_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sarvo::policydefinition {

// ---- Rule types, as the rule_type_id columns hold them ----

// Detection rule types.
inline constexpr int64_t kDetectKeyword = 1;
inline constexpr int64_t kDetectRegexp = 2;
inline constexpr int64_t kDetectDataIdentifier = 3;
inline constexpr int64_t kDetectSecretIdentifier = 4;  // classification markings
inline constexpr int64_t kDetectSourceCode = 5;

// Filtration rule types.
inline constexpr int64_t kFilterFiletype = 1;
inline constexpr int64_t kFilterFilesize = 2;
inline constexpr int64_t kFilterFilepath = 3;

// Response rule types. Other values (2 included) are loaded and only warned about.
inline constexpr int64_t kResponseNotify = 1;
inline constexpr int64_t kResponseIncidentDb = 3;
inline constexpr int64_t kResponseIncidentRecord = 4;
inline constexpr int64_t kResponseHttpReport = 5;
inline constexpr int64_t kResponseDeleteFile = 6;

// ---- Rule keys ----
// Inside detection results a rule is known by its key: the rule id plus
// kRuleKeyStride * (detection type - 1). Rule ids 0 to kRuleKeyStride - 1 give keys that no
// other kind can produce.
inline constexpr int64_t kRuleKeyStride = 100000000;

// The key of detection rule `rule_id` of detection type `type` (1 to 5).
constexpr int64_t RuleKey(int64_t type, int64_t rule_id) {
  return rule_id + kRuleKeyStride * (type - 1);
}

// The rule id behind `key` for a rule of detection type `type`.
constexpr int64_t RuleIdFromKey(int64_t type, int64_t key) {
  return key - kRuleKeyStride * (type - 1);
}

// ---- Policy records: each holds one row of one policy database table ----
// A rule record's Id is the rule id under which it was loaded, a catalogue entry's Id the id
// under which it was looked up. A rule or catalogue id without a row is held as an empty
// record (every field empty, false or 0, Id included).

// One row of dlp_policy_inused.
struct PolicyObject {
  int64_t Id = 0;
  std::string Name;
  bool Enabled = false;
  std::string Description;

  bool operator==(const PolicyObject&) const = default;
};

// One row of dlp_detection_rule_keyword.
struct KeywordDetectRuleObject {
  int64_t Id = 0;
  std::string Name;
  std::string Description;

  bool operator==(const KeywordDetectRuleObject&) const = default;
};

// One row of dlp_keyword_list.
struct KeywordObject {
  int64_t Id = 0;
  int64_t RuleId = 0;
  std::string Keyword;  // compiled as a regular expression by the keyword detector
  int64_t Maxmatches = 0;
  bool Distinct = false;

  bool operator==(const KeywordObject&) const = default;
};

// One row of dlp_detection_rule_regexp.
struct RegexpDetectRuleObject {
  int64_t Id = 0;
  std::string Name;
  std::string Regexp;
  int64_t Maxmatches = 0;
  bool Distinct = false;
  std::string Description;

  bool operator==(const RegexpDetectRuleObject&) const = default;
};

// One row of dlp_detection_rule_secret_identifier (same columns as the regexp rule).
struct SecretIdentifierDetectRuleObject {
  int64_t Id = 0;
  std::string Name;
  std::string Regexp;
  int64_t Maxmatches = 0;
  bool Distinct = false;
  std::string Description;

  bool operator==(const SecretIdentifierDetectRuleObject&) const = default;
};

// One row of the data-identifier catalogue dlp_data_identifier_list.
struct DataIdentifierObject {
  int64_t Id = 0;
  std::string Name;
  std::string GroupName;
  int64_t ValidatorId = 0;
  std::string RegexpPcre;       // carried, not used
  std::string RegexpHyperscan;  // the pattern that finds candidate values
  int64_t NormalizerId = 0;
  std::string Description;

  bool operator==(const DataIdentifierObject&) const = default;
};

// One row of dlp_detection_rule_data_identifier; the six lists are ";"-separated texts.
struct DataIdentifierDetectRuleObject {
  int64_t Id = 0;
  std::string Name;
  DataIdentifierObject DataIdentifierId;  // the catalogue entry, copied whole
  std::string IncludeAllList;
  std::string IncludePrefixList;
  std::string IncludeSuffixList;
  std::string ExcludeAllList;
  std::string ExcludePrefixList;
  std::string ExcludeSuffixList;
  int64_t Maxmatches = 0;
  bool Distinct = false;
  std::string Description;

  bool operator==(const DataIdentifierDetectRuleObject&) const = default;
};

// One row of the source-code catalogue dlp_sourcecode_list.
struct SourceCodeObject {
  int64_t Id = 0;
  std::string Name;
  std::string Regexp;
  bool Supported = false;
  std::string Description;

  bool operator==(const SourceCodeObject&) const = default;
};

// One row of dlp_detection_rule_sourcecode.
struct SourceCodeDetectRuleObject {
  int64_t Id = 0;
  std::string Name;
  SourceCodeObject SourceCodeId;  // the catalogue entry, copied whole
  bool UseModel = false;
  std::string ModelPath;
  int64_t Maxmatches = 0;
  bool Distinct = false;
  std::string Description;

  bool operator==(const SourceCodeDetectRuleObject&) const = default;
};

// One row of dlp_filtration_rule_filepath; both lists are ";"-separated.
struct FilepathFilterRuleObject {
  int64_t Id = 0;
  std::string Name;
  std::string StartsWithList;
  std::string EndsWithList;
  std::string Description;

  bool operator==(const FilepathFilterRuleObject&) const = default;
};

// One row of dlp_filtration_rule_filesize.
struct FilesizeFilterRuleObject {
  int64_t Id = 0;
  std::string Name;
  std::string Mimetype;   // empty: every type
  std::string Condition;  // ","-separated sizes in bytes
  int64_t ConditionTypeId = 0;
  std::string Description;

  bool operator==(const FilesizeFilterRuleObject&) const = default;
};

// One row of dlp_filtration_rule_filetype.
struct FiletypeFilterRuleObject {
  int64_t Id = 0;
  std::string Name;
  std::string MimetypeList;   // always empty: no column fills it
  std::string ExtensionList;  // ";"-separated extensions
  bool Exception = false;     // true: the rule takes no part in the file type filter
  std::string Description;

  bool operator==(const FiletypeFilterRuleObject&) const = default;
};

// One row of the file type catalogue dlp_filetype_list.
struct FiletypeObject {
  int64_t Id = 0;
  int64_t FiletypeId = 0;
  std::string Extension;
  std::string Mimetype;
  std::string MimetypeAliases;  // separated by ", "
  std::string Description;

  bool operator==(const FiletypeObject&) const = default;
};

// One row of dlp_response_rule_inused.
struct ResponseRuleObject {
  int64_t Id = 0;
  int64_t PolicyId = 0;  // always 0: the column selects the rows but is not read
  std::string Name;
  int64_t RuleTypeId = 0;
  std::string Description;

  bool operator==(const ResponseRuleObject&) const = default;
};

// ---- Rule wrappers ----

struct KeywordDetectRule {
  KeywordDetectRuleObject Summary;
  std::vector<KeywordObject> Body;  // in row order

  bool operator==(const KeywordDetectRule&) const = default;
};

struct RegexpDetectRule {
  RegexpDetectRuleObject Body;

  bool operator==(const RegexpDetectRule&) const = default;
};

struct DataIdentifierDetectRule {
  DataIdentifierDetectRuleObject Body;

  bool operator==(const DataIdentifierDetectRule&) const = default;
};

struct SecretIdentifierDetectRule {
  SecretIdentifierDetectRuleObject Body;

  bool operator==(const SecretIdentifierDetectRule&) const = default;
};

struct SourceCodeDetectRule {
  SourceCodeDetectRuleObject Body;

  bool operator==(const SourceCodeDetectRule&) const = default;
};

struct FiletypeFilterRule {
  FiletypeFilterRuleObject Summary;
  // The catalogue rows of the extensions, in extension-list order and, within one extension,
  // in row order.
  std::vector<FiletypeObject> Body;

  bool operator==(const FiletypeFilterRule&) const = default;
};

struct FilesizeFilterRule {
  FilesizeFilterRuleObject Body;

  bool operator==(const FilesizeFilterRule&) const = default;
};

struct FilepathFilterRule {
  FilepathFilterRuleObject Body;

  bool operator==(const FilepathFilterRule&) const = default;
};

// ---- Rule sets, keyed by rule id (no order among the entries is promised) ----

struct PolicyFiltrationRuleSet {
  std::map<int64_t, FiletypeFilterRule> FiletypeFilterRuleSet;
  std::map<int64_t, FilesizeFilterRule> FilesizeFilterRuleSet;
  std::map<int64_t, FilepathFilterRule> FilepathFilterRuleSet;

  bool operator==(const PolicyFiltrationRuleSet&) const = default;
};

struct PolicyDetectionRuleSet {
  std::map<int64_t, KeywordDetectRule> KeywordDetectRuleSet;
  std::map<int64_t, RegexpDetectRule> RegexpDetectRuleSet;
  std::map<int64_t, DataIdentifierDetectRule> DataIdentifierDetectRuleSet;
  std::map<int64_t, SecretIdentifierDetectRule> SecretIdentifierDetectRuleSet;
  std::map<int64_t, SourceCodeDetectRule> SourceCodeDetectRuleSet;

  bool operator==(const PolicyDetectionRuleSet&) const = default;
};

struct PolicyResponseRuleSet {
  std::vector<ResponseRuleObject> Body;  // in database order; responses run in this order

  bool operator==(const PolicyResponseRuleSet&) const = default;
};

// One loaded, enabled policy. Never changed after loading; copies share nothing.
struct Policy {
  PolicyObject Summary;
  PolicyFiltrationRuleSet FiltrationRuleSet;
  PolicyDetectionRuleSet DetectionRuleSet;
  PolicyResponseRuleSet ResponseRuleSet;

  bool operator==(const Policy&) const = default;
};

// ---- Scan tasks ----

// File status texts of dlp_scan_task_filelist.
inline constexpr char kFileStatusPending[] = "未扫描";
inline constexpr char kFileStatusInProgress[] = "扫描中";
inline constexpr char kFileStatusDone[] = "扫描完成";

// One row of dlp_scan_task, fields in column order.
struct ScanTaskObject {
  int64_t Id = 0;
  std::string DirList;         // scan roots joined by "|"
  std::string ExcludeDirList;  // excluded paths joined by "|"
  int64_t TaskType = 0;
  int64_t ScanMode = 0;  // 1 immediate, 2 off-work hours, 3 scheduled window, 4 idle system
  std::string TimeperiodFrom;
  std::string TimeperiodTo;
  int64_t TotalCount = 0;
  int64_t TotalSize = 0;
  int64_t FileIdFrom = 0;
  int64_t FileIdTo = 0;  // FileIdFrom - 1 for a task without files
  int64_t FileIdOffset = 0;
  int64_t Duration = 0;
  std::string BeginTime;  // "YYYY-MM-DD hh:mm:ss", local time
  std::string EndTime;    // empty until completed
  bool Suspended = false;
  bool Terminated = false;
  bool Completed = false;
  double BatchSize = 0;
  int64_t MaxRetries = 0;
  std::string PolicyJson;
  std::string PolicyIds;  // ";"-separated

  bool operator==(const ScanTaskObject&) const = default;
};

// One row of dlp_scan_task_filelist, fields in column order.
struct ScanTaskFileObject {
  int64_t Id = 0;  // unique over all tasks
  int64_t TaskId = 0;
  std::string FilePath;
  int64_t FileSize = 0;
  std::string Status;
  int64_t Retries = 0;

  bool operator==(const ScanTaskFileObject&) const = default;
};

// ---- System configuration ----

// The seven values of dlp_system_configuration; a key without a row keeps the zero value.
struct SystemConfig {
  std::string IncidentServerIpPort;
  std::string IncidentServerDomain;  // address of the HTTP incident report; empty: none sent
  int64_t MaxUncompressDepth = 0;
  bool OcrEngineSwitch = false;
  bool SensitiveDiscoverySwitch = false;
  double CpuIdleThreshold = 0;     // fraction of 1
  double MemoryIdleThreshold = 0;  // fraction of 1

  bool operator==(const SystemConfig&) const = default;
};

}  // namespace sarvo::policydefinition

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDEFINITION_POLICYDEFINITION_H_
