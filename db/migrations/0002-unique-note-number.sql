-- Migration 2: a note number can be stored only once. A second writer (another process on the
-- same inbox, an order loaded twice) then fails its insert instead of storing a note twice.
-- Look for notes stored twice first, and renumber or remove those rows, or the ALTER fails:
--   SELECT nomor_nota, COUNT(*), GROUP_CONCAT(id) FROM extractor_vexo
--     GROUP BY nomor_nota HAVING COUNT(*) > 1;

-- Applied only onto version 1: a skipped or repeated migration stops here.
DELIMITER //
IF (SELECT MAX(version) FROM orderloader_schema) IS NULL
   OR (SELECT MAX(version) FROM orderloader_schema) <> 1 THEN
  SIGNAL SQLSTATE '45000'
    SET MESSAGE_TEXT = 'this migration moves the schema from version 1 to 2: apply the migrations in order';
END IF //
DELIMITER ;

ALTER TABLE extractor_vexo DROP KEY extractor_vexo_nomor_nota,
  ADD UNIQUE KEY extractor_vexo_nomor_nota (nomor_nota);
UPDATE orderloader_schema SET version = 2;
