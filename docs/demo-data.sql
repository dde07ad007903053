-- Demo rows for a first run. The passwords are for trying the service out, nothing else.
BEGIN;
INSERT INTO users (name, password, uid, role) VALUES
  ('alice', 'wonderland', '1', 'admin'),
  ('bob',   'builder',    '2', 'user'),
  ('carol', 'singer',     '3', 'user'),
  ('dave',  'diver',      '4', 'user');

INSERT INTO activities (tid, name, points) VALUES
  ('1',  'read a chapter',        5),
  ('2',  'go for a run',         10),
  ('3',  'cook dinner',           8),
  ('4',  'water the plants',      2),
  ('5',  'practise an instrument', 7),
  ('6',  'clean the kitchen',     6),
  ('7',  'write in a journal',    3),
  ('8',  'call a friend',         4),
  ('9',  'learn ten words',       5),
  ('10', 'tidy the desk',         2);
COMMIT;
