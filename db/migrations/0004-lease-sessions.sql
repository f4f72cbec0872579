-- Migration 4: the holder of a lease names, in its row, the sessions that may hold the row's lock
-- (its save transactions between their lease check and their COMMIT) and their server, so that
-- a standby can end them when the holder is cut off in between (README, "Running more than
-- one").

-- Applied only onto version 3: a skipped or repeated migration stops here.
DELIMITER //
IF (SELECT MAX(version) FROM orderloader_schema) IS NULL
   OR (SELECT MAX(version) FROM orderloader_schema) <> 3 THEN
  SIGNAL SQLSTATE '45000'
    SET MESSAGE_TEXT = 'this migration moves the schema from version 3 to 4: apply the migrations in order';
END IF //
DELIMITER ;

ALTER TABLE orderloader_lease
  ADD COLUMN server   VARCHAR(255) NOT NULL DEFAULT '' AFTER expiry,
  ADD COLUMN sessions VARCHAR(255) NOT NULL DEFAULT '' AFTER server;
UPDATE orderloader_schema SET version = 4;
