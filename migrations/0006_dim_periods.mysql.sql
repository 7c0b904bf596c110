-- Rankings of whole weeks (Monday to Sunday) and whole calendar months of the site's days, so that
-- a long range reads a few pre-grouped rows per key instead of every day's (also in
-- install/database.sql). Each row holds the sums of the daily dimension rows of its period:
-- period 'w' starts on a Monday, 'm' on the first of a month; start_day is that first day.
CREATE TABLE IF NOT EXISTS `__PREFIX__stats_dim_period` (
  `site_id` INT UNSIGNED NOT NULL,
  `dim_type` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `period` CHAR(1) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `start_day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `dim_key` VARCHAR(500) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `pv` INT UNSIGNED NOT NULL DEFAULT 0,
  `uv` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`site_id`, `dim_type`, `period`, `start_day`, `dim_key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
