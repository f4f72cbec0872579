-- The tables orderloader reads and writes, at the schema's latest version, for a new database.
-- Safe to run on a database that already has them: nothing is dropped or altered; but such a
-- database is brought up to date by the migrations in migrations/ (README, "Upgrading"), and
-- gets no version from this script. Times never set are stored as the zero date, so the
-- service's sql_mode must not contain NO_ZERO_DATE while a strict mode is on (MariaDB 10.11's
-- default does not; TRADITIONAL and MySQL's default since 5.7 do): set it on the server or with
-- sql_mode=... in the connection string (README, "Database"). Otherwise every insert fails with
-- "Incorrect datetime value: '0000-00-00' for column ...".
-- Every secondary index slows the batch inserts down, so there are only the two the
-- statements need: the note-number prefix lookup and the seven-day read of recent headers.

-- Whether this script makes the order tables afresh: only then is their version the latest.
SET @orderloader_new = (SELECT COUNT(*) = 0 FROM information_schema.TABLES
                        WHERE TABLE_SCHEMA = DATABASE()
                          AND TABLE_NAME IN ('extractor_vexo', 'extractor_data_vexo'));

CREATE TABLE IF NOT EXISTS extractor_vexo (
  id               BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  file_name        VARCHAR(255) NOT NULL,
  order_vexo_id    BIGINT       NOT NULL,
  motorist_code    VARCHAR(255) NOT NULL,
  courier_code     VARCHAR(255) NOT NULL,
  kecamatan        VARCHAR(255) NOT NULL,
  customer_code    VARCHAR(255) NOT NULL,
  customer_name    VARCHAR(255) NOT NULL,
  distributor_code VARCHAR(255) NOT NULL,
  order_date       DATETIME(6)  NOT NULL,
  delivery_date    DATETIME(6)  NOT NULL,
  nomor_nota       VARCHAR(255) NOT NULL,
  total_order      BIGINT       NOT NULL,
  status_cancel    VARCHAR(255) NOT NULL,
  is_processed     VARCHAR(255) NOT NULL,
  created_at       DATETIME(6)  NOT NULL,
  start_executed   DATETIME(6)  NOT NULL,
  end_executed     DATETIME(6)  NOT NULL,
  reason_cancel    VARCHAR(255) NOT NULL,
  updated_at       DATETIME(6)  NOT NULL,
  updated_by       VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  -- A note number is handed out once: a second writer (another process on the same inbox, an
  -- order loaded twice) fails its insert instead of storing a note twice.
  UNIQUE KEY extractor_vexo_nomor_nota (nomor_nota),
  KEY extractor_vexo_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS extractor_data_vexo (
  id           BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  extractor_id BIGINT       NOT NULL,
  product_code VARCHAR(255) NOT NULL,
  qty          BIGINT       NOT NULL,
  price        BIGINT       NOT NULL,
  price_total  BIGINT       NOT NULL,
  is_processed VARCHAR(255) NOT NULL,
  created_at   DATETIME(6)  NOT NULL,
  processed_at DATETIME(6)  NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS motorist (
  id_motorist   BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  motorist_code VARCHAR(255) NOT NULL,
  PRIMARY KEY (id_motorist)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS store (
  id_store      BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  customer_code VARCHAR(255) NOT NULL,
  PRIMARY KEY (id_store)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The product id is an ordinary column: the system knows no key for products.
CREATE TABLE IF NOT EXISTS product (
  id_product   BIGINT       NOT NULL,
  product_code VARCHAR(255) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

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

-- The version of these tables, one row that --check reads: the number of the last migration
-- in migrations/ that they include. An upgrade applies the later ones in order.
CREATE TABLE IF NOT EXISTS orderloader_schema (
  version INT UNSIGNED NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT INTO orderloader_schema (version)
  SELECT 3 FROM DUAL WHERE @orderloader_new AND NOT EXISTS (SELECT 1 FROM orderloader_schema);
