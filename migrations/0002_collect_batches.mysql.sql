-- Ids of the collection batches already stored (also in install/database.sql).
CREATE TABLE IF NOT EXISTS `__PREFIX__collect_batches` (
  `batch_id` BINARY(16) NOT NULL,
  `stored_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`batch_id`),
  KEY `idx_stored_at` (`stored_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
