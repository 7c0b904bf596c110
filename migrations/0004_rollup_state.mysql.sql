-- How far the roll-up of each site is complete, and the closed days to count again (also in
-- install/database.sql).
CREATE TABLE IF NOT EXISTS `__PREFIX__rollup_sites` (
  `site_id` INT UNSIGNED NOT NULL,
  `closed_before` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `rolled_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`site_id`),
  KEY `idx_closed_before` (`closed_before`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `__PREFIX__rollup_recount` (
  `site_id` INT UNSIGNED NOT NULL,
  `day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `marks` BIGINT NOT NULL DEFAULT 1,
  PRIMARY KEY (`site_id`, `day`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
