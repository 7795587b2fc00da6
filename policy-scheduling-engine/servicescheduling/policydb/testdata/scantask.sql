-- Tables of sarvo.scantask.db. The engine reads both with "SELECT *", so the columns must
-- stand in exactly this order. Columns the engine never writes on insert carry the
-- defaults that make a new task and its files readable: not suspended, not terminated, not
-- completed, no end time, offset 0; every file pending ("未扫描") with 0 retries.

CREATE TABLE IF NOT EXISTS dlp_scan_task (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  dirlist         TEXT    NOT NULL DEFAULT '',
  exclude_dirlist TEXT    NOT NULL DEFAULT '',
  tasktype        INTEGER NOT NULL DEFAULT 0,
  scanmode        INTEGER NOT NULL DEFAULT 1,
  timeperiodfrom  TEXT    NOT NULL DEFAULT '',
  timeperiodto    TEXT    NOT NULL DEFAULT '',
  totalcount      INTEGER NOT NULL DEFAULT 0,
  totalsize       INTEGER NOT NULL DEFAULT 0,
  fileid_from     INTEGER NOT NULL DEFAULT 0,
  fileid_to       INTEGER NOT NULL DEFAULT 0,
  fileid_offset   INTEGER NOT NULL DEFAULT 0,
  duration        INTEGER NOT NULL DEFAULT 0,
  begintime       TEXT    NOT NULL DEFAULT '',
  endtime         TEXT    NOT NULL DEFAULT '',
  suspended       INTEGER NOT NULL DEFAULT 0,
  terminated      INTEGER NOT NULL DEFAULT 0,
  completed       INTEGER NOT NULL DEFAULT 0,
  batchsize       REAL    NOT NULL DEFAULT 1.0,
  maxretries      INTEGER NOT NULL DEFAULT 2,
  policy_json     TEXT    NOT NULL DEFAULT '',
  policy_ids      TEXT    NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS dlp_scan_task_filelist (
  id       INTEGER PRIMARY KEY,
  task_id  INTEGER NOT NULL,
  filepath TEXT    NOT NULL,
  filesize INTEGER NOT NULL DEFAULT 0,
  status   TEXT    NOT NULL DEFAULT '未扫描',
  retries  INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS dlp_scan_task_filelist_task ON dlp_scan_task_filelist(task_id);
