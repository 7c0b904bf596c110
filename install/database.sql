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
