-- One !работать as the bot sends it at its default settings, with the
-- durable reply queue: work.sql's statements plus the queue's, so the ceiling
-- carries the same work as the bot does per command.
--
-- What the queue adds per command, and how it is carried here:
--   * The reply and the handled mark, in the second trip before COMMIT (the
--     store's psql_append_replies and psql_mark_handled, their texts as in
--     src/database/psql/reply_store.cpp). The bot sends the arrays as text
--     parameters ('{1012345}'); pgbench cannot build a string per
--     transaction, so the varying values go as ARRAY[...] and the constant
--     method and params as literals. The params text is the JSON the bot
--     stores for the work reply (a sendMessage with chat_id, parse_mode and
--     the Russian text, 141 bytes; with the array literal's escapes about
--     160).
--   * The removal once the reply is sent (psql_remove_replies). The bot's
--     writer thread deletes sent replies by id in a transaction of its own
--     on another connection, a batch each time it wakes: at 7,000 commands a
--     second about one DELETE for every 7 to 8 replies (the server's commit
--     count over a work-only phase). Here every 8th transaction of a client
--     deletes that client's last 8 replies in a transaction of its own, sent
--     after COMMIT in the same pipeline: the server pays a statement and a
--     commit per 8 commands, as under the bot, and the client waits no extra
--     round trip (the bot's command does not wait for the removal either).
--     pgbench cannot keep the ids it was given, so each client stores its
--     replies under an owner of its own (the bot's default, host:dir, with
--     the client's number) and a batch is found through the owner index,
--     (owner, id), up to the id the session drew last. The table keeps at
--     most 7 replies per client, small as the bot keeps it.
--   * The handled lookup (psql_handled_among), once per getUpdates batch of
--     up to 100 updates: here one statement every 100th transaction of a
--     client, probing its next 100 update ids (none handled yet, as fresh
--     updates are).
-- Update ids start at 3,000,000,000 plus 100,000,000 per client, past every
-- id the benchmarks' loads use (those stay below 2^31), and grow per client
-- as the bot's do. The lease renewal, take-over, statistics and pruning of
-- handled marks run once a second or less and are left out.
-- Run with: pgbench -M prepared -c POOL -j THREADS -T 10 -D tg_base=B -D tg_min=.. -D tg_max=.. -D seq=0
--           -f work_durable.sql
-- (seq=0 starts each client's counter; the bot's tables must exist: db/schema.sql.)
\set tg random(:tg_min, :tg_max)
\set uid :tg - :tg_base
\set b_id 1 + :uid % 3
\set m_id 1 + :uid % 2
\set n_id 1 + :uid % 2
\set u_exp random(0, 100000)
\set seq :seq + 1
\set upd 3000000000 + :client_id * 100000000 + :seq
\if :seq % 100 = 1
SELECT update_id FROM bot_handled_updates WHERE update_id = ANY(ARRAY(SELECT generate_series(:upd::bigint, :upd::bigint + 99)));
\endif
\startpipeline
BEGIN;
SELECT pg_advisory_xact_lock(1970496882::int4, :tg::int4) WHERE NOT EXISTS (SELECT 1 FROM users WHERE tg_id = :tg::bigint);
INSERT INTO users (tg_id, name, group_id, level, exp, work_id, greeting, donat, balance, btc, invested, money_income, btc_income, exp_income, work_time, income_time, waifu_search_time, auto_id, business_id, maid_id, miner_id, pair_id, fraction_id) SELECT :tg::bigint, 'Игрок'::text, 1, 1, 0, 1, 'Привет'::text, 0, 0, 0, 0, 0, 0, 0, '0001-01-01 00:00:00+00'::timestamptz, '0001-01-01 00:00:00+00'::timestamptz, '0001-01-01 00:00:00+00'::timestamptz, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint WHERE NOT EXISTS (SELECT 1 FROM users WHERE tg_id = :tg::bigint) RETURNING id;
SELECT u.id, u.tg_id, u.balance::text, u.name, u.group_id, u.level, u.exp, u.work_id, u.work_time::text, u.auto_id, u.business_id, u.maid_id, u.miner_id, u.income_time::text, u.btc::text, u.invested::text, u.pair_id, u.greeting, u.donat, u.fraction_id, u.money_income::text, u.exp_income, u.btc_income::text, u.waifu_search_time::text, g.id, g.name, g.is_admin, g.is_vip, g.is_tester, g.multiplier::text, g.sale::text, g.max_waifus, w.id, w.name, w.required_level, w.money_income::text, w.min_exp, w.max_exp, a.id, a.name, a.price::text, b.id, b.name, b.price::text, b.income::text, m.id, m.name, m.price::text, m.income::text, n.id, n.name, n.price::text, n.income::text, f.id, f.name, f.owner_id, f.money::text, f.exp, f.level , txid_current()::text FROM users u LEFT JOIN groups g ON g.id = u.group_id LEFT JOIN works w ON w.id = u.work_id LEFT JOIN shop_auto a ON a.id = u.auto_id LEFT JOIN shop_business b ON b.id = u.business_id LEFT JOIN shop_maid m ON m.id = u.maid_id LEFT JOIN shop_miner n ON n.id = u.miner_id LEFT JOIN fractions f ON f.id = u.fraction_id WHERE u.tg_id = :tg::bigint LIMIT 1 FOR UPDATE OF u;
SELECT w.id, w.name, w.rarity, w.exp_bonus::text, w.money_bonus::text, w.market_price::text, w.fandom, w.image, w.owner_id FROM waifus w WHERE w.owner_id = (SELECT id FROM users WHERE tg_id = :tg::bigint LIMIT 1) ORDER BY w.id;
\endpipeline
\startpipeline
UPDATE users SET tg_id = :tg::bigint, balance = '12345.5'::numeric, name = 'Игрок'::text, group_id = 1::bigint, level = 1::bigint, exp = :u_exp::bigint, work_id = 1::bigint, work_time = '2024-05-01 12:00:00.000000+00'::timestamptz, auto_id = 1::bigint, business_id = :b_id::bigint, maid_id = :m_id::bigint, miner_id = :n_id::bigint, income_time = '2024-05-01 11:00:00.000000+00'::timestamptz, btc = '0'::numeric, invested = '0'::numeric, pair_id = NULL::bigint, greeting = 'Привет'::text, donat = 0::bigint, fraction_id = 1::bigint, money_income = '0'::numeric, exp_income = 0::bigint, btc_income = '0'::numeric, waifu_search_time = '0001-01-01 00:00:00.000000+00'::timestamptz WHERE id = :uid::bigint RETURNING id, txid_current();
INSERT INTO bot_replies (chat_id, method, params, update_id, owner) SELECT c, m, p, NULLIF(u, 0), o FROM unnest(ARRAY[:tg::bigint], '{sendMessage}'::text[], '{"{\"chat_id\":1012345,\"parse_mode\":\"Markdown\",\"text\":\"Ты заработал 100¥ и 3 опыта.\\nПриходи через 10 минут.\"}"}'::text[], ARRAY[:upd::bigint], ARRAY['vm:/tmp/bench-bot.Xq3ZtA/' || :client_id]) WITH ORDINALITY AS t(c, m, p, u, o, n) ORDER BY n RETURNING id, txid_current()::text;
INSERT INTO bot_handled_updates (update_id) SELECT unnest(ARRAY[:upd::bigint]) ON CONFLICT DO NOTHING;
COMMIT;
\if :seq % 8 = 0
DELETE FROM bot_replies WHERE owner = 'vm:/tmp/bench-bot.Xq3ZtA/' || :client_id AND id <= currval('bot_replies_id_seq'::regclass);
\endif
\endpipeline
