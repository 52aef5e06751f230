-- One !работать as the bot runs it: the locked player read (seven LEFT JOINs),
-- the waifu read and SaveUser's one write statement, in one transaction.
-- The statements are the store's own; only the output columns carry aliases
-- here, so that \gset can hand each value to the write as the bot does. The
-- bench players have no pair, so the pair part and pair_id get NULLs, as
-- from the bot (pgbench would pass an empty string for a NULL it read).
-- Run with: pgbench -M prepared -c POOL -j THREADS -T 10 -f work.sql
\set tg random(:tg_min, :tg_max)
BEGIN;
SELECT u.id AS u_id, u.tg_id AS u_tg_id, u.balance::text AS u_balance, u.name AS u_name, u.group_id AS u_group_id, u.level AS u_level, u.exp AS u_exp, u.work_id AS u_work_id, u.work_time::text AS u_work_time, u.auto_id AS u_auto_id, u.business_id AS u_business_id, u.maid_id AS u_maid_id, u.miner_id AS u_miner_id, u.income_time::text AS u_income_time, u.btc::text AS u_btc, u.invested::text AS u_invested, u.pair_id AS u_pair_id, u.greeting AS u_greeting, u.donat AS u_donat, u.fraction_id AS u_fraction_id, u.money_income::text AS u_money_income, u.exp_income AS u_exp_income, u.btc_income::text AS u_btc_income, u.waifu_search_time::text AS u_waifu_search_time,
       g.id AS g_id, g.name AS g_name, g.is_admin AS g_is_admin, g.is_vip AS g_is_vip, g.is_tester AS g_is_tester, g.multiplier::text AS g_multiplier, g.sale::text AS g_sale, g.max_waifus AS g_max_waifus,
       w.id AS w_id, w.name AS w_name, w.required_level AS w_required_level, w.money_income::text AS w_money_income, w.min_exp AS w_min_exp, w.max_exp AS w_max_exp,
       a.id AS a_id, a.name AS a_name, a.price::text AS a_price,
       b.id AS b_id, b.name AS b_name, b.price::text AS b_price, b.income::text AS b_income,
       m.id AS m_id, m.name AS m_name, m.price::text AS m_price, m.income::text AS m_income,
       n.id AS n_id, n.name AS n_name, n.price::text AS n_price, n.income::text AS n_income,
       f.id AS f_id, f.name AS f_name, f.owner_id AS f_owner_id, f.money::text AS f_money, f.exp AS f_exp, f.level AS f_level
  FROM users u
  LEFT JOIN groups g ON g.id = u.group_id
  LEFT JOIN works w ON w.id = u.work_id
  LEFT JOIN shop_auto a ON a.id = u.auto_id
  LEFT JOIN shop_business b ON b.id = u.business_id
  LEFT JOIN shop_maid m ON m.id = u.maid_id
  LEFT JOIN shop_miner n ON n.id = u.miner_id
  LEFT JOIN fractions f ON f.id = u.fraction_id
 WHERE u.tg_id = :tg LIMIT 1 FOR UPDATE OF u \gset
SELECT w.id, w.name, w.rarity, w.exp_bonus::text, w.money_bonus::text, w.market_price::text, w.fandom, w.image, w.owner_id FROM waifus w WHERE w.owner_id = :u_id ORDER BY w.id;
WITH keep_0 AS (INSERT INTO groups (id, name, is_admin, is_vip, is_tester, multiplier, sale, max_waifus) SELECT :g_id, :g_name, :g_is_admin, :g_is_vip, :g_is_tester, :g_multiplier, :g_sale, :g_max_waifus WHERE :g_id::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING),
     keep_1 AS (INSERT INTO works (id, name, required_level, money_income, min_exp, max_exp) SELECT :w_id, :w_name, :w_required_level, :w_money_income, :w_min_exp, :w_max_exp WHERE :w_id::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING),
     keep_2 AS (INSERT INTO shop_auto (id, name, price) SELECT :a_id, :a_name, :a_price WHERE :a_id::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING),
     keep_3 AS (INSERT INTO shop_business (id, name, price, income) SELECT :b_id, :b_name, :b_price, :b_income WHERE :b_id::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING),
     keep_4 AS (INSERT INTO shop_maid (id, name, price, income) SELECT :m_id, :m_name, :m_price, :m_income WHERE :m_id::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING),
     keep_5 AS (INSERT INTO shop_miner (id, name, price, income) SELECT :n_id, :n_name, :n_price, :n_income WHERE :n_id::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING),
     keep_6 AS (INSERT INTO users (id, tg_id, balance, name, group_id, level, exp, work_id, work_time, auto_id, business_id, maid_id, miner_id, income_time, btc, invested, pair_id, greeting, donat, fraction_id, money_income, exp_income, btc_income, waifu_search_time) SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL WHERE NULL::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING),
     keep_7 AS (INSERT INTO fractions (id, name, owner_id, money, exp, level) SELECT :f_id, :f_name, :f_owner_id, :f_money, :f_exp, :f_level WHERE :f_id::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING)
UPDATE users SET tg_id = :u_tg_id, balance = :u_balance, name = :u_name, group_id = :u_group_id, level = :u_level, exp = :u_exp, work_id = :u_work_id, work_time = :u_work_time, auto_id = :u_auto_id, business_id = :u_business_id, maid_id = :u_maid_id, miner_id = :u_miner_id, income_time = :u_income_time, btc = :u_btc, invested = :u_invested, pair_id = NULL, greeting = :u_greeting, donat = :u_donat, fraction_id = :u_fraction_id, money_income = :u_money_income, exp_income = :u_exp_income, btc_income = :u_btc_income, waifu_search_time = :u_waifu_search_time WHERE id = :u_id RETURNING id;
COMMIT;
