-- A demo policy set for sarvo.policy.db (run after policy.sql): the system configuration,
-- the file type, data-identifier and source-code catalogues, and two policies. Extensions are
-- written as file identification gives them, with the leading "." (".docx").
--   policy 1 "敏感信息发现演示": keywords, a phone-number expression, identity card and bank
--     card numbers, classification markings and C source code, in office documents, PDF,
--     text and archives; paths under /proc and /sys, *.log files and files over 100 MiB are
--     exempt; responses: notification and incident row.
--   policy 2 "停用策略": disabled, never loaded.
-- Run with: sqlite3 <root>/db/sarvo.policy.db < seed_demo.sql

INSERT INTO dlp_system_configuration(key, value) VALUES
  ('IncidentServerIpPort', ''),
  ('IncidentServerDomain', ''),
  ('MaxUncompressDepth', '3'),
  ('OcrEngineSwitch', 'false'),
  ('SensitiveDiscoverySwitch', 'true'),
  ('CpuIdleThreshold', '0.3'),
  ('MemoryIdleThreshold', '0.8');

INSERT INTO dlp_filetype_list(id, filetype_id, extension, mimetype, mimetypealiases, description)
VALUES
  (1, 1, '.docx', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', '',
   'Word document'),
  (2, 2, '.xlsx', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', '',
   'Excel workbook'),
  (3, 3, '.pptx', 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
   '', 'PowerPoint presentation'),
  (4, 4, '.doc', 'application/x-ole-storage', '', 'Word 97-2003 document'),
  (5, 5, '.xls', 'application/vnd.ms-excel', 'application/x-ole-storage',
   'Excel 97-2003 workbook'),
  (6, 6, '.ppt', 'application/vnd.ms-powerpoint', 'application/x-ole-storage',
   'PowerPoint 97-2003 presentation'),
  (7, 7, '.pdf', 'application/pdf', '', 'PDF document'),
  (8, 8, '.odt', 'application/vnd.oasis.opendocument.text', '', 'OpenDocument text'),
  (9, 9, '.rtf', 'text/rtf', '', 'Rich text'),
  (10, 10, '.txt', 'text/plain; charset=utf-8', 'text/plain', 'Plain text'),
  (11, 11, '.html', 'text/html; charset=utf-8', 'text/html', 'HTML'),
  (12, 12, '.xml', 'text/xml; charset=utf-8', 'text/xml', 'XML'),
  (13, 13, '.json', 'application/json', '', 'JSON'),
  (14, 14, '.csv', 'text/plain; charset=utf-8', 'text/csv', 'CSV'),
  (15, 15, '.zip', 'application/zip', '', 'Zip archive'),
  (16, 16, '.tar', 'application/x-tar', '', 'Tar archive'),
  (17, 17, '.gz', 'application/gzip', '', 'Gzip data'),
  (18, 18, '.7z', 'application/x-7z-compressed', '', '7z archive'),
  (19, 19, '.rar', 'application/x-rar-compressed', 'application/rar, application/x-rar',
   'RAR archive'),
  (20, 20, '.c', 'text/plain; charset=utf-8', 'text/x-c', 'C source');

INSERT INTO dlp_data_identifier_list(id, name, groupname, validator_id, regexp_pcre,
  regexp_hyperscan, normalizer_id, description) VALUES
  (1, '居民身份证号码(18位)', '身份证号码', 2, '\b\d{17}[\dXx]\b', '\b\d{17}[\dXx]\b', 1,
   'Resident identity card number, 18 characters'),
  (2, '银行卡号', '银行卡号', 51, '\b\d{16,19}\b', '\b\d{16,19}\b', 4, 'Bank card number');

INSERT INTO dlp_sourcecode_list(id, name, regexp, supported, description) VALUES
  (1, 'C/C++', '#include\s*[<"][\w./]+[>"]', 1, 'C and C++ include lines');

INSERT INTO dlp_policy_inused(id, name, enabled, description) VALUES
  (1, '敏感信息发现演示', 1, 'Demo policy with one rule of each kind'),
  (2, '停用策略', 0, 'Disabled demo policy');

INSERT INTO dlp_filtration_rule_filetype(id, name, extensionlist, exception, description) VALUES
  (1, '文档与压缩包', '.docx;.xlsx;.pptx;.doc;.xls;.ppt;.pdf;.odt;.rtf;.txt;.html;.xml;.json;.csv;.zip;.tar;.gz;.7z;.rar;.c',
   0, 'Office documents, PDF, text and archives');
INSERT INTO dlp_filtration_rule_filesize(id, name, mimetype, condition, condition_type_id,
  description) VALUES (1, '大文件例外', '', '104857600', 3, 'Files over 100 MiB are exempt');
INSERT INTO dlp_filtration_rule_filepath(id, name, startswithlist, endswithlist, description)
VALUES (1, '系统目录例外', '/proc;/sys', '.log', 'System directories and log files are exempt');
INSERT INTO dlp_filtration_rule_inused(policy_id, rule_id, rule_type_id) VALUES
  (1, 1, 1), (1, 1, 2), (1, 1, 3), (2, 1, 1);

INSERT INTO dlp_detection_rule_keyword(id, name, description) VALUES
  (1, '涉密关键字', 'Classified keywords');
INSERT INTO dlp_keyword_list(id, rule_id, keyword, maxmatches, "distinct") VALUES
  (1, 1, '机密', 0, 0), (2, 1, 'confidential', 0, 0);
INSERT INTO dlp_detection_rule_regexp(id, name, regexp, maxmatches, "distinct", description)
VALUES (1, '手机号码', '(?:^|[^0-9])1[3-9][0-9]{9}(?:[^0-9]|$)', 0, 0,
  'Mainland mobile phone numbers, not inside a longer run of digits');
INSERT INTO dlp_detection_rule_data_identifier(id, name, data_identifier_id, maxmatches,
  "distinct", description) VALUES
  (1, '身份证号码检测', 1, 0, 0, 'Identity card numbers'),
  (2, '银行卡号检测', 2, 0, 0, 'Bank card numbers');
INSERT INTO dlp_detection_rule_secret_identifier(id, name, regexp, maxmatches, "distinct",
  description) VALUES (1, '密级标识', '(绝密|机密|秘密)\s*★', 0, 0, 'Classification markings');
INSERT INTO dlp_detection_rule_sourcecode(id, name, sourcecode_id, usemodel, modelpath,
  maxmatches, "distinct", description) VALUES (1, 'C源代码', 1, 0, '', 0, 0, 'C source code');
INSERT INTO dlp_detection_rule_inused(policy_id, rule_id, rule_type_id) VALUES
  (1, 1, 1), (1, 1, 2), (1, 1, 3), (1, 2, 3), (1, 1, 4), (1, 1, 5), (2, 1, 1);

INSERT INTO dlp_response_rule_inused(id, policy_id, name, rule_type_id, description) VALUES
  (1, 1, '桌面通知', 1, 'Desktop notification'),
  (2, 1, '记录事件', 3, 'Incident row in the incident database'),
  (3, 2, '桌面通知', 1, 'Desktop notification');
