-- The incident table of sarvo.incident.db. The engine writes the eight named columns; the
-- others must accept rows that leave them out.

CREATE TABLE IF NOT EXISTS dlp_sensitive_incident_v2 (
  id                  INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id             INTEGER NOT NULL,
  policy_id           INTEGER NOT NULL,
  rule_id             INTEGER NOT NULL,
  rule_type           INTEGER NOT NULL,
  filepath            TEXT    NOT NULL,
  matchedtime         TEXT    NOT NULL DEFAULT '',
  matchedsensitive    TEXT    NOT NULL DEFAULT '',
  matchedsensitivectx TEXT    NOT NULL DEFAULT '',
  createtime          TEXT    NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE INDEX IF NOT EXISTS dlp_sensitive_incident_v2_task ON dlp_sensitive_incident_v2(task_id);
