-- A small catalogue for local runs and tests, loaded after schema.sql.
-- Explicit ids keep the rows stable; the sequences move past them at the end.

UPDATE groups SET name = 'Игрок', is_admin = false, is_vip = false, is_tester = false,
                  multiplier = 1, sale = 1, max_waifus = 10
 WHERE id = 1;
INSERT INTO groups (id, name, is_admin, is_vip, is_tester, multiplier, sale, max_waifus) VALUES
  (2, 'VIP',          false, true,  false, 1.5, 0.9, 20),
  (3, 'Тестер',       false, false, true,  1,   1,   10),
  (4, 'Администратор', true, true,  true,  2,   0.5, 100);

UPDATE works SET name = 'Дворник', required_level = 1, money_income = 100, min_exp = 1, max_exp = 5 WHERE id = 1;
INSERT INTO works (id, name, required_level, money_income, min_exp, max_exp) VALUES
  (2, 'Курьер',       2,  250,    3,  8),
  (3, 'Продавец',     3,  500,    5,  12),
  (4, 'Бармен',       5,  1200,   8,  20),
  (5, 'Программист',  7,  3500,   15, 35),
  (6, 'Директор',     10, 10000,  30, 60);

INSERT INTO shop_auto (id, name, price) VALUES
  (1, 'Лада Калина', 150000),
  (2, 'Toyota Camry', 2500000),
  (3, 'Tesla Model S', 9000000);

INSERT INTO shop_business (id, name, price, income) VALUES
  (1, 'Ларёк с шаурмой', 50000, 1000),
  (2, 'Кофейня', 300000, 7500),
  (3, 'Автомойка', 1200000, 32000);

INSERT INTO shop_maid (id, name, price, income) VALUES
  (1, 'Горничная-стажёр', 20000, 300),
  (2, 'Опытная горничная', 150000, 2500);

INSERT INTO shop_miner (id, name, price, income) VALUES
  (1, 'Старая видеокарта', 40000, 0.0001),
  (2, 'ASIC-майнер', 500000, 0.0015);

INSERT INTO fractions (id, name, owner_id, money, exp, level) VALUES
  (1, 'Северный альянс', 0, 0, 0, 1);

INSERT INTO waifus (id, name, rarity, exp_bonus, money_bonus, market_price, fandom, image) VALUES
  (1,  'Rem',              5, 1.2,  1.25, 500000, 'Re:Zero', ''),
  (2,  'Ram',              4, 1.1,  1.15, 200000, 'Re:Zero', ''),
  (3,  'Emilia',           5, 1.25, 1.2,  520000, 'Re:Zero', ''),
  (4,  'Asuna Yuuki',      5, 1.2,  1.3,  550000, 'Sword Art Online', ''),
  (5,  'Микаса Аккерман',  5, 1.3,  1.2,  600000, 'Атака титанов', ''),
  (6,  'Хистория Рейсс',   4, 1.1,  1.1,  180000, 'Атака титанов', ''),
  (7,  'Саша Блауз',       3, 1.05, 1.05, 60000,  'Атака титанов', ''),
  (8,  'Megumin',          4, 1.15, 1.1,  210000, 'KonoSuba', ''),
  (9,  'Aqua',             3, 1.0,  1.05, 50000,  'KonoSuba', ''),
  (10, 'Darkness',         3, 1.05, 1.0,  55000,  'KonoSuba', ''),
  (11, 'Нэдзуко Камадо',   5, 1.25, 1.25, 580000, 'Клинок, рассекающий демонов', ''),
  (12, 'Шинобу Кочо',      4, 1.15, 1.15, 230000, 'Клинок, рассекающий демонов', ''),
  (13, 'Канао Цуюри',      3, 1.05, 1.05, 70000,  'Клинок, рассекающий демонов', ''),
  (14, 'Zero Two',         5, 1.3,  1.3,  650000, 'Darling in the FranXX', ''),
  (15, 'Ichigo',           3, 1.05, 1.0,  45000,  'Darling in the FranXX', ''),
  (16, 'Мэй Сакурадзима',  4, 1.1,  1.2,  240000, 'Этот глупый свин не понимает мечту девочки-зайки', ''),
  (17, 'Хината Хьюга',     4, 1.2,  1.1,  220000, 'Наруто', ''),
  (18, 'Сакура Харуно',    3, 1.05, 1.05, 65000,  'Наруто', ''),
  (19, 'Мирай Курияма',    3, 1.0,  1.1,  58000,  'За гранью', ''),
  (20, 'Holo',             5, 1.2,  1.35, 700000, 'Spice and Wolf', ''),
  (21, 'Тайга Айсака',     4, 1.1,  1.15, 190000, 'Торадора', ''),
  (22, 'Минори Кусиэда',   3, 1.05, 1.0,  52000,  'Торадора', ''),
  (23, 'Yor Forger',       5, 1.25, 1.3,  620000, 'Spy x Family', ''),
  (24, 'Anya Forger',      3, 1.1,  1.0,  75000,  'Spy x Family', '');

SELECT setval(pg_get_serial_sequence('groups', 'id'), (SELECT max(id) FROM groups));
SELECT setval(pg_get_serial_sequence('works', 'id'), (SELECT max(id) FROM works));
SELECT setval(pg_get_serial_sequence('shop_auto', 'id'), (SELECT max(id) FROM shop_auto));
SELECT setval(pg_get_serial_sequence('shop_business', 'id'), (SELECT max(id) FROM shop_business));
SELECT setval(pg_get_serial_sequence('shop_maid', 'id'), (SELECT max(id) FROM shop_maid));
SELECT setval(pg_get_serial_sequence('shop_miner', 'id'), (SELECT max(id) FROM shop_miner));
SELECT setval(pg_get_serial_sequence('fractions', 'id'), (SELECT max(id) FROM fractions));
SELECT setval(pg_get_serial_sequence('waifus', 'id'), (SELECT max(id) FROM waifus));
