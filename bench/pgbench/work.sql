-- One !работать as the bot sends it: two pipelined round trips of prepared
-- statements. The first: BEGIN, the advisory lock taken only for a missing
-- player, the insert of a missing player, the locked player read (seven LEFT
-- JOINs) and the player's waifus. The second: the write of the users row
-- alone (the player keeps the associations it was read with, so the store
-- sends no upserts of them) and COMMIT. BEGIN and COMMIT go prepared too, as
-- the store's do. The statement texts are the store's own (src/database/psql/
-- statements.cpp). pgbench cannot carry a result into a later pipeline
-- (\gset is not allowed in one), so the write sends the values a bench player
-- holds (ids from tg_id, the sample catalogue's rows, names as literals)
-- instead of the ones just read; the server does the same work. The locked
-- read ends with the transaction's id, as the store's does.
-- Run with: pgbench -M prepared -c POOL -j THREADS -T 10 -D tg_base=B -D tg_min=.. -D tg_max=.. -f work.sql
\set tg random(:tg_min, :tg_max)
\set uid :tg - :tg_base
\set b_id 1 + :uid % 3
\set m_id 1 + :uid % 2
\set n_id 1 + :uid % 2
\set u_exp random(0, 100000)
\startpipeline
BEGIN;
SELECT pg_advisory_xact_lock(1970496882::int4, :tg::int4) WHERE NOT EXISTS (SELECT 1 FROM users WHERE tg_id = :tg::bigint);
INSERT INTO users (tg_id, name, group_id, level, exp, work_id, greeting, donat, balance, btc, invested, money_income, btc_income, exp_income, work_time, income_time, waifu_search_time, auto_id, business_id, maid_id, miner_id, pair_id, fraction_id) SELECT :tg::bigint, 'Игрок'::text, 1, 1, 0, 1, 'Привет'::text, 0, 0, 0, 0, 0, 0, 0, '0001-01-01 00:00:00+00'::timestamptz, '0001-01-01 00:00:00+00'::timestamptz, '0001-01-01 00:00:00+00'::timestamptz, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint WHERE NOT EXISTS (SELECT 1 FROM users WHERE tg_id = :tg::bigint) RETURNING id;
SELECT u.id, u.tg_id, u.balance::text, u.name, u.group_id, u.level, u.exp, u.work_id, u.work_time::text, u.auto_id, u.business_id, u.maid_id, u.miner_id, u.income_time::text, u.btc::text, u.invested::text, u.pair_id, u.greeting, u.donat, u.fraction_id, u.money_income::text, u.exp_income, u.btc_income::text, u.waifu_search_time::text, g.id, g.name, g.is_admin, g.is_vip, g.is_tester, g.multiplier::text, g.sale::text, g.max_waifus, w.id, w.name, w.required_level, w.money_income::text, w.min_exp, w.max_exp, a.id, a.name, a.price::text, b.id, b.name, b.price::text, b.income::text, m.id, m.name, m.price::text, m.income::text, n.id, n.name, n.price::text, n.income::text, f.id, f.name, f.owner_id, f.money::text, f.exp, f.level , txid_current()::text FROM users u LEFT JOIN groups g ON g.id = u.group_id LEFT JOIN works w ON w.id = u.work_id LEFT JOIN shop_auto a ON a.id = u.auto_id LEFT JOIN shop_business b ON b.id = u.business_id LEFT JOIN shop_maid m ON m.id = u.maid_id LEFT JOIN shop_miner n ON n.id = u.miner_id LEFT JOIN fractions f ON f.id = u.fraction_id WHERE u.tg_id = :tg::bigint LIMIT 1 FOR UPDATE OF u;
SELECT w.id, w.name, w.rarity, w.exp_bonus::text, w.money_bonus::text, w.market_price::text, w.fandom, w.image, w.owner_id FROM waifus w WHERE w.owner_id = (SELECT id FROM users WHERE tg_id = :tg::bigint LIMIT 1) ORDER BY w.id;
\endpipeline
\startpipeline
UPDATE users SET tg_id = :tg::bigint, balance = '12345.5'::numeric, name = 'Игрок'::text, group_id = 1::bigint, level = 1::bigint, exp = :u_exp::bigint, work_id = 1::bigint, work_time = '2024-05-01 12:00:00.000000+00'::timestamptz, auto_id = 1::bigint, business_id = :b_id::bigint, maid_id = :m_id::bigint, miner_id = :n_id::bigint, income_time = '2024-05-01 11:00:00.000000+00'::timestamptz, btc = '0'::numeric, invested = '0'::numeric, pair_id = NULL::bigint, greeting = 'Привет'::text, donat = 0::bigint, fraction_id = 1::bigint, money_income = '0'::numeric, exp_income = 0::bigint, btc_income = '0'::numeric, waifu_search_time = '0001-01-01 00:00:00.000000+00'::timestamptz WHERE id = :uid::bigint RETURNING id, txid_current();
COMMIT;
\endpipeline
