-- Tables of sarvo.policy.db as the engine reads them. The product's policy service owns the
-- real schema; these are for the tests and the demo. Columns allow NULL so that tests can
-- write the unreadable rows the loader must survive.

CREATE TABLE IF NOT EXISTS dlp_system_configuration (
  key   TEXT,
  value TEXT
);

CREATE TABLE IF NOT EXISTS dlp_policy_inused (
  id          INTEGER PRIMARY KEY,
  name        TEXT    DEFAULT '',
  enabled     INTEGER DEFAULT 1,
  description TEXT    DEFAULT ''
);

-- Filtration rules: rule_type_id 1 file type, 2 file size, 3 file path.
CREATE TABLE IF NOT EXISTS dlp_filtration_rule_inused (
  id           INTEGER PRIMARY KEY,
  policy_id    INTEGER,
  rule_id      INTEGER,
  rule_type_id INTEGER
);

CREATE TABLE IF NOT EXISTS dlp_filtration_rule_filetype (
  id            INTEGER PRIMARY KEY,
  name          TEXT    DEFAULT '',
  extensionlist TEXT    DEFAULT '',
  exception     INTEGER DEFAULT 0,
  description   TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_filetype_list (
  id              INTEGER PRIMARY KEY,
  filetype_id     INTEGER DEFAULT 0,
  extension       TEXT    DEFAULT '',
  mimetype        TEXT    DEFAULT '',
  mimetypealiases TEXT    DEFAULT '',
  description     TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_filtration_rule_filesize (
  id                INTEGER PRIMARY KEY,
  name              TEXT    DEFAULT '',
  mimetype          TEXT    DEFAULT '',
  condition         TEXT    DEFAULT '',
  condition_type_id INTEGER DEFAULT 1,
  description       TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_filtration_rule_filepath (
  id             INTEGER PRIMARY KEY,
  name           TEXT DEFAULT '',
  startswithlist TEXT DEFAULT '',
  endswithlist   TEXT DEFAULT '',
  description    TEXT DEFAULT ''
);

-- Response rules: rule_type_id 1 notification, 3 incident row, 4 incident record,
-- 5 HTTP report, 6 delete the file.
CREATE TABLE IF NOT EXISTS dlp_response_rule_inused (
  id           INTEGER PRIMARY KEY,
  policy_id    INTEGER,
  name         TEXT    DEFAULT '',
  rule_type_id INTEGER,
  description  TEXT    DEFAULT ''
);

-- Detection rules: rule_type_id 1 keyword, 2 regular expression, 3 data identifier,
-- 4 secret identifier, 5 source code.
CREATE TABLE IF NOT EXISTS dlp_detection_rule_inused (
  id           INTEGER PRIMARY KEY,
  policy_id    INTEGER,
  rule_id      INTEGER,
  rule_type_id INTEGER
);

CREATE TABLE IF NOT EXISTS dlp_detection_rule_keyword (
  id          INTEGER PRIMARY KEY,
  name        TEXT DEFAULT '',
  description TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_keyword_list (
  id         INTEGER PRIMARY KEY,
  rule_id    INTEGER,
  keyword    TEXT    DEFAULT '',
  maxmatches INTEGER DEFAULT 0,
  "distinct" INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS dlp_detection_rule_regexp (
  id          INTEGER PRIMARY KEY,
  name        TEXT    DEFAULT '',
  regexp      TEXT    DEFAULT '',
  maxmatches  INTEGER DEFAULT 0,
  "distinct"  INTEGER DEFAULT 0,
  description TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_detection_rule_secret_identifier (
  id          INTEGER PRIMARY KEY,
  name        TEXT    DEFAULT '',
  regexp      TEXT    DEFAULT '',
  maxmatches  INTEGER DEFAULT 0,
  "distinct"  INTEGER DEFAULT 0,
  description TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_data_identifier_list (
  id               INTEGER PRIMARY KEY,
  name             TEXT    DEFAULT '',
  groupname        TEXT    DEFAULT '',
  validator_id     INTEGER DEFAULT 0,
  regexp_pcre      TEXT    DEFAULT '',
  regexp_hyperscan TEXT    DEFAULT '',
  normalizer_id    INTEGER DEFAULT 0,
  description      TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_detection_rule_data_identifier (
  id                  INTEGER PRIMARY KEY,
  name                TEXT    DEFAULT '',
  data_identifier_id  INTEGER,
  include_all_list    TEXT    DEFAULT '',
  include_prefix_list TEXT    DEFAULT '',
  include_suffix_list TEXT    DEFAULT '',
  exclude_all_list    TEXT    DEFAULT '',
  exclude_prefix_list TEXT    DEFAULT '',
  exclude_suffix_list TEXT    DEFAULT '',
  maxmatches          INTEGER DEFAULT 0,
  "distinct"          INTEGER DEFAULT 0,
  description         TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_sourcecode_list (
  id          INTEGER PRIMARY KEY,
  name        TEXT    DEFAULT '',
  regexp      TEXT    DEFAULT '',
  supported   INTEGER DEFAULT 1,
  description TEXT    DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_detection_rule_sourcecode (
  id            INTEGER PRIMARY KEY,
  name          TEXT    DEFAULT '',
  sourcecode_id INTEGER,
  usemodel      INTEGER DEFAULT 0,
  modelpath     TEXT    DEFAULT '',
  maxmatches    INTEGER DEFAULT 0,
  "distinct"    INTEGER DEFAULT 0,
  description   TEXT    DEFAULT ''
);
