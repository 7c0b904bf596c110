-- The rankings of a day range read the daily dimension rows from the index alone (also in
-- install/database.sql).
ALTER TABLE `__PREFIX__stats_dim_daily`
  DROP KEY IF EXISTS `idx_site_type_day`,
  ADD KEY `idx_site_type_day` (`site_id`, `dim_type`, `day`, `dim_key`, `pv`, `uv`);
