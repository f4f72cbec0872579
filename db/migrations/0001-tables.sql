-- Migration 1: the five tables as the first versions made them (a plain key on the note
-- number), and the schema's version, one row that `--check` reads. On a database an earlier
-- version made, the tables are there already and only the version is added. Apply the
-- migrations in order, each once: mariadb orderloader < 0001-tables.sql, then the next.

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
  KEY extractor_vexo_nomor_nota (nomor_nota),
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

-- The version of these tables, one row; each migration moves it on by one.
CREATE TABLE IF NOT EXISTS orderloader_schema (
  version INT UNSIGNED NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT INTO orderloader_schema (version)
  SELECT 0 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM orderloader_schema);
UPDATE orderloader_schema SET version = 1 WHERE version < 1;
