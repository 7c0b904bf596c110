-- The most viewed keys of one day or of one week or month of a ranking, read from an index in
-- the order of their page views instead of by sorting every row of that day or period (also in
-- install/database.sql).
ALTER TABLE `__PREFIX__stats_dim_daily`
  ADD KEY IF NOT EXISTS `idx_site_type_day_pv` (`site_id`, `dim_type`, `day`, `pv`);
ALTER TABLE `__PREFIX__stats_dim_period`
  ADD KEY IF NOT EXISTS `idx_site_type_period_pv` (`site_id`, `dim_type`, `period`, `start_day`, `pv`);
