-- zembrite base schema (MariaDB / MySQL, InnoDB, utf8mb4).
--
-- Imported statement by statement by the install wizard: the text is split at every semicolon
-- (also inside quotes, so no text in this file may hold one), lines starting with two dashes
-- are dropped, and nothing here drops or rewrites existing data.
--
-- The monthly raw event tables zb_events_YYYYMM are not defined here: the program creates them
-- itself (current and next month at start-up, any other month on its first event).
-- Text that is compared exactly (identifiers, paths used as keys) uses utf8mb4_bin.

-- Visitor sessions: one row per (site, session id of the tracker).
CREATE TABLE IF NOT EXISTS `zb_sessions` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `visitor_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `session_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `landing_path` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `exit_path` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `page_count` INT UNSIGNED NOT NULL DEFAULT 0,
  `duration_sec` INT UNSIGNED NOT NULL DEFAULT 0,
  `bounce` TINYINT NOT NULL DEFAULT 1,
  `channel` VARCHAR(32) NOT NULL DEFAULT '',
  `search_engine` VARCHAR(32) NOT NULL DEFAULT '',
  `search_keyword` VARCHAR(128) NOT NULL DEFAULT '',
  `is_bot` TINYINT NOT NULL DEFAULT 0,
  `is_new_visitor` TINYINT NOT NULL DEFAULT 0,
  `ip_hash` VARCHAR(64) NOT NULL DEFAULT '' COMMENT '完整IP的哈希，用于独立IP去重',
  `ip_masked` VARCHAR(64) NOT NULL DEFAULT '' COMMENT '脱敏展示IP',
  `device` VARCHAR(32) NOT NULL DEFAULT '',
  `os` VARCHAR(32) NOT NULL DEFAULT '',
  `browser` VARCHAR(32) NOT NULL DEFAULT '',
  `started_at` INT UNSIGNED NOT NULL DEFAULT 0,
  `ended_at` INT UNSIGNED NOT NULL DEFAULT 0,
  `last_heartbeat_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_session` (`site_id`, `session_id`),
  KEY `idx_site_visitor` (`site_id`, `visitor_id`),
  KEY `idx_site_started` (`site_id`, `started_at`),
  KEY `idx_site_heartbeat` (`site_id`, `last_heartbeat_at`),
  KEY `idx_started_site` (`started_at`, `site_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='访客会话';

-- Goals of a site: a condition on one event. status 1 is live, 0 deleted (the row stays).
CREATE TABLE IF NOT EXISTS `zb_goals` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `match_type` VARCHAR(32) NOT NULL DEFAULT '',
  `match_value` VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `value_cents` BIGINT NOT NULL DEFAULT 0,
  `status` TINYINT NOT NULL DEFAULT 1,
  `created_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_site_status` (`site_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='转化目标';

-- Funnels of a site: steps_json is a JSON list of two to eight steps (type, value, label).
CREATE TABLE IF NOT EXISTS `zb_funnels` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `steps_json` MEDIUMTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `status` TINYINT NOT NULL DEFAULT 1,
  `created_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_site_status` (`site_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='转化漏斗';

-- Daily goal conversions, with and without bot traffic. day is the local date YYYY-MM-DD.
CREATE TABLE IF NOT EXISTS `zb_goal_stats_daily` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `goal_id` BIGINT UNSIGNED NOT NULL,
  `day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `bots_excluded` TINYINT NOT NULL DEFAULT 1,
  `conversions` INT UNSIGNED NOT NULL DEFAULT 0,
  `sessions` INT UNSIGNED NOT NULL DEFAULT 0,
  `uv` INT UNSIGNED NOT NULL DEFAULT 0,
  `updated_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_goal_day` (`goal_id`, `day`, `bots_excluded`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='目标日统计';

-- Daily funnel step counts. day is the local date as YYYYMMDD, channel "nobot" or "all".
CREATE TABLE IF NOT EXISTS `zb_funnel_stats_daily` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `funnel_id` BIGINT UNSIGNED NOT NULL,
  `day` INT UNSIGNED NOT NULL,
  `step_index` SMALLINT UNSIGNED NOT NULL,
  `users_count` INT UNSIGNED NOT NULL DEFAULT 0,
  `channel` VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT 'all',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_funnel_day_step` (`funnel_id`, `day`, `step_index`, `channel`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='漏斗日统计';

-- Accounts. username is compared exactly; login_token holds the SHA-256 digest (hex) of the
-- live login token, empty when signed out.
CREATE TABLE IF NOT EXISTS `zb_users` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `email` VARCHAR(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `password` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `gid` INT NULL DEFAULT 4,
  `status` TINYINT NOT NULL DEFAULT 1,
  `max_sites` INT NOT NULL DEFAULT 3,
  `max_events_month` BIGINT NOT NULL DEFAULT 100000,
  `plan_id` INT NOT NULL DEFAULT 0,
  `login_token` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `last_login_at` BIGINT NOT NULL DEFAULT 0,
  `created_at` BIGINT NOT NULL DEFAULT 0,
  `updated_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_username` (`username`),
  KEY `idx_email` (`email`),
  KEY `idx_gid` (`gid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Account groups: 0 guests, 1 administrators, 4 members (every new account), 8 the third group.
-- Start-up seeding writes the four rows when they are missing; the quotas of new accounts come
-- from the configuration, not from these rows.
CREATE TABLE IF NOT EXISTS `zb_groups` (
  `gid` INT NOT NULL,
  `group_type` INT NOT NULL DEFAULT 0,
  `group_name` VARCHAR(64) NOT NULL DEFAULT '',
  `default_max_sites` INT NOT NULL DEFAULT 0,
  `default_max_events_month` BIGINT NOT NULL DEFAULT 0,
  `status` TINYINT NOT NULL DEFAULT 1,
  `created_at` BIGINT NOT NULL DEFAULT 0,
  `updated_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`gid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Identities at the OAuth2 provider linked to local accounts: (provider, subject) belongs to at
-- most one account. Rows go only when their user unlinks them.
CREATE TABLE IF NOT EXISTS `zb_oauth_identities` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `provider` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `subject` VARCHAR(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `user_id` BIGINT UNSIGNED NOT NULL,
  `created_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_provider_subject` (`provider`, `subject`),
  KEY `idx_user_provider` (`user_id`, `provider`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Console actions, written by the audit writer and never read by the program. ip_hash holds the
-- masked client address.
CREATE TABLE IF NOT EXISTS `zb_audit_logs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `admin_id` BIGINT NOT NULL DEFAULT 0,
  `user_id` BIGINT NOT NULL DEFAULT 0,
  `action` VARCHAR(64) NOT NULL DEFAULT '',
  `target_type` VARCHAR(32) NOT NULL DEFAULT '',
  `target_id` BIGINT NOT NULL DEFAULT 0,
  `ip_hash` VARCHAR(64) NOT NULL DEFAULT '',
  `detail` TEXT NOT NULL,
  `created_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_created` (`created_at`),
  KEY `idx_admin` (`admin_id`, `created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Hourly traffic totals, with and without bot traffic. hour_ts is the Unix second at which the
-- hour starts. bounces, duration_sum and online_peak_approx are kept at 0.
CREATE TABLE IF NOT EXISTS `zb_stats_hourly` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `hour_ts` INT UNSIGNED NOT NULL,
  `bots_excluded` TINYINT NOT NULL DEFAULT 1,
  `pv` INT UNSIGNED NOT NULL DEFAULT 0,
  `uv_approx` INT UNSIGNED NOT NULL DEFAULT 0,
  `ip_approx` INT UNSIGNED NOT NULL DEFAULT 0,
  `sessions` INT UNSIGNED NOT NULL DEFAULT 0,
  `bounces` INT UNSIGNED NOT NULL DEFAULT 0,
  `duration_sum` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `online_peak_approx` INT UNSIGNED NOT NULL DEFAULT 0,
  `updated_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_hour` (`site_id`, `hour_ts`, `bots_excluded`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='小时统计';

-- Daily traffic totals, with and without bot traffic. day is the local date YYYY-MM-DD.
CREATE TABLE IF NOT EXISTS `zb_stats_daily` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `bots_excluded` TINYINT NOT NULL DEFAULT 1,
  `pv` INT UNSIGNED NOT NULL DEFAULT 0,
  `uv` INT UNSIGNED NOT NULL DEFAULT 0,
  `ip` INT UNSIGNED NOT NULL DEFAULT 0,
  `sessions` INT UNSIGNED NOT NULL DEFAULT 0,
  `bounce_rate` DOUBLE NOT NULL DEFAULT 0,
  `avg_duration` DOUBLE NOT NULL DEFAULT 0,
  `new_visitors` INT UNSIGNED NOT NULL DEFAULT 0,
  `returning_visitors` INT UNSIGNED NOT NULL DEFAULT 0,
  `updated_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_day` (`site_id`, `day`, `bots_excluded`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='日统计';

-- Daily rankings per dimension (pages, keywords, events, entry and exit pages, devices, channels). A type
-- with the suffix _all counts all traffic, one without it leaves bots out.
CREATE TABLE IF NOT EXISTS `zb_stats_dim_daily` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `dim_type` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `dim_key` VARCHAR(500) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `pv` INT UNSIGNED NOT NULL DEFAULT 0,
  `uv` INT UNSIGNED NOT NULL DEFAULT 0,
  `updated_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_day_dim` (`site_id`, `day`, `dim_type`, `dim_key`),
  KEY `idx_site_type_day` (`site_id`, `dim_type`, `day`, `dim_key`, `pv`, `uv`),
  KEY `idx_site_type_day_pv` (`site_id`, `dim_type`, `day`, `pv`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='维度日统计';

-- Rankings of whole weeks (Monday to Sunday) and whole calendar months of the site's days: each
-- row holds the sums of the daily dimension rows of its period. period 'w' starts on a Monday,
-- 'm' on the first of a month; start_day is that first day.
CREATE TABLE IF NOT EXISTS `zb_stats_dim_period` (
  `site_id` INT UNSIGNED NOT NULL,
  `dim_type` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `period` CHAR(1) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `start_day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `dim_key` VARCHAR(500) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `pv` INT UNSIGNED NOT NULL DEFAULT 0,
  `uv` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`site_id`, `dim_type`, `period`, `start_day`, `dim_key`),
  KEY `idx_site_type_period_pv` (`site_id`, `dim_type`, `period`, `start_day`, `pv`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Clicks per element and day (bots never count). day is the local date as YYYYMMDD; the box is
-- in per-mille of the page, all 0 when no usable box was seen.
CREATE TABLE IF NOT EXISTS `zb_element_clicks_daily` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `url_template` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `selector_hash` CHAR(40) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `label` VARCHAR(80) NOT NULL DEFAULT '',
  `clicks` INT UNSIGNED NOT NULL DEFAULT 0,
  `day` INT UNSIGNED NOT NULL,
  `rect_x` INT NOT NULL DEFAULT 0,
  `rect_y` INT NOT NULL DEFAULT 0,
  `rect_w` INT NOT NULL DEFAULT 0,
  `rect_h` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_tpl_sel_day` (`site_id`, `url_template`, `selector_hash`, `day`),
  KEY `idx_site_day` (`site_id`, `day`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='元素点击日统计';

-- Sampled click positions on a 20 by 20 grid of the page, per day (bots never count).
CREATE TABLE IF NOT EXISTS `zb_heat_buckets` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `url_template` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `viewport_bucket` VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT 'default',
  `x_bucket` TINYINT UNSIGNED NOT NULL,
  `y_bucket` TINYINT UNSIGNED NOT NULL,
  `clicks` INT UNSIGNED NOT NULL DEFAULT 0,
  `day` INT UNSIGNED NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_tpl_cell_day` (`site_id`, `url_template`, `viewport_bucket`, `x_bucket`, `y_bucket`, `day`),
  KEY `idx_site_day` (`site_id`, `day`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='点击热力格';

-- Scroll-depth bands per page template and day: distinct (visitor, depth) reports of 25-49,
-- 50-74, 75-99 and 100 or more percent (bots never count).
CREATE TABLE IF NOT EXISTS `zb_scroll_depth_daily` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` INT UNSIGNED NOT NULL,
  `url_template` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `day` INT UNSIGNED NOT NULL,
  `d25` INT UNSIGNED NOT NULL DEFAULT 0,
  `d50` INT UNSIGNED NOT NULL DEFAULT 0,
  `d75` INT UNSIGNED NOT NULL DEFAULT 0,
  `d100` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_tpl_day` (`site_id`, `url_template`, `day`),
  KEY `idx_site_day` (`site_id`, `day`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='滚动深度日统计';

-- Events stored per owner, site and local month YYYYMM (the monthly quota reads it).
CREATE TABLE IF NOT EXISTS `zb_usage_monthly` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT UNSIGNED NOT NULL,
  `site_id` INT UNSIGNED NOT NULL,
  `month` CHAR(6) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `event_count` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `updated_at` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_site_month` (`user_id`, `site_id`, `month`),
  KEY `idx_user_month` (`user_id`, `month`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='月度用量';

-- Collection batches already stored, by the id each accepted batch carries: written in the same
-- transaction as the batch's rows, so that a batch stored again (a retry after a commit whose
-- answer was lost, the local journal replayed at start-up) is recognised. Rows go after a day.
CREATE TABLE IF NOT EXISTS `zb_collect_batches` (
  `batch_id` BINARY(16) NOT NULL,
  `stored_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`batch_id`),
  KEY `idx_stored_at` (`stored_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Tracked sites of a user. site_key is the public key of the tracking snippet; site_secret is
-- kept and never read. A site is live while deleted_at is NULL or 0; deletion sets deleted_at
-- and status 0 and keeps the row. sdk_last_seen_at is 0 until the site's tracking is seen.
CREATE TABLE IF NOT EXISTS `zb_sites` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT UNSIGNED NOT NULL,
  `site_key` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `site_secret` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `domain` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `sample_rate` DOUBLE NOT NULL DEFAULT 1,
  `heat_sample_rate` DOUBLE NOT NULL DEFAULT 0.2,
  `collect_enabled` TINYINT NOT NULL DEFAULT 1,
  `exclude_bots_default` TINYINT NOT NULL DEFAULT 1,
  `timezone` VARCHAR(64) NOT NULL DEFAULT 'Asia/Shanghai',
  `status` TINYINT NOT NULL DEFAULT 1,
  `sdk_last_seen_at` BIGINT NOT NULL DEFAULT 0,
  `created_at` BIGINT NOT NULL DEFAULT 0,
  `updated_at` BIGINT NOT NULL DEFAULT 0,
  `deleted_at` BIGINT NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_site_key` (`site_key`),
  KEY `idx_user_deleted` (`user_id`, `deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='站点';

-- Allowed hosts of a site besides its domain, as normalised bare hosts; rewritten whole by
-- every save, listed in id order.
CREATE TABLE IF NOT EXISTS `zb_site_origins` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `site_id` BIGINT UNSIGNED NOT NULL,
  `origin_or_host` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `created_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_site` (`site_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='站点允许来源';

-- Legacy administrators: the install wizard records the administrator here as well. Nothing reads
-- it except the start-up check that finds an installation whose install marker was lost.
CREATE TABLE IF NOT EXISTS `zb_admins` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `password` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 1,
  `created_at` BIGINT NOT NULL DEFAULT 0,
  `updated_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Leases of jobs that one process at a time does when several serve one database: the roll-up
-- pass of the aggregation worker. expires_at is the database's Unix second the lease runs out.
CREATE TABLE IF NOT EXISTS `zb_worker_leases` (
  `name` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `holder` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `expires_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- How far the roll-up of each site is complete: every day before closed_before (YYYY-MM-DD) was
-- counted whole after it had ended; rolled_at is the Unix second of the site's last roll-up.
CREATE TABLE IF NOT EXISTS `zb_rollup_sites` (
  `site_id` INT UNSIGNED NOT NULL,
  `closed_before` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  `rolled_at` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`site_id`),
  KEY `idx_closed_before` (`closed_before`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Closed days that received events later, to be counted again by the next roll-up pass; marks
-- rises with every new mark, so a pass clears only the marks it counted.
CREATE TABLE IF NOT EXISTS `zb_rollup_recount` (
  `site_id` INT UNSIGNED NOT NULL,
  `day` VARCHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `marks` BIGINT NOT NULL DEFAULT 1,
  PRIMARY KEY (`site_id`, `day`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
