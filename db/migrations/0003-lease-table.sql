-- Migration 3: the lease of several orderloader instances on one inbox (ha.lease). The service
-- account needs SELECT and UPDATE on it, and INSERT or a row per inbox (README, "Running more
-- than one"); a single instance without ha.lease does not use it.

-- Applied only onto version 2: a skipped or repeated migration stops here.
DELIMITER //
IF (SELECT MAX(version) FROM orderloader_schema) IS NULL
   OR (SELECT MAX(version) FROM orderloader_schema) <> 2 THEN
  SIGNAL SQLSTATE '45000'
    SET MESSAGE_TEXT = 'this migration moves the schema from version 2 to 3: apply the migrations in order';
END IF //
DELIMITER ;

CREATE TABLE IF NOT EXISTS orderloader_lease (
  name   VARCHAR(191) NOT NULL,
  holder VARCHAR(255) NOT NULL DEFAULT '',
  epoch  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  expiry DATETIME(6)  NOT NULL DEFAULT '2000-01-01 00:00:00.000000',
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
UPDATE orderloader_schema SET version = 3;
