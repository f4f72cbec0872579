-- The lease of several orderloader instances on one inbox (ha.lease in app.yml): one row per
-- inbox, named by ha.lease. Only the holder of a live lease works the inbox; every save
-- transaction checks holder and epoch just before its COMMIT. The service account needs SELECT
-- and UPDATE on this table (and INSERT, or the administrator adds each inbox's row:
-- INSERT INTO orderloader_lease (name) VALUES ('<ha.lease>');). Times are the server's UTC.
-- Not needed by a single instance without ha.lease.

CREATE TABLE IF NOT EXISTS orderloader_lease (
  name   VARCHAR(191) NOT NULL,
  holder VARCHAR(255) NOT NULL DEFAULT '',
  epoch  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  expiry DATETIME(6)  NOT NULL DEFAULT '2000-01-01 00:00:00.000000',
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
