-- The holder of a lease names the sessions that may hold its row's lock (its save transactions
-- between their lease check and their COMMIT), so that a standby can end them when the holder
-- is cut off. Brings an orderloader_lease made by an earlier db/schema.sql to today's; running it
-- again changes nothing.
ALTER TABLE orderloader_lease
  ADD COLUMN IF NOT EXISTS server   VARCHAR(255) NOT NULL DEFAULT '' AFTER expiry,
  ADD COLUMN IF NOT EXISTS sessions VARCHAR(255) NOT NULL DEFAULT '' AFTER server;
